// The gateway monitor's pieces without a bus: property reads, the service switch's input rule,
// the INI fallbacks, the processor load arithmetic and where the remote terminal's pid file is.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>

#include "monitor.h"
#include "temp_dir.h"

namespace gwagent {
namespace {

// Builds a zeroed request item with only its key set. The type starts as ONDRA_TYPE_UNKNOWN, so a
// test that finds ONDRA_TYPE_TEXT afterwards knows the callback wrote it. snprintf cuts an
// overlong key and still terminates it.
ondra_data_item key(const char* k) {
  ondra_data_item it;
  memset(&it, 0, sizeof it);
  it.type = ONDRA_TYPE_UNKNOWN;
  snprintf(it.key, sizeof it.key, "%s", k);
  return it;
}

// monitor() hands out one shared object, so SetUp puts the identity and load back before each
// test; otherwise a program_dir or memory_free set by one test would reach the next. Handle 3 is
// the device the callbacks below must accept.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Monitor& m = monitor();
    m.handle = 3;
    m.id = Identity();
    m.id.product_key = "GwDemo00001";
    m.id.device_name = "gateway-01";
    m.id.ip = "127.0.0.1";
    m.id.version = "v1";
    // The mutex is held for the writes to load until SetUp returns; the identity and the handle
    // are set before it is taken.
    corvex::MutexLock<corvex::Mutex> lock(m.mu);
    m.load = LoadSnapshot();
    // 12.5 has an exact binary form, so its text with six decimals is exactly "12.500000".
    m.load.cpu_usage = 12.5f;
    m.load.cpu_core_number = 4;
    m.load.memory_total = 123456789012345ul;
  }
};

TEST_F(MonitorTest, PropertyReadsFillEveryKnownKeyAsText) {
  struct Case {
    const char* key;
    int code;
    const char* value;
  } cases[] = {
      {"cpu_usage", 0, "12.500000"},
      {"cpu_core_number", 0, "4"},
      {"memory_total", 0, "123456789012345"},
      {"device_name", 0, "gateway-01"},
      {"gateway_product_key", 0, "GwDemo00001"},
      {"gateway_version", 0, "v1"},
      {"gateway_ip", 0, "127.0.0.1"},
      {"system_info", ONDRA_ERR_UNKNOWN, ""},  // not known yet
      {"no_such_key", ONDRA_ERR_UNKNOWN, ""},
  };
  // One call per key, so the code belongs to that key alone. A key without a value still turns
  // into a text item, with an empty string.
  for (const Case& c : cases) {
    ondra_data_item it = key(c.key);
    EXPECT_EQ(monitor_getproperties_callback(3, &it, 1, 0), c.code) << c.key;
    EXPECT_EQ(it.type, ONDRA_TYPE_TEXT) << c.key;
    EXPECT_STREQ(it.value, c.value) << c.key;
  }
  // A large number is cut to 15 characters.
  {
    // The inner block releases the mutex before the callback runs below.
    corvex::MutexLock<corvex::Mutex> lock(monitor().mu);
    monitor().load.memory_free = 12345678901234567890ul;
  }
  ondra_data_item big = key("memory_free");
  EXPECT_EQ(monitor_getproperties_callback(3, &big, 1, 0), 0);
  // The 20 digits of 12345678901234567890 keep their first 15 and the call still answers 0;
  // memory_total above has exactly 15 digits and passes whole.
  EXPECT_STREQ(big.value, "123456789012345");
}

// One code stands for the whole request, so a caller must look at the items to see which were
// filled. The known key comes first here; the reverse order is not covered.
TEST_F(MonitorTest, AKnownKeyBesideAnUnknownOneIsFilledAndTheCallFails) {
  ondra_data_item items[2] = {key("cpu_usage"), key("fan_speed")};
  EXPECT_EQ(monitor_getproperties_callback(3, items, 2, 0), ONDRA_ERR_UNKNOWN);
  EXPECT_EQ(items[0].type, ONDRA_TYPE_TEXT);
  EXPECT_STREQ(items[0].value, "12.500000");
}

// Handle 4 is not the monitor's 3, and a null list or a count of 0 is refused the same way. The
// write callback gets a valid handle and item and still answers ONDRA_ERR_UNKNOWN.
TEST_F(MonitorTest, PropertyReadsRefuseOtherDevicesAndEmptyRequests) {
  ondra_data_item it = key("cpu_usage");
  EXPECT_EQ(monitor_getproperties_callback(4, &it, 1, 0), ONDRA_ERR_INVALID_PARAM);
  EXPECT_EQ(monitor_getproperties_callback(3, nullptr, 1, 0), ONDRA_ERR_INVALID_PARAM);
  EXPECT_EQ(monitor_getproperties_callback(3, &it, 0, 0), ONDRA_ERR_INVALID_PARAM);
  EXPECT_EQ(monitor_setproperties_callback(3, &it, 1, 0), ONDRA_ERR_UNKNOWN);
}

TEST_F(MonitorTest, ServiceAnswersOneCodeItem) {
  corvex::test::TempDir dir("gwagent-unit");
  monitor().id.program_dir = dir.path();  // No daemon there.
  // The key is "on" here and "enable" in the bus test: with a single item, the switch does not
  // depend on that name.
  ondra_data_item in[2] = {key("on"), key("x")};
  strcpy(in[0].value, "1");
  struct Case {
    const char* service;
    int count;
    int code;
  } cases[] = {
      {"RemoteTerminalSwitch", 2, ONDRA_ERR_UNKNOWN},
      {"RemoteTerminalSwitch", 0, ONDRA_ERR_UNKNOWN},
      {"RemoteTerminalSwitch", 1, ONDRA_ERR_UNKNOWN},  // the daemon does not exist
      {"Reboot", 1, 0},
  };
  // The result appears twice, as the return value and as decimal text in the "code" item. A
  // service name the monitor does not know, "Reboot", answers 0 in both.
  for (const Case& c : cases) {
    ondra_data_item out[2];
    memset(out, 0, sizeof out);
    testing::internal::CaptureStdout();
    EXPECT_EQ(monitor_service_callback(3, c.service, in, c.count, out, 0), c.code) << c.service;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out[0].type, ONDRA_TYPE_TEXT);
    EXPECT_STREQ(out[0].key, "code");
    EXPECT_EQ(std::string(out[0].value), std::to_string(c.code));
    // Only the switch with one item meets this condition. The printed path shows that its input
    // was accepted and that the call got as far as looking for the daemon.
    if (c.count == 1 && c.code != 0) {
      EXPECT_EQ(printed, "failed to stat " + dir.path() + "/bin/RemoteTerminalDaemon\n");
    }
  }
}

TEST(RemoteTerminal, PidFileLivesInTheRunFolderUnlessTheSettingNamesAnother) {
  const char* saved_run = getenv("CORVEX_RUN_DIR");
  const char* saved_file = getenv("CORVEX_RTD_PID_FILE");
  // Copies are needed because setenv and unsetenv may invalidate what getenv returned; after the
  // loop the saved pointers serve only as null checks.
  const std::string run = saved_run ? saved_run : "";
  const std::string file = saved_file ? saved_file : "";
  struct Case {
    const char* run_dir;  // nullptr: unset
    const char* setting;
    const char* expected;
  } cases[] = {
      {"/srv/gw1/run", nullptr, "/srv/gw1/run/gwagent/sshd_agent.pid"},
      {"/srv/gw1/run/", "", "/srv/gw1/run/gwagent/sshd_agent.pid"},
      {nullptr, nullptr, "/corvex/run/gwagent/sshd_agent.pid"},
      {"/srv/gw1/run", "/srv/rtd.pid", "/srv/rtd.pid"},
  };
  // The rows show that a trailing slash is not doubled, that an empty setting counts as none, and
  // that a setting with a value wins over the run folder.
  for (const Case& c : cases) {
    if (c.run_dir)
      setenv("CORVEX_RUN_DIR", c.run_dir, 1);
    else
      unsetenv("CORVEX_RUN_DIR");
    if (c.setting)
      setenv("CORVEX_RTD_PID_FILE", c.setting, 1);
    else
      unsetenv("CORVEX_RTD_PID_FILE");
    EXPECT_EQ(rtd_pid_file(), c.expected) << (c.run_dir ? c.run_dir : "(unset)");
  }
  // The environment belongs to the whole process, so later tests would see the last row's values.
  // A variable that was unset is unset again, not left empty.
  if (saved_run)
    setenv("CORVEX_RUN_DIR", run.c_str(), 1);
  else
    unsetenv("CORVEX_RUN_DIR");
  if (saved_file)
    setenv("CORVEX_RTD_PID_FILE", file.c_str(), 1);
  else
    unsetenv("CORVEX_RTD_PID_FILE");
}

TEST(Identity, IniFillsOnlyWhatIsStillUnknown) {
  corvex::test::TempDir dir("gwagent-ini");
  // One key is written without spaces around "=", so both spellings have to parse.
  const std::string ini = dir.path() + "/gateway_config.ini";
  std::ofstream(ini) << "[iot.driver.gwagent]\nip = 10.0.0.7\n\n[cloud_connect_params]\n"
                        "product_key = IniPk000001\ndevice_name=ini-gw\n";
  struct Case {
    Identity before;
    const char* pk;
    const char* dn;
    const char* ip;
  } cases[] = {
      {Identity(), "IniPk000001", "ini-gw", "10.0.0.7"},
      {Identity{"CfgPk000001", "", "s", "", "", "", ""}, "CfgPk000001", "ini-gw", "10.0.0.7"},
      {Identity{"", "cfg-gw", "", "1.2.3.4", "", "", ""}, "IniPk000001", "cfg-gw", "1.2.3.4"},
  };
  for (Case& c : cases) {
    read_ini(ini, c.before);
    EXPECT_EQ(c.before.product_key, c.pk);
    EXPECT_EQ(c.before.device_name, c.dn);
    EXPECT_EQ(c.before.ip, c.ip);
  }
  Identity none;
  read_ini(dir.path() + "/missing.ini", none);
  EXPECT_TRUE(none.product_key.empty() && none.ip.empty());
  // The secret never comes from the INI file: the identity stays incomplete without it.
  Identity from_ini;
  read_ini(ini, from_ini);
  EXPECT_FALSE(identity_complete(from_ini));
  from_ini.device_secret = "s3cr3t";
  EXPECT_TRUE(identity_complete(from_ini));
}

TEST(Identity, ProgramDirIsTheFolderAboveTheExecutable) {
  corvex::test::TempDir dir("gwagent-dir");
  ASSERT_EQ(mkdir((dir.path() + "/bin").c_str(), 0755), 0);
  // No gwagent file is created in bin/, so the result must come without the executable being
  // there.
  EXPECT_EQ(program_dir_of(dir.path() + "/bin/gwagent"), dir.path());
  EXPECT_EQ(read_version(dir.path()), "unknown");
  std::ofstream(dir.path() + "/VERSION") << "2.4.1\nbuild 7\n";
  // Only the first line of VERSION counts, without its line break; "build 7" is dropped.
  EXPECT_EQ(read_version(dir.path()), "2.4.1");
}

// The total grows from 1000 to 1200 and idle from 800 to 900, so 100 of 200 ticks were busy: 50
// percent. Comparing a reading with itself gives a total difference of 0, which must yield 0 and
// not a division by zero.
TEST(Load, ProcessorUsageBetweenTwoReadings) {
  CpuTimes a, b;
  ASSERT_TRUE(parse_cpu_times("cpu  100 0 100 800 0 0 0 0 0 0\n", a));
  EXPECT_DOUBLE_EQ(a.total, 1000);
  EXPECT_DOUBLE_EQ(a.idle, 800);
  ASSERT_TRUE(parse_cpu_times("cpu  150 0 150 900 0 0 0 0 0 0\n", b));
  EXPECT_FLOAT_EQ(cpu_usage_between(a, b), 50.0f);
  EXPECT_FLOAT_EQ(cpu_usage_between(a, a), 0.0f);
  EXPECT_FALSE(parse_cpu_times("garbage", a));
}

}  // namespace
}  // namespace gwagent
