// netdoctor end to end: the real program on a pseudo-terminal, reading its identity from the
// real configuration service on a private bus, checking against a real mosquitto on a
// loopback port. Every address the checks use is 127.0.0.1 (or localhost).
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "broker.h"
#include "bus_fixture.h"
#include "config_manager_client.h"
#include "corvex/settings.h"
#include "diagnosis.h"
#include "screen.h"
#include "temp_dir.h"

namespace {

using netdoctor::status_line;
using netdoctor::test::Broker;
using netdoctor::test::Child;
using netdoctor::test::PtyRun;
using netdoctor::test::run_on_pty;

const char kPk[] = "a1B2c3D4e5F";
const char kDn[] = "gw-test01";
// Its 22 characters exceed the ten above which the identity block also shows the last five.
const char kSecret[] = "Zx81secretOfTheGateway";
// Both texts must match the program's output byte for byte, spelling included.
const char kPrompt[] = "Warning: Inspection of Orvik connection will offline edge-gateway(y or n)";
const char kNote[] = "####### Note: \"./netdoctor log\" can pritf detailed log!!!";

// A missing file gives an empty string, so an absent log shows up as a text that was not found.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Whether the run printed this status line (the text inside its colour escapes).
bool has_status(const std::string& out, const std::string& name, bool ok) {
  // The expected line comes from status_line itself, so this tests the name and the outcome, not
  // the layout.
  return out.find(status_line(name, ok)) != std::string::npos;
}

// One broker serves the whole suite, while the bus, the configuration service and both maps are
// set up anew for each test. Tests change the maps, and run() writes them out just before it
// starts the program, so a test must not stop or alter the shared broker.
class NetdoctorTest : public corvex::test::BusFixture {
 protected:
  static void SetUpTestSuite() {
    dir_ = new corvex::test::TempDir("netdoctor-broker");
    broker_ = new Broker(dir_->path() + "/broker", kPk, kDn, kSecret);
  }
  static void TearDownTestSuite() {
    // The broker goes first, since it runs from files inside the directory that dir_ owns.
    delete broker_;
    delete dir_;
  }

  void SetUp() override {
    // A broker that failed to start stops the test here, with its output as the message, before
    // any bus is set up.
    ASSERT_TRUE(broker_->ok()) << broker_->process().output();
    BusFixture::SetUp();
    ASSERT_GT(bus().start("configmanager", "iot.dmp.configmanager"), 0);
    // These values let every check pass; tests break them one at a time. The region id is "lab",
    // for which the template below gives "lab.localhost", yet the login goes to the host entry,
    // "localhost", the name in the broker's certificate.
    config_ = {{"gw_system_productkey", kPk},
               {"gw_system_devicename", kDn},
               {"gw_system_devicesecret", kSecret},
               {"gw_system_region", "local"},
               {"gw_system_region_local", "lab"},
               {"gw_system_as_host", "localhost"},
               {"gw_system_as_port", std::to_string(broker_->port())}};
    // The probe needs nothing more than an open TCP port, so the broker's own port stands in for
    // the Internet and the test needs no outside network.
    settings_ = {{"mqtt_domain_template", "{region}.localhost"},
                 {"default_region_domain", "localhost"},
                 {"probe_address", "127.0.0.1"},
                 {"probe_port", std::to_string(broker_->port())},
                 {"ca_file", broker_->ca_file()}};
  }

  // Writes the configuration entries and netdoctor's settings file, then runs netdoctor.
  PtyRun run(const std::vector<std::string>& args, const std::string& answer) {
    // Entries are overwritten, not removed: leaving a key out of config_ does not delete what an
    // earlier run stored. A test of absent entries has to reset the service first.
    for (const auto& kv : config_)
      EXPECT_EQ(0, set_config(conn().get(), kv.first.c_str(), kv.second.c_str(), 2000));
    corvex::make_dirs(bus().run_dir() + "/diagnosis");
    std::ofstream f(bus().run_dir() + "/diagnosis/netdoctor.conf");
    for (const auto& kv : settings_) f << kv.first << " = " << kv.second << "\n";
    // Closing flushes the stream; the program is a separate process and would otherwise find the
    // file empty or cut.
    f.close();
    return run_on_pty(args, answer);
  }
  std::string log() { return slurp(bus().run_dir() + "/log/diagnosis.log"); }

  static corvex::test::TempDir* dir_;
  static Broker* broker_;
  std::map<std::string, std::string> config_;
  std::map<std::string, std::string> settings_;
};

corvex::test::TempDir* NetdoctorTest::dir_ = nullptr;
Broker* NetdoctorTest::broker_ = nullptr;

TEST_F(NetdoctorTest, PassesEveryCheckAndTheLoginsReportReachesASubscriber) {
  const std::string topic = std::string("/sys/") + kPk + "/" + kDn + "/thing/status/update";
  // The subscriber has to be in place before the login, because a broker passes an ordinary
  // message only to those already subscribed. -C 1 ends it after one message and -W 30 after 30
  // seconds without success.
  Child sub;
  ASSERT_TRUE(sub.start({"mosquitto_sub", "-h", "localhost", "-p", std::to_string(broker_->port()),
                         "--cafile", broker_->ca_file(), "-u", "observer", "-P", "observer-pw",
                         "-t", topic, "-C", "1", "-W", "30"}));
  // The broker logs the subscription once it is in place.
  ASSERT_TRUE(broker_->process().wait_for(topic));

  PtyRun r = run({}, "y\n");
  EXPECT_EQ(0, r.status);
  const char* steps[] = {"Get gatewayTriple", "Get gatewayDomain",  "Extranet state",
                         "DNS Service state", "MQTT Service state", "Orvik Cert"};
  // Each search starts where the last line was found, so the six checks must appear in this order
  // and not merely somewhere.
  size_t at = 0;
  for (const char* s : steps) {
    size_t next = r.output.find(status_line(s, true), at);
    ASSERT_NE(std::string::npos, next) << s << "\n" << r.output;
    at = next;
  }
  // Searching from the last status line shows that the question comes after all the checks.
  size_t prompt = r.output.find(kPrompt, at);
  ASSERT_NE(std::string::npos, prompt) << r.output;
  // The identity block shows the secret's first four and last five characters only.
  size_t block = r.output.find("Gateway deviceSecret    : Zx81*************teway", prompt);
  EXPECT_NE(std::string::npos, block) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find(kSecret));
  // Labels are padded to 24 columns, so the 12 characters of "Gateway host" are followed by 12
  // spaces.
  EXPECT_NE(std::string::npos, r.output.find("Gateway host            : localhost", prompt));
  EXPECT_NE(std::string::npos, r.output.find(status_line("Orvik Connect", true), prompt))
      << r.output;
  EXPECT_EQ(std::string::npos, r.output.find(kNote));
  EXPECT_EQ(std::string::npos, r.output.find("[ Failed ]"));

  // Returns as soon as mosquitto_sub exits after its one message, because that closes the pipe.
  // The text is compared literally, so any change to the report's format must be made here too.
  std::string got = sub.read_all();
  EXPECT_NE(std::string::npos,
            got.find(std::string("{\"id\":\"") + kPk + "_" + kDn +
                     "_mid\",\"params\":{\"_sys_device_mid\":\"xvnqjqv.uzlj.zkkcmf-lz\","
                     "\"_sys_device_pid\":\"aksqiku.jnbg.nhbszoz-zm\"}}"))
      << got;
}

// Declining is not a failure: the run still ends with status 0, with no failed line and no note.
// "\x04" at the start of a line makes the terminal report end of input, which must count as a no.
// The identity block belongs to the login and appears only with it.
TEST_F(NetdoctorTest, ThePromptDecidesWhetherTheLoginRuns) {
  struct Case {
    const char* answer;
    bool login;
  } cases[] = {
      {"y\n", true}, {"n\n", false}, {"\x04", false},  // end of input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    PtyRun r = run({}, c.answer);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(has_status(r.output, "Orvik Cert", true)) << r.output;
    EXPECT_EQ(c.login, has_status(r.output, "Orvik Connect", true)) << r.output;
    EXPECT_EQ(c.login, r.output.find("Gateway producKey") != std::string::npos);
    EXPECT_EQ(std::string::npos, r.output.find("[ Failed ]"));
    EXPECT_EQ(std::string::npos, r.output.find(kNote));
  }
}

TEST_F(NetdoctorTest, AWrongSecretFailsTheLoginWithTheBrokersRefusal) {
  // Only the gateway's configuration changes; the broker keeps the password it was set up with, so
  // the checks before the login still pass.
  config_["gw_system_devicesecret"] = "NotTheGatewaysSecret";
  PtyRun r = run({"log"}, "y\n");
  // The exit status tells that the run completed, not that the checks passed; failures are seen in
  // the output and the log.
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(has_status(r.output, "Orvik Cert", true)) << r.output;
  EXPECT_TRUE(has_status(r.output, "Orvik Connect", false)) << r.output;
  const std::string l = log();
  // mosquitto answers a wrong password with "not authorized".
  EXPECT_NE(std::string::npos,
            l.find("connection refused by the broker: not authorized (CONNACK return code 5)"))
      << l;
  EXPECT_NE(std::string::npos, l.find("recvConnackProc error")) << l;
  EXPECT_NE(std::string::npos, l.find("MQTT construct failed")) << l;
  // Verbose runs log the details and so print no note.
  EXPECT_EQ(std::string::npos, r.output.find(kNote));
}

TEST_F(NetdoctorTest, TheFirstFailingCheckEndsTheChain) {
  corvex::test::TempDir other("netdoctor-other-ca");
  // A CA of its own, which never signed the broker's certificate.
  ASSERT_EQ(0, netdoctor::test::run_command({NETDOCTOR_BROKER_SCRIPT, "setup", other.path() + "/b",
                                             kPk, kDn, "1", "localhost"},
                                            "x\n"));
  // Lives until the end of the test, so its port stays open for the last case.
  netdoctor::test::SilentListener silent;
  // A DNS label may have 63 characters. This one has 64, yet it passes the settings check, so the
  // failure comes from the resolver and not from loading the file.
  const std::string unresolvable = std::string(64, 'a') + ".invalid";  // fails without a query
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings, config;
    const char* failed;
    const char* log;
  } cases[] = {
      {"closed probe port",
       {{"probe_port", std::to_string(netdoctor::test::free_port())}},
       {},
       "Extranet state",
       "socket connect failed: Connection refused"},
      {"unresolvable name",
       {{"default_region_domain", unresolvable}},
       {},
       "DNS Service state",
       "getaddrinfo: "},
      {"closed MQTT port",
       {},
       {{"gw_system_as_port", std::to_string(netdoctor::test::free_port())}},
       "MQTT Service state",
       "socket connect failed: Connection refused"},
      {"certificate of another CA",
       {{"ca_file", other.path() + "/b/ca.crt"}},
       {},
       "Orvik Cert",
       "! fail ! self-signed or not signed by a trusted CA"},
      {"host name mismatch",
       {},
       {{"gw_system_as_host", "127.0.0.1"}},
       "Orvik Cert",
       "! fail ! CN mismatch"},
      {"broker that never answers",
       {{"tls_timeout_ms", "300"}},
       {{"gw_system_as_port", std::to_string(silent.port())}},
       "Orvik Cert",
       "mbedtls_ssl_handshake returned"},
  };
  // Every case starts again from these copies, so one case's fault cannot leak into the next.
  const auto base_settings = settings_;
  const auto base_config = config_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = base_settings;
    config_ = base_config;
    // Replaces a base value, or adds a key the base lacks, such as tls_timeout_ms.
    for (const auto& kv : c.settings) settings_[kv.first] = kv.second;
    for (const auto& kv : c.config) config_[kv.first] = kv.second;
    // Two cases expect the same "Connection refused" text, so a log left by the first could
    // satisfy the second.
    std::remove((bus().run_dir() + "/log/diagnosis.log").c_str());
    PtyRun r = run({"log"}, "y\n");
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(has_status(r.output, c.failed, false)) << r.output;
    // Nothing runs after the failed check.
    const std::string failed = status_line(c.failed, false);
    // Starts after the failed line itself, so that its own tag is not counted. With neither tag in
    // the rest, no later check reported anything.
    const std::string after = r.output.substr(r.output.find(failed) + failed.size());
    EXPECT_EQ(std::string::npos, after.find("[ Ok ]")) << r.output;
    EXPECT_EQ(std::string::npos, after.find("[ Failed ]")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find(kPrompt)) << r.output;
    const std::string l = log();
    EXPECT_NE(std::string::npos, l.find(c.log)) << l;
  }
  // Without "log" the details stay hidden and the note says how to see them.
  settings_ = base_settings;
  config_ = base_config;
  // A fresh closed port is used, this time in a run without "log".
  settings_["probe_port"] = std::to_string(netdoctor::test::free_port());
  PtyRun r = run({}, "y\n");
  EXPECT_TRUE(has_status(r.output, "Extranet state", false)) << r.output;
  EXPECT_FALSE(has_status(r.output, "DNS Service state", true));
  EXPECT_NE(std::string::npos, r.output.find(kNote)) << r.output;
}

// Tests both sides of the limit: 60 characters pass and 61 do not. The reason must be on the
// screen although the run is not verbose.
TEST_F(NetdoctorTest, ASecretTooLongForItsFieldIsRefusedNotCut) {
  struct Case {
    size_t length;
    bool accepted;
  } cases[] = {{60, true}, {61, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    config_["gw_system_devicesecret"] = std::string(c.length, 's');
    // Answering "n" keeps the accepted secret, which the broker does not know, from failing at the
    // login.
    PtyRun r = run({}, "n\n");
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(has_status(r.output, "Get gatewayTriple", c.accepted)) << r.output;
    EXPECT_EQ(!c.accepted,
              r.output.find("gw_system_devicesecret is longer than 60 characters; it is refused, "
                            "not cut short") != std::string::npos)
        << r.output;
    // The note follows a failure, so it appears for 61 characters and not for 60, where the user
    // merely declined.
    EXPECT_EQ(!c.accepted, r.output.find(kNote) != std::string::npos);
  }
}

// The space and the '!' make mqtt_domain_for return an empty string. The identity does not depend
// on the region, so its step still passes, and the configured host "localhost" does not rescue the
// endpoint step.
TEST_F(NetdoctorTest, ARegionWithoutADomainFailsTheEndpointStep) {
  // An unlisted region id takes the template; one that cannot form a host name fails.
  config_["gw_system_region_local"] = "bad id!";
  PtyRun r = run({}, "n\n");
  EXPECT_TRUE(has_status(r.output, "Get gatewayTriple", true)) << r.output;
  EXPECT_TRUE(has_status(r.output, "Get gatewayDomain", false)) << r.output;
  EXPECT_FALSE(has_status(r.output, "Extranet state", true));
}

// Calls diagnosis_init in this process instead of running the program, because the pause between
// its retries can then be cut to 1 ms.
TEST_F(NetdoctorTest, MissingEntriesFailInitialisationAfterItsRetries) {
  struct Case {
    std::vector<const char*> absent;
    bool triple, domain;
  } cases[] = {
      {{"gw_system_devicesecret"}, false, false},
      {{"gw_system_region_local"}, true, false},
      // Host and port are optional.
      {{"gw_system_as_host", "gw_system_as_port"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.absent[0]);
    // Clears what the previous case stored; without this, an entry that is meant to be absent
    // would still be found.
    ASSERT_EQ(0, reset_config(conn().get(), 2000));
    for (const auto& kv : config_) {
      bool skip = false;
      // kv.first is a std::string, so this compares the text and not the pointers.
      for (const char* a : c.absent) skip |= kv.first == a;
      if (skip) continue;
      ASSERT_EQ(0, set_config(conn().get(), kv.first.c_str(), kv.second.c_str(), 2000));
    }
    char* buf = nullptr;
    size_t len = 0;
    netdoctor::Diagnosis d;
    // The stream allocates `buf` itself and brings `buf` and `len` up to date when flushed or
    // closed. Hence the order below: release the diagnosis while its stream is open, close the
    // stream, copy the text, then free the buffer.
    d.out = open_memstream(&buf, &len);
    d.config_retry_ms = 1;
    EXPECT_EQ(c.domain ? 0 : -1, netdoctor::diagnosis_init(d));
    netdoctor::diagnosis_release(d);
    fclose(d.out);
    const std::string out(buf, len);
    free(buf);
    EXPECT_TRUE(has_status(out, "Get gatewayTriple", c.triple)) << out;
    // When the identity fails, the domain step must not print at all, so even its failed line has
    // to be missing. Without the secret, triple and domain are both false, and the search for a
    // failed "Get gatewayDomain" must find nothing.
    EXPECT_EQ(c.triple, has_status(out, "Get gatewayDomain", c.domain)) << out;
  }
}

}  // namespace
