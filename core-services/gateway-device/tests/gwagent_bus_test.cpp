// gwagent as a process on a private bus with the real device manager, configuration service,
// cloud bridge and signal router: the gateway online with its identity, its load reports, its
// property reads and the remote terminal switch; and gwagent-provision, which gives it its
// identity.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvex/clock.h"
#include "ondra_internal.h"
#include "sdk_fixture.h"

namespace {

using corvex::bus::Message;
using ondra_test::Json;

constexpr char kGwPk[] = "GwTest00001";
constexpr char kSecret[] = "topsecret-8d2f1c";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits for `pred` with short naps; only for files a child process writes.
bool eventually(const std::function<bool()>& pred, int timeout_ms = 10000) {
  const int64_t deadline = corvex::mono_ms() + timeout_ms;
  while (!pred()) {
    if (corvex::mono_ms() > deadline) return false;
    usleep(20000);
  }
  return true;
}

class GwagentBusTest : public ondra_test::SdkBusTest {
 protected:
  void SetUp() override {
    SdkBusTest::SetUp();
    if (HasFatalFailure()) return;
    // A program directory of its own: bin/ with the programs, config/ with the INI file.
    prog_ = bus().run_dir() + "/gateway";
    namespace fs = std::filesystem;
    fs::create_directories(prog_ + "/bin");
    fs::create_directories(prog_ + "/config");
    for (const char* p : {"gwagent", "RemoteTerminalDaemon"})
      fs::copy_file(corvex::test::bin_dir() + "/" + p, prog_ + "/bin/" + p);
    std::ofstream(prog_ + "/config/gateway_config.ini")
        << "[iot.driver.gwagent]\nip = 10.0.0.7\n[cloud_connect_params]\nproduct_key = " << kGwPk
        << "\ndevice_name = ini-gw\n";
    // The daemon's pid file in the run folder, where both find it without a setting.
    pid_file_ = bus().run_dir() + "/gwagent/sshd_agent.pid";
    // The waiters connect to this test's bus, which exists only now.
    states_ = std::make_unique<corvex::test::SignalWaiter>();
    cloud_ = std::make_unique<corvex::test::SignalWaiter>();
    ASSERT_TRUE(
        states_->add_match("type='signal',interface='iot.dmp.voda',member='deviceStateChanged'"));
    ASSERT_TRUE(
        cloud_->add_match("type='signal',interface='iot.bridge.mqtt',member='subscribe_event'"));
    Message sub =
        Message::method_call("iot.bridge.mqtt", "/iot/bridge/mqtt", "iot.bridge.mqtt", "subscribe");
    ASSERT_TRUE(sub.append(std::string("/sys/#"), std::string("iot.test"), int32_t(0)));
    corvex::bus::Error err;
    ASSERT_TRUE(conn().call(sub, 5000, err));
  }

  pid_t start_gwagent() { return bus().start(prog_ + "/bin/gwagent", "iot.driver.gwagent"); }
  bool wait_cloud_online(const std::string& cloud_id) {
    return bool(states_->wait(
        [&](const Message& m) {
          Json j(corvex::test::first_string(m));
          return j.text("params.state") == "cloudOnline" && j.text("params.devList.0") == cloud_id;
        },
        30000));
  }
  // The next property report of the gateway that reached the cloud.
  Json next_report() {
    Message m = cloud_->wait_signal("iot.bridge.mqtt", "subscribe_event", 15000);
    corvex::bus::Reader rd(m);
    std::string topic, payload;
    rd.next_string(topic);
    rd.next_string(payload);
    last_topic_ = topic;
    return Json(payload);
  }
  std::string call_gateway(const std::string& cloud_id, const std::string& service,
                           const std::string& params) {
    const std::string name = "iot.device.id" + ondra_bus_name_label("iot.device.id", cloud_id);
    const std::string label = ondra_path_label(cloud_id);
    return call(name, "/iot/device/id" + label, "iot.device.id" + label, "callServices",
                {service, params});
  }

  std::string prog_;
  std::string pid_file_;
  std::string last_topic_;
  std::unique_ptr<corvex::test::SignalWaiter> states_;
  std::unique_ptr<corvex::test::SignalWaiter> cloud_;
};

TEST_F(GwagentBusTest, GatewayComesOnlineWithItsIdentityReportsAndSwitchesTheRemoteTerminal) {
  ASSERT_TRUE(set_config("gw_system_productkey", kGwPk));
  ASSERT_TRUE(set_config("gw_system_devicename", "gw-01"));
  ASSERT_TRUE(set_config("gw_system_devicesecret", kSecret));
  ASSERT_TRUE(set_config("gateway_ip", "127.0.0.2"));
  ASSERT_TRUE(seed_pool(kGwPk, {"gw-01"}));
  const pid_t pid = start_gwagent();
  ASSERT_GT(pid, 0) << bus().output_of("gwagent");
  const std::string id = std::string(kGwPk) + "_gw-01";
  ASSERT_TRUE(wait_cloud_online(id));

  // The first report names the gateway; the periodic one carries the load.
  Json first = next_report();
  EXPECT_EQ(last_topic_, std::string("/sys/") + kGwPk + "/gw-01/thing/event/property/post");
  EXPECT_EQ(first.text("gateway_ip.value"), "127.0.0.2");
  EXPECT_GT(first.integer("cpu_core_number.value"), 0);
  EXPECT_NE(first.text("system_info.value"), "<absent>");
  Json load = next_report();
  for (const char* k : {"cpu_usage", "memory_usage", "memory_free", "disk_usage"})
    EXPECT_TRUE(cJSON_IsNumber(load.at(std::string(k) + ".value"))) << k;

  Json read(call_gateway(id, "get", R"({"params":["device_name","gateway_ip","cpu_usage"]})"));
  EXPECT_EQ(read.integer("code"), 0) << read.raw("");
  EXPECT_EQ(read.text("params.device_name"), "gw-01");
  EXPECT_EQ(read.text("params.gateway_ip"), "127.0.0.2");

  // Switch on: the daemon runs with product key and device name; the secret is on no command
  // line of the machine.
  Json on(call_gateway(id, "RemoteTerminalSwitch", R"({"params":{"enable":1}})"));
  EXPECT_EQ(on.integer("code"), 0) << on.raw("");
  EXPECT_EQ(on.raw("params.data"), R"({"code":"0"})");
  ASSERT_TRUE(eventually([&] { return !slurp(pid_file_).empty(); }));
  const pid_t daemon = pid_t(atoi(slurp(pid_file_).c_str()));
  std::string cmdline = slurp("/proc/" + std::to_string(daemon) + "/cmdline");
  EXPECT_EQ(cmdline, prog_ + "/bin/RemoteTerminalDaemon" + '\0' + kGwPk + '\0' + "gw-01" + '\0');
  DIR* proc = opendir("/proc");
  ASSERT_NE(proc, nullptr);
  while (dirent* e = readdir(proc)) {
    if (!isdigit((unsigned char)e->d_name[0])) continue;
    EXPECT_EQ(slurp(std::string("/proc/") + e->d_name + "/cmdline").find(kSecret),
              std::string::npos)
        << e->d_name;
  }
  closedir(proc);

  Json two(call_gateway(id, "RemoteTerminalSwitch", R"({"params":{"a":1,"b":0}})"));
  EXPECT_EQ(two.raw("params.data"), R"({"code":"100000"})");

  // A link planted in place of the pid file is not believed, even one naming the daemon.
  const std::string real = pid_file_ + ".real";
  std::filesystem::rename(pid_file_, real);
  std::filesystem::create_symlink(real, pid_file_);
  Json planted(call_gateway(id, "RemoteTerminalSwitch", R"({"params":{"enable":0}})"));
  EXPECT_EQ(planted.raw("params.data"), R"({"code":"100000"})");
  EXPECT_EQ(kill(daemon, 0), 0);
  std::filesystem::remove(pid_file_);
  std::filesystem::rename(real, pid_file_);

  Json off(call_gateway(id, "RemoteTerminalSwitch", R"({"params":{"enable":0}})"));
  EXPECT_EQ(off.raw("params.data"), R"({"code":"0"})");
  EXPECT_TRUE(eventually([&] { return kill(daemon, 0) != 0; }));
  EXPECT_FALSE(std::filesystem::exists(pid_file_));

  EXPECT_EQ(bus().stop(pid, SIGINT), 0);
}

TEST_F(GwagentBusTest, IniIdentityWaitsForTheSecretFromTheConfigurationService) {
  ASSERT_TRUE(seed_pool(kGwPk, {"ini-gw"}));
  const pid_t pid = start_gwagent();
  ASSERT_GT(pid, 0) << bus().output_of("gwagent");
  // Without a secret the gateway asks again every second and does not register.
  const std::string log = bus().run_dir() + "/log/gwagent.log";
  ASSERT_TRUE(eventually([&] {
    const std::string t = slurp(log);
    return t.find("call method failed") != std::string::npos;
  }));
  EXPECT_EQ(slurp(log).find("Got device handle"), std::string::npos);
  ASSERT_TRUE(set_config("gw_system_devicesecret", kSecret));
  EXPECT_TRUE(wait_cloud_online(std::string(kGwPk) + "_ini-gw"));
  Json first = next_report();
  EXPECT_EQ(first.text("gateway_ip.value"), "10.0.0.7");
  EXPECT_EQ(bus().stop(pid, SIGINT), 0);
}

// gwagent-provision run from the program directory, whose cfgctl and gwbus record their command
// lines (in <program dir>/argv.log) before running the real programs. The parameter is the
// argument of --secret-file: a file, or "-" for the secret on standard input.
class GwagentProvision : public GwagentBusTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    GwagentBusTest::SetUp();
    if (HasFatalFailure()) return;
    namespace fs = std::filesystem;
    fs::copy_file(corvex::test::bin_dir() + "/gwagent-provision", prog_ + "/bin/gwagent-provision");
    for (const char* p : {"cfgctl", "gwbus"}) {
      const std::string wrapper = prog_ + "/bin/" + p;
      std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" << prog_
                             << "/argv.log'\nexec '" << corvex::test::bin_dir() << "/" << p
                             << "' \"$@\"\n";
      fs::permissions(wrapper, fs::perms::owner_all);
    }
  }
  // Runs the script with `args` and standard input from `input`; its exit status.
  int provision(const std::string& args, const std::string& input = "/dev/null") {
    const std::string cmd = "'" + prog_ + "/bin/gwagent-provision' " + args + " <'" + input +
                            "' >>'" + prog_ + "/provision.out' 2>&1";
    const int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string config(const std::string& key) {
    Message r = corvex::test::call(conn(), "iot.dmp.configmanager", "/iot/dmp/configmanager",
                                   "iot.dmp.configmanager", "get_config", 5000, nullptr, key);
    corvex::bus::Reader rd(r);
    int32_t code = -1;
    std::string value;
    return rd.next_int32(code) && code == 0 && rd.next_string(value) ? value : "<absent>";
  }
};

TEST_P(GwagentProvision, TakesTheSecretFromAFileOrStandardInputAndNeverPutsItOnACommandLine) {
  const std::string secret = "file-secret-5e1a9c";
  const std::string secret_file = prog_ + "/secret";
  const std::string empty_file = prog_ + "/empty";
  std::ofstream(secret_file) << secret << "\n";
  std::ofstream(empty_file).flush();

  // Refused before anything is stored.
  const struct {
    std::string args;
    int status;
  } refused[] = {
      {"--secret-file '" + prog_ + "/missing'", 1},
      {"--secret-file '" + empty_file + "'", 1},
      {"--secret-file", 2},
      {"--secret '" + secret + "'", 2},
  };
  for (const auto& k : refused) EXPECT_EQ(provision(k.args), k.status) << k.args;
  EXPECT_EQ(config("gw_system_devicesecret"), "<absent>");

  const std::string option = GetParam();
  const bool from_stdin = option == "-";
  ASSERT_EQ(provision("--secret-file " + (from_stdin ? "-" : "'" + secret_file + "'"),
                      from_stdin ? secret_file : "/dev/null"),
            0)
      << slurp(prog_ + "/provision.out");
  EXPECT_EQ(config("gw_system_devicesecret"), secret);
  EXPECT_EQ(config("gw_system_productkey"), kGwPk);
  const std::string argv = slurp(prog_ + "/argv.log");
  EXPECT_NE(argv.find("set --stdin gw_system_devicesecret"), std::string::npos) << argv;
  EXPECT_EQ(argv.find(secret), std::string::npos) << argv;
}

INSTANTIATE_TEST_SUITE_P(SecretSources, GwagentProvision, ::testing::Values("file", "-"));

}  // namespace
