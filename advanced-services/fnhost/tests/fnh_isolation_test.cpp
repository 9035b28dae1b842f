// Functions as users of their own: what one function can reach of another and of the host, and
// limits that hold for all the processes of a function. Changing users needs root: without it
// the host runs functions as itself, and the cases that depend on users are skipped.
#include "fnh_isolation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvex/settings.h"
#include "fnhost_fixture.h"
#include "temp_dir.h"

namespace {

std::string item(const std::string& id, const std::string& dir, const std::string& run_mode,
                 const std::string& config_extra = "") {
  return FnhostTest::function_item(id, id, "python3", "index.handler", dir, run_mode, config_extra);
}

// Whether `pid` still runs (a zombie has ended).
bool running(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// The processes of user `uid` that still run.
std::vector<long> processes_of(uid_t uid) {
  std::vector<long> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st;
    if (stat(e.path().c_str(), &st) == 0 && st.st_uid == uid && running(std::stol(name)))
      pids.push_back(std::stol(name));
  }
  return pids;
}

std::vector<long> numbers(const cJSON* array) {
  std::vector<long> out;
  for (const cJSON* v = array ? array->child : nullptr; v; v = v->next)
    if (cJSON_IsNumber(v)) out.push_back(long(v->valuedouble));
  return out;
}

}  // namespace

class FnhIsolationTest : public FnhostTest {
 protected:
  // Invokes the probe function `id` with `event` and parses its JSON answer.
  Json ask(const std::string& id, const std::string& event, int timeout_ms = 30000) {
    Invocation inv = invoke(id, event, timeout_ms);
    EXPECT_EQ(inv.code, 0) << inv.message << " " << inv.data;
    return parse_json(inv.decoded);
  }
  // Whether the host started by this test isolates its functions: it may change users (root,
  // or the capabilities the host's unit grants, CAP_CHOWN, CAP_SETGID and CAP_SETUID, in effect
  // and inherited) and other users can pass through to the run folder and the programs.
  bool isolating() {
    std::ifstream f("/proc/self/status");
    std::string line;
    unsigned long long caps = 0;
    while (std::getline(f, line))
      if (sscanf(line.c_str(), "CapAmb: %llx", &caps) == 1) break;
    const unsigned long long need = (1ull << 0) | (1ull << 6) | (1ull << 7);
    return (geteuid() == 0 || (caps & need) == need) && fnh_passable_by_others(bus().run_dir()) &&
           fnh_passable_by_others(corvex::test::bin_dir());
  }
};

TEST_F(FnhIsolationTest, FunctionsRunAsUsersOfTheirOwnAndReachNeitherEachOtherNorTheHost) {
  if (!isolating())
    GTEST_SKIP()
        << "needs a host that can change users (root, or CAP_SETUID, CAP_SETGID, CAP_CHOWN)";
  std::string dir = probe_dir();
  ASSERT_EQ(deploy(item("iso-a", dir, "LongLived",
                        ",\"environment\":{\"variables\":{\"PROBE_VAR\":\"kept\",\"LD_PRELOAD\":"
                        "\"/nonexistent.so\",\"CORVEX_BUS_ADDRESS\":\"unix:path=/x\"}}")),
            0);
  ASSERT_EQ(deploy(item("iso-b", dir, "LongLived")), 0);
  Json b = ask("iso-b", "{\"op\":\"isolation\"}");
  ASSERT_TRUE(b);
  const std::string b_folder = json_string(b.get(), "cwd");
  const long b_uid = long(json_number(b.get(), "uid"));
  const long b_pid = long(json_number(b.get(), "pid"));
  const std::string status_file = bus().run_dir() + "/fnhost/fnhost_shm_handle";
  const std::string others[] = {
      b_folder + "/index.py",                          // another function's code
      "/proc/" + std::to_string(b_pid) + "/environ",   // another function's token
      status_file,                                     // every function's token
      "/proc/" + std::to_string(host_) + "/environ"};  // the host's settings
  std::string reads;
  for (const std::string& p : others) reads += (reads.empty() ? "\"" : ",\"") + p + "\"";
  Json a = ask("iso-a", "{\"op\":\"isolation\",\"bus\":\"" + bus().run_dir() +
                            "/bus_socket\",\"read\":[" + reads + ",\"index.py\"]}");
  ASSERT_TRUE(a);
  const long a_uid = long(json_number(a.get(), "uid"));
  const long base = long(function_uid_base());
  EXPECT_GE(a_uid, base);
  EXPECT_LT(a_uid, base + FNH_TABLE_SIZE);
  EXPECT_GE(b_uid, base);
  EXPECT_NE(a_uid, b_uid);
  EXPECT_EQ(long(json_number(a.get(), "gid")), a_uid);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(a.get(), "groups")), 0);
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(a.get(), "root_again")));

  const cJSON* read = cJSON_GetObjectItemCaseSensitive(a.get(), "read");
  for (const std::string& p : others) {
    SCOPED_TRACE(p);
    EXPECT_EQ(json_string(read, p.c_str()), "EACCES");
  }
  EXPECT_EQ(json_string(read, "index.py"), "read");  // its own folder
  // The socket is reachable; the bus refuses the function's user the call it answers the
  // test's.
  EXPECT_EQ(json_string(a.get(), "bus_socket"), "connected");
  EXPECT_NE(json_number(a.get(), "bus_call"), 0);
  const std::string call = "dbus-send --bus=unix:path=" + bus().run_dir() +
                           "/bus_socket --print-reply --dest=org.freedesktop.DBus "
                           "/org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null";
  EXPECT_EQ(system(call.c_str()), 0);

  // Its environment: what a runtime needs and its own variables; nothing of the host, and of the
  // loader only the library path into its own folder.
  const cJSON* env = cJSON_GetObjectItemCaseSensitive(a.get(), "env");
  for (const cJSON* v = env ? env->child : nullptr; v; v = v->next) {
    const std::string name = v->string;
    EXPECT_NE(name.compare(0, 7, "CORVEX_"), 0) << name;
    if (name.compare(0, 3, "LD_") == 0) {
      EXPECT_EQ(name, "LD_LIBRARY_PATH");
    }
  }
  const std::string a_folder = json_string(a.get(), "cwd");
  EXPECT_EQ(json_string(env, "LD_LIBRARY_PATH"), a_folder + "/lib:/lib:/usr/local/lib/");
  EXPECT_EQ(json_string(env, "HOME"), a_folder);
  EXPECT_EQ(json_string(env, "PROBE_VAR"), "kept");
  EXPECT_EQ(json_string(env, "FNHOST_TASK_PORT"), std::to_string(port_));
  EXPECT_EQ(json_string(env, "AUTH_TOKEN"), record("iso-a").auth_token);

  struct stat st;
  ASSERT_EQ(stat(b_folder.c_str(), &st), 0);
  EXPECT_EQ(long(st.st_uid), b_uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(status_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A deleted function's folder goes with it.
  EXPECT_EQ(call_host("deleteFunction", "iso-b"),
            "{\"code\":0,\"message\":\"success\",\"data\":\"{}\"}");
  EXPECT_FALSE(std::filesystem::exists(b_folder));
}

TEST_F(FnhIsolationTest, ProcessLimitHoldsForAllProcessesOfAFunction) {
  if (!isolating()) GTEST_SKIP() << "the process limit counts the processes of the function's user";
  stop_host();
  host_env_["CORVEX_FNHOST_NPROC"] = "16";
  ASSERT_TRUE(start_host());
  ASSERT_EQ(deploy(item("forker", probe_dir(), "LongLived")), 0);
  Json r = ask("forker", "{\"op\":\"spawn\",\"count\":40}");
  ASSERT_TRUE(r);
  EXPECT_LT(json_number(r.get(), "spawned"), 16);
  EXPECT_EQ(json_string(r.get(), "error"), "EAGAIN");
  const uid_t uid = function_uid_base();  // the first slot's user
  EXPECT_EQ(call_host("deleteFunction", "forker"),
            "{\"code\":0,\"message\":\"success\",\"data\":\"{}\"}");
  EXPECT_TRUE(eventually([&] { return processes_of(uid).empty(); }));
}

TEST_F(FnhIsolationTest, DeleteEndsProcessesThatLeftTheFunctionsProcessGroup) {
  if (!isolating()) GTEST_SKIP() << "a process that left its group is found by the function's user";
  ASSERT_EQ(deploy(item("leaver", probe_dir(), "LongLived")), 0);
  Json r = ask("leaver", "{\"op\":\"spawn\",\"count\":2,\"detach\":true}");
  ASSERT_TRUE(r);
  std::vector<long> pids = numbers(cJSON_GetObjectItemCaseSensitive(r.get(), "pids"));
  ASSERT_EQ(pids.size(), 2u);
  for (long pid : pids) EXPECT_TRUE(running(pid)) << pid;
  EXPECT_EQ(call_host("deleteFunction", "leaver"),
            "{\"code\":0,\"message\":\"success\",\"data\":\"{}\"}");
  EXPECT_TRUE(eventually([&] { return !running(pids[0]) && !running(pids[1]); }));
}

TEST_F(FnhIsolationTest, MemoryOfEveryProcessCountsAndItsKillAnswersTheCallerAtOnce) {
  // 96 MiB for the whole function; the runtime alone uses a tenth of it, each child under half.
  // The function's own time-out (600 s) is far past the bus call's (60 s): an answer at all
  // is the answer of the kill.
  ASSERT_EQ(
      deploy(item("grower", probe_dir(), "OnDemand", ",\"memorySize\":100663296,\"timeout\":600")),
      0);
  Invocation inv =
      invoke("grower", "{\"op\":\"spawn\",\"count\":4,\"bytes\":41943040,\"wait\":600}", 60000);
  EXPECT_EQ(inv.code, 101503) << inv.message;
  EXPECT_EQ(inv.message, "ERROR_FC_REQUEST_TIMEOUT");
  fc_record_t fc = record("grower");
  EXPECT_GE(fc.oom_kills, 1);
  EXPECT_NE(host_log().find("[OOM_KILLED][grower PID="), std::string::npos);
  // Every process of it ended, not only the runtime (an OnDemand function stays down).
  if (isolating()) {
    EXPECT_TRUE(eventually([&] { return processes_of(uid_t(function_uid_base())).empty(); }));
  }
}

// Ending a function signals every process of its user: a range of function users that holds
// the host's own user would end the host with it, so the host refuses to start on it.
TEST_F(FnhIsolationTest, AUserRangeHoldingTheHostsOwnUserIsRefusedAtStart) {
  if (getuid() < 1001)
    GTEST_SKIP() << "function users start at 1000: root's user is never in range";
  stop_host();
  host_env_["CORVEX_FNHOST_UID_BASE"] = std::to_string(getuid() - 1);
  host_env_["CORVEX_FNHOST_UID_COUNT"] = "4";
  EXPECT_FALSE(start_host());
}

// A folder on the way that other users cannot pass through (a checkout in a private home
// folder) keeps functions from their folders and runtimes: the host then does not isolate.
TEST(FnhIsolationLayout, OtherUsersMustPassThroughEveryFolderOnTheWay) {
  corvex::test::TempDir dir("fnh-layout");
  const std::string inner = dir.path() + "/a/b";
  ASSERT_EQ(corvex::make_dirs(inner, 0711), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  EXPECT_TRUE(fnh_passable_by_others(inner));
  EXPECT_TRUE(fnh_passable_by_others(inner + "/not-yet/made"));
  ASSERT_EQ(chmod((dir.path() + "/a").c_str(), 0700), 0);
  EXPECT_FALSE(fnh_passable_by_others(inner));
  ASSERT_EQ(chmod((dir.path() + "/a").c_str(), 0711), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  EXPECT_FALSE(fnh_passable_by_others(inner));
}
