// fnctl against a running function host on a private bus (each command, the status table read
// from the host's real region, a missing host and a missing region), and the status display of
// records the host cannot be made to produce on demand (engine mode, drivers, exits).
#include "fnctl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fnh_b64.h"
#include "fnhost_fixture.h"

namespace {

// The status starts at -1, which is neither of the two results the tests expect, 0 and 255.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs fnctl's command line in this process (the fixture has exported the bus and run dir).
Outcome fnctl(const std::vector<std::string>& words) {
  // The pointers borrow the text of `words`, which outlives the call to fnctl_main.
  std::vector<const char*> argv = {"fnctl"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  char *out = nullptr, *err = nullptr;
  size_t out_len = 0, err_len = 0;
  FILE* fo = open_memstream(&out, &out_len);
  FILE* fe = open_memstream(&err, &err_len);
  Outcome r;
  r.status = fnctl_main(int(argv.size()), argv.data(), fo, fe);
  // A memory stream settles its buffer pointer and length when it is flushed or closed, so both
  // streams are closed before `out` and `err` are read. The buffers then belong to the caller and
  // are freed once copied.
  fclose(fo);
  fclose(fe);
  r.out.assign(out, out_len);
  r.err.assign(err, err_len);
  free(out);
  free(err);
  return r;
}

std::string strip_colour(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\33') {
      while (i < s.size() && s[i] != 'm') ++i;
      // The inner loop stops on the closing 'm', and the outer loop's own increment steps over it,
      // so "\33[31mFC" gives "FC". A sequence with no 'm' swallows the rest of the text.
      continue;
    }
    r += s[i];
  }
  return r;
}

// The value shown for `label` in a colourless display ("" when the label is absent).
std::string value_of(const std::string& plain, const std::string& label) {
  std::istringstream in(plain);
  std::string line;
  const std::string head = "\t----- " + label;
  while (std::getline(in, line)) {
    if (line.compare(0, head.size(), head) != 0) continue;
    // The character after the label decides. Asked for "Process", the line for "Process PID" has a
    // space where the colon must be and is passed over. A label that ends in '=' already carries
    // its own end, so no colon is looked for.
    size_t at = head.size();
    // "label:" or "label =" (a longer label with the same beginning does not match).
    if (label.back() != '=' && (at >= line.size() || line[at++] != ':')) continue;
    if (at < line.size() && line[at] != ' ') continue;
    size_t b = line.find_first_not_of(' ', at);
    size_t e = line.find_last_not_of(' ');
    // A label with nothing but spaces after it also gives "", so a caller cannot tell an empty
    // value from an absent label by this result alone. The first matching line wins, which matters
    // when several functions are displayed.
    return b == std::string::npos ? "" : line.substr(b, e - b + 1);
  }
  return "";
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

const char kUsageHead[] = "fnctl: usage:\n\tfnctl function [args]\nfunctions:\n";

}  // namespace

// Adds to the host fixture the files that fnctl takes as arguments. The deploy and invoke helpers
// each write to one fixed name, so a second call replaces the file of the first: run the command
// before building the next file of the same kind.
class FnctlTest : public FnhostTest {
 protected:
  std::string write_file(const std::string& name, const std::string& text) {
    std::string path = bus().run_dir() + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a command.
    std::ofstream(path) << text;
    return path;
  }
  // The id also serves as the function's name, so a test can use one string for both.
  // `config_extra` is passed on as raw JSON text and has to bring its own leading comma, as the
  // environment in the show test does.
  std::string hello_item(const std::string& id, const std::string& config_extra = "") {
    std::string dir = code_dir(id, std::string(FNH_TEST_EXAMPLES_DIR) + "/python3/hello");
    return function_item(id, id, "python3", "index.handler", dir, "LongLived", config_extra);
  }
  std::string deploy_file(const std::string& items) {
    return write_file("fc_deploy.conf", "{\"functions\":[" + items + "]}");
  }
  std::string invoke_file(const std::string& id, const std::string& payload) {
    // The payload travels as base64, so quotes inside it, as in {"name":"fnctl"}, need no escaping
    // in the surrounding JSON.
    return write_file("fc_invoke.conf", "{\"functionId\":\"" + id + "\",\"payload\":\"" +
                                            fnh_b64_encode(payload) + "\"}");
  }
  std::string region_path() { return bus().run_dir() + "/fnhost/fnhost_shm_handle"; }
};

// The steps build on each other: the restart needs the process that the invocation brought up, and
// two functions are deployed so that delete can be seen to leave the other one alone, which reset
// then removes.
TEST_F(FnctlTest, EachCommandReachesTheHost) {
  const std::string green = "\33[32m----- ";
  Outcome r = fnctl({"deploy", deploy_file(hello_item("hello-a") + "," + hello_item("hello-b"))});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, green + "Deploy FC Success.\33[0m\n");
  EXPECT_EQ(record("hello-a").deployed, 1);
  EXPECT_EQ(record("hello-b").deployed, 1);

  r = fnctl({"invoke", invoke_file("hello-a", "{\"name\":\"fnctl\"}")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string lead = green + "Invoke FC Success.\33[0m\n" + green + "FC Response = \33[0m";
  ASSERT_EQ(r.out.compare(0, lead.size(), lead), 0) << r.out;
  // The response is taken from the end of the lead up to the next space. Base64 text holds no
  // space, so the cut cannot fall inside it.
  std::string data = r.out.substr(lead.size(), r.out.find(' ', lead.size()) - lead.size());
  std::string answer;
  ASSERT_TRUE(fnh_b64_decode(data, answer)) << r.out;
  EXPECT_TRUE(contains(answer, "hello, fnctl")) << answer;

  // The process id is polled, since the record may not show it the moment the invocation returns.
  // The old id must be a real one for the comparison after the restart to mean something.
  ASSERT_TRUE(eventually([&] { return record("hello-a").pid > 0; }));
  const int old_pid = record("hello-a").pid;
  r = fnctl(
      {"restart", write_file("fc_restart.conf", "{\"functions\":[{\"functionId\":\"hello-a\"}]}")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, green + "Restart FC Success.\33[0m\n");
  // Both conditions are needed: a pid that merely differs from the old one could be the 0 of a
  // function whose new process has not started yet.
  EXPECT_TRUE(eventually([&] {
    fc_record_t fc = record("hello-a");
    return fc.pid > 0 && fc.pid != old_pid;
  }));

  r = fnctl({"delete", "hello-a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, green + "Delete FC Success.\33[0m\n");
  EXPECT_EQ(record("hello-a").deployed, 0);
  EXPECT_EQ(record("hello-b").deployed, 1);

  // Reset takes no argument and ignores one.
  r = fnctl({"reset", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, green + "Reset FC Success.\33[0m\n");
  EXPECT_EQ(record("hello-b").deployed, 0);
}

TEST_F(FnctlTest, HostRefusalsShowTheirCodeAndFail) {
  // The item is valid JSON but names no function, so fnctl passes it on and the refusal comes from
  // the host, with the host's own code in the message.
  Outcome r = fnctl({"deploy", deploy_file("{\"config\":{}}")});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(
      contains(r.err, "[ERROR] fnctlDeployFunction Request={\"functions\":[{\"config\":{}}]} \n"))
      << r.err;
  EXPECT_TRUE(contains(r.err,
                       "[ERROR] fnctlDeployFunction failed: code = 101501, message = "
                       "ERROR_FC_PARAM_PARSE_FAIL.\n"))
      << r.err;

  // A refused request is shown without the values of its environment variables.
  r = fnctl({"deploy", deploy_file("{\"config\":{\"environment\":{\"variables\":{\"DB_PASSWORD\":"
                                   "\"pa55-never-shown\"}}}}")});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(contains(r.err,
                       "Request={\"functions\":[{\"config\":{\"environment\":{"
                       "\"variables\":{\"DB_PASSWORD\":\"******\"}}}}]} \n"))
      << r.err;
  // The masked form above would still be found if the value leaked in some other line, so its
  // absence is checked on its own.
  EXPECT_FALSE(contains(r.err, "pa55-never-shown"));

  r = fnctl({"invoke", invoke_file("nobody", "{}")});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(contains(r.err, "[ERROR] fnctlInvokeFunction Request={\"functionId\":\"nobody\""))
      << r.err;
  EXPECT_TRUE(contains(r.err, "[ERROR] fnctlInvokeFunction failed: code=")) << r.err;
  EXPECT_TRUE(contains(r.err, ", data=")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(FnctlTest, ShowPrintsTheHostsRegionAsAnAlignedTable) {
  ASSERT_EQ(deploy(hello_item("hello-py",
                              ",\"environment\":{\"variables\":{\"API_KEY\":"
                              "\"k3y-never-shown\"}}")),
            0);
  // Exactly one invocation, which is where the values of 1 for the invoked and handled counters
  // and for the invocation id in the table below come from.
  ASSERT_EQ(fnctl({"invoke", invoke_file("hello-py", "{}")}).status, 0);
  // The runtime asks for its next task once it has answered; the host's time-out scan counts
  // the answered task.
  ASSERT_TRUE(eventually([&] {
    fc_record_t now = record("hello-py");
    return now.task_queue.get_task_pending == 1 && now.task_answered == 1;
  }));
  // Copied after the wait, so that the pid and the token compared with the display belong to the
  // settled state.
  fc_record_t fc = record("hello-py");
  ASSERT_EQ(fc.deployed, 1);

  Outcome r = fnctl({"show"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string mode_line = "\33[31mFC run in [Process] Mode.\33[0m\n";
  EXPECT_EQ(r.out.compare(0, mode_line.size(), mode_line), 0) << r.out;
  EXPECT_TRUE(contains(r.out,
                       "\33[31m\n-------------------- Show Function [1] "
                       "--------------------\33[0m\n"));
  EXPECT_TRUE(contains(r.out, "\33[32m\t----- Executor:\33[0m"));
  const std::string plain = strip_colour(r.out);
  // Labels are looked up with the colours stripped. "HasPendingRequest" depends on the wait above
  // having seen get_task_pending at 1, and the code path is the copy that hello_item had made
  // under the run directory.
  struct {
    const char* label;
    std::string value;
  } expect[] = {
      {"Type", "FC"},
      {"Executor", "python3"},
      {"RunMode", "LongLived"},
      {"FunctionName", "hello-py"},
      {"FunctionID", "hello-py"},
      {"Deploy", "Success"},
      {"Process", "Running"},
      {"Process PID", std::to_string(fc.pid)},
      {"CodePath", bus().run_dir() + "/functions/hello-py"},
      {"Handler", "index.handler"},
      {"Environments", "{\"API_KEY\":\"******\"}"},
      {"Token", "******"},
      {"FunctionTotalInvokedTimes", "1"},
      {"TaskHandledCounter", "1"},
      {"TaskHandleErrorCounter", "0"},
      {"Task List status", "HasPendingRequest"},
      {"Task_invocation_id", "1"},
  };
  for (const auto& e : expect) EXPECT_EQ(value_of(plain, e.label), e.value) << e.label;
  // The token and the variable's value are searched for in the raw output as well, because the
  // checks by label only prove that their own lines are masked.
  EXPECT_FALSE(contains(r.out, fc.auth_token));
  EXPECT_FALSE(contains(r.out, "k3y-never-shown"));
  EXPECT_TRUE(contains(plain, "\n\t----- Statistical information:\n"));
  EXPECT_TRUE(contains(plain, "\n\t----- Task List information:\n"));
  EXPECT_TRUE(contains(plain, "\n\t----- WebSocket Request List information:\n"));
  EXPECT_FALSE(contains(plain, "EA Task"));

  // Every value starts in the same column.
  std::istringstream in(plain);
  std::string line;
  size_t column = 0;
  int fields = 0;
  while (std::getline(in, line)) {
    // Lines that end in a colon are section headings or fields with no value, and neither has a
    // column to compare. The first field that has a value sets the column for the others.
    if (line.compare(0, 7, "\t----- ") != 0 || line.back() == ':') continue;
    size_t end = line.find(':') + 1;
    size_t at = line.find_first_not_of(' ', end);
    if (at == std::string::npos) continue;  // an empty value
    if (column == 0) column = at;
    EXPECT_EQ(at, column) << line;
    ++fields;
  }
  // Guards the loop itself: if the line format changed and nothing were recognised, no comparison
  // would run and the alignment would seem to hold.
  EXPECT_GT(fields, 30);

  // By name: only that function, headed by its name; an unknown name shows no function.
  ASSERT_EQ(deploy(hello_item("other-fn")), 0);
  r = fnctl({"show", "hello-py"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      contains(r.out, "-------------------- Show Function [hello-py] --------------------"));
  EXPECT_FALSE(contains(r.out, "other-fn"));
  r = fnctl({"show", "missing-fn"});
  EXPECT_EQ(r.status, 0);
  // An unknown name is no error: the mode line and the request list heading are still printed,
  // with nothing between them, and the status is 0.
  EXPECT_EQ(r.out,
            "\33[31mFC run in [Process] Mode.\33[0m\n\33[31m\n\t----- WebSocket Request List "
            "information:\33[0m\n");
}

TEST_F(FnctlTest, CommandWordsSelectByTheirOnlyBeginning) {
  const std::string usage_tail = "\tshow            Show all information of functions ";
  // A word selects a command when exactly one command begins with it. "sh" can only be show, while
  // "re" fits both restart and reset, "de" fits both deploy and delete, and an empty word fits
  // them all. A word that selects a command but lacks its argument gets that command's own usage
  // line, with status 0 for deploy and invoke and 255 for delete and restart.
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* out_part;  // "" when nothing is expected there
    const char* err_part;
  } cases[] = {
      {{"sh"}, 0, "FC run in [Process] Mode.", ""},
      {{"show"}, 0, "FC run in [Process] Mode.", ""},
      {{"re"}, 255, "", kUsageHead},
      {{"de"}, 255, "", kUsageHead},
      {{"x"}, 255, "", kUsageHead},
      {{""}, 255, "", kUsageHead},
      {{}, 255, "", kUsageHead},
      {{"dep"}, 0, "", "Usage: ./fnctl deploy fc_deploy.conf \n"},
      {{"inv"}, 0, "", "Usage: ./fnctl invoke fc_invoke.conf \n"},
      {{"del"}, 255, "", "Usage: ./fnctl delete functionID \n"},
      {{"rest"}, 255, "", "Usage: ./fnctl restart fc_restart.conf \n"},
      {{"deploy", "a", "b"}, 0, "", "Usage: ./fnctl deploy fc_deploy.conf \n"},
      {{"--help"}, 0, kUsageHead, ""},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& w : c.words) what += "[" + w + "]";
    SCOPED_TRACE(what);
    Outcome r = fnctl(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(contains(r.out, c.out_part)) << r.out;
    EXPECT_TRUE(contains(r.err, c.err_part)) << r.err;
    // Compares the text, so the extra checks run just for the cases that expect the full usage on
    // the error stream. They look for the show and reset entries, to prove that the command list
    // follows the heading.
    if (std::string(c.err_part) == kUsageHead) {
      EXPECT_TRUE(contains(r.err, usage_tail)) << r.err;
      EXPECT_TRUE(contains(r.err,
                           "\treset           Reset FC: Delete all the deployed functions  "
                           "[None]\n"))
          << r.err;
    }
  }
  // The program itself ends with the status the command returns.
  for (const auto& [word, status] : {std::pair<const char*, int>{"re", 255}, {"--help", 0}}) {
    // The cases above call fnctl_main inside the test, which says nothing about a process's exit
    // status, so here the program is started for real, once for a failure and once for a success.
    pid_t pid = bus().start("fnctl", "", {word});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(bus().wait_exit(pid), status) << word;
  }
}

TEST_F(FnctlTest, BadArgumentsFailBeforeTheHostIsAsked) {
  const std::string not_json = write_file("broken.conf", "{\"functions\": [");
  const std::string missing = bus().run_dir() + "/nowhere.conf";
  // Each case needs two words, since the trace below reads words[1]. The 65-character id is one
  // over the limit of 64 and the empty one is one under the minimum of 1. The run directory as a
  // deploy file does exist, so it gets past the check for a missing file and fails at the read.
  struct Case {
    std::vector<std::string> words;
    std::string err_part;
  } cases[] = {
      {{"delete", std::string(65, 'a')},
       "funtionID length=65 illegal, should between 1 ~ 64 Bytes.\n"},
      {{"delete", ""}, "funtionID length=0 illegal, should between 1 ~ 64 Bytes.\n"},
      {{"delete", "never-deployed"},
       "functionID=never-deployed not exist. Delete function Quit! \n"},
      {{"deploy", missing}, missing + " is not exist! Deploy function failed.\n"},
      {{"invoke", missing}, missing + " is not exist! Invoke function failed.\n"},
      {{"restart", missing}, missing + " is not exist! Restart function failed.\n"},
      {{"deploy", not_json}, not_json + " is not JSON"},
      {{"invoke", not_json}, not_json + " is not JSON"},
      {{"deploy", bus().run_dir()}, " cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    Outcome r = fnctl(c.words);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, c.err_part)) << r.err;
    // That message is what a command prints when it asked for an answer and got none, as the
    // missing host test shows, so its absence means the failure came before the request.
    EXPECT_FALSE(contains(r.err, "response is NULL")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(FnctlTest, DeleteOfAnUnknownIdNeverTouchesTheBus) {
  // Any bus use would fail loudly on this address.
  const std::string real = getenv("CORVEX_BUS_ADDRESS");
  // The real address was copied into a string first, because the pointer from getenv need not stay
  // valid once the variable is set again.
  setenv("CORVEX_BUS_ADDRESS", ("unix:path=" + bus().run_dir() + "/no-bus-here").c_str(), 1);
  Outcome r = fnctl({"delete", "never-deployed"});
  Outcome reset = fnctl({"reset"});
  // Put back before the results are checked, so that whatever uses the bus after this point finds
  // the real address again.
  setenv("CORVEX_BUS_ADDRESS", real.c_str(), 1);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "functionID=never-deployed not exist. Delete function Quit! \n");
  // The same address does fail a command that needs the bus.
  EXPECT_EQ(reset.status, 255);
  EXPECT_TRUE(contains(reset.err, "Dbus connection is NULL!")) << reset.err;
  EXPECT_TRUE(contains(reset.err, "cannot reach the gateway bus")) << reset.err;
}

TEST_F(FnctlTest, MissingHostIsSaidInOneLine) {
  // The function must be deployed while the host still runs: delete looks the id up in the region
  // first, and an unknown one would end with "not exist" before the missing host was noticed.
  ASSERT_EQ(deploy(hello_item("hello-py")), 0);
  const std::string file = deploy_file(hello_item("hello-2"));
  ASSERT_EQ(stop_host(), 0);
  ASSERT_EQ(access(region_path().c_str(), F_OK), 0);  // the region outlives the host
  const std::string reason =
      "fnctl: the function host is not running (no owner of \"iot.gateway.fnhost\" on the bus)\n";
  struct Case {
    std::vector<std::string> words;
    const char* part_message;  // the written message before the reason, "" for none
  } cases[] = {
      {{"show"}, ""},
      {{"deploy", file}, "[ERROR] fnctlDeployFunction response is NULL.\n"},
      {{"delete", "hello-py"}, "[ERROR] fnctlDeleteFunction response is NULL.\n"},
      {{"reset"}, "[ERROR] fnctlReset response is NULL.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    Outcome r = fnctl(c.words);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // Compared in full, so a further line on the error stream fails the case too. For show the
    // part before the reason is empty, since it has no request to report on.
    EXPECT_EQ(r.err, std::string(c.part_message) + reason);
  }
}

TEST_F(FnctlTest, CleanRemovesTheRegionAndLaterRunsSayItIsMissing) {
  Outcome r = fnctl({"clean"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Joining the two outputs checks in one step that both are empty.
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_NE(access(region_path().c_str(), F_OK), 0);
  // The host keeps working on its mapping.
  EXPECT_EQ(deploy(hello_item("hello-py")), 0);

  // These commands read the region before they do anything else that could fail, so they report
  // the missing file even though the host is still running. The extra word is a name for show, an
  // id for delete and ignored by reset.
  for (const char* command : {"show", "delete", "reset"}) {
    SCOPED_TRACE(command);
    r = fnctl({command, "hello-py"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "open " + region_path() + " error=No such file or directory.\n"))
        << r.err;
    EXPECT_TRUE(contains(
        r.err, "fnctl: the function host's status region " + region_path() + " is missing"))
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A file cut short would fault on the first read past its end.
  std::ofstream(region_path()) << std::string(4096, '\0');
  // The file now exists and opens, so only its size of 4096 bytes can give it away.
  r = fnctl({"show"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(contains(r.err, " is not a status region of the function host (4096 bytes")) << r.err;

  // Cleaning what is gone already succeeds, and so does cleaning twice.
  EXPECT_EQ(fnctl({"clean"}).status, 0);
  EXPECT_EQ(fnctl({"clean"}).status, 0);
}

// ---- the display of records no test host produces on demand ----

namespace {

// The region comes from calloc, so it has to go back through free rather than delete.
struct ShmDeleter {
  void operator()(fnh_shm_t* p) const { free(p); }
};

// Runs the display code directly on a region in memory, with no host or bus, so a test can set
// record fields that a live host would not produce when asked. The stream is closed before the
// buffer is read, as in fnctl().
std::string show(const fnh_shm_t* shm, const char* name = nullptr) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  fnctl_show_region(shm, name, f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

}  // namespace

TEST(FnctlShow, ModesDriversAndExitsShowTheirOwnLines) {
  std::unique_ptr<fnh_shm_t, ShmDeleter> shm(static_cast<fnh_shm_t*>(calloc(1, sizeof(fnh_shm_t))));
  ASSERT_TRUE(shm);
  // A slot other than the first, so the display has to walk past empty records to find it.
  fc_record_t* fc = &shm->fc_table[3];
  fc->deployed = 1;
  snprintf(fc->function_id, sizeof fc->function_id, "fn-3");
  snprintf(fc->function_name, sizeof fc->function_name, "fn-3");
  snprintf(fc->env, sizeof fc->env, "{}");
  // 64 * 1024 * 1024, which the display is expected to show as plain bytes.
  fc->memory_limit = 67108864;
  fc->timeout = 30;

  // `exit_status` holds a raw wait status. SIGKILL as it stands is 9 in the low bits, which means
  // ended by signal 9, while 3 << 8 = 768 means a normal exit with code 3.
  struct Case {
    const char* what;
    int engine_mode, engine_status, driver, exit_status;
    std::vector<std::pair<std::string, std::string>> shown;  // label, value ("" for any)
    std::vector<std::string> absent;                         // labels not shown
  } cases[] = {
      {"killed process",
       0,
       0,
       0,
       SIGKILL,
       {{"Type", "FC"},
        {"Deploy", "Success"},
        {"Process", "Exited"},
        {"Process EXIT Abnormal: signal number =", "9(" + std::string(strsignal(SIGKILL)) + ")"},
        {"ProcessLastEndTime", ""},
        {"MemoryLimitSize", "67108864 Bytes"},
        {"TimeOut", "30"}},
       {"Process PID", "Process EXIT Normal: exit status =", "DriverName",
        "EA Task List Node Num"}},
      {"process that exited with 3",
       0,
       0,
       0,
       3 << 8,
       {{"Process EXIT Normal: exit status =", "3"}},
       {"Process EXIT Abnormal: signal number ="}},
      {"driver in engine mode",
       1,
       1,
       1,
       0,
       {{"Type", "Driver"},
        {"DriverName", "modbus"},
        {"Deploy", "Success"},
        {"EA TaskHandledCounter", "7"},
        {"EA Task_average_process_time", "250 us"}},
       {"Process", "ProcessStartTime", "Process EXIT Normal: exit status ="}},
      {"engine refused the function", 1, 0, 0, 0, {{"Deploy", "Failed"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one region, so each pass sets again every field that a case varies. The
    // driver name and the queue counters are filled in for all cases, which makes the absent
    // labels meaningful: they stay away because of the mode or type, not because there is nothing
    // to show.
    shm->engine_mode = c.engine_mode;
    shm->engine_queue.answered = 7;
    shm->engine_queue.avg_process_us = 250;
    fc->engine_deploy_status = c.engine_status;
    fc->resource_type = c.driver;
    snprintf(fc->driver_name, sizeof fc->driver_name, "modbus");
    fc->exit_status = c.exit_status;
    const std::string out = show(shm.get());
    EXPECT_TRUE(
        contains(out, c.engine_mode ? "FC run in [Container] Mode." : "FC run in [Process] Mode."));
    const std::string plain = strip_colour(out);
    for (const auto& [label, value] : c.shown) {
      EXPECT_TRUE(contains(plain, "\t----- " + label)) << label;
      if (!value.empty()) {
        EXPECT_EQ(value_of(plain, label), value) << label;
      }
    }
    // The character after the label is part of the search, so that looking for an absent "Process"
    // is not met by lines such as "ProcessStartTime" or "Process PID".
    for (const std::string& label : c.absent)
      EXPECT_FALSE(contains(plain, "\t----- " + label + (label.back() == '=' ? " " : ":")))
          << label;
  }
}

TEST(FnctlShow, TextFieldsAreReadNoFurtherThanTheirEnd) {
  // A record half-written by the host may lack its terminating zero.
  std::unique_ptr<fnh_shm_t, ShmDeleter> shm(static_cast<fnh_shm_t*>(calloc(1, sizeof(fnh_shm_t))));
  fc_record_t* fc = &shm->fc_table[0];
  fc->deployed = 1;
  // Fills the field to its last byte and leaves no terminating zero, so a plain string read would
  // run on into the memory behind it.
  memset(fc->function_name, 'n', sizeof fc->function_name);
  // The record is not a driver, so its driver name has no line of its own, and finding this text
  // in the output would mean that a read ran past the end of its field.
  snprintf(fc->driver_name, sizeof fc->driver_name, "NEXT-FIELD");
  const std::string plain = strip_colour(show(shm.get()));
  // The whole field must still be shown: stopping at its end may not cost the last character.
  EXPECT_EQ(value_of(plain, "FunctionName"), std::string(sizeof fc->function_name, 'n'));
  EXPECT_FALSE(contains(plain, "NEXT-FIELD"));
}
