// The state queries, the older "startupDevice" / "shutdownDevice" with their late answers,
// and local devices that never reach the cloud.
#include <gtest/gtest.h>

#include <chrono>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

using corvex::test::first_string;

// System clock here, because the result is compared with a time stamp made by another process; a
// steady clock has no defined relation to it.
int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Starts each test with four free device names under kPk, a running devicehub and one driver.
// "n-999" is not among the names, so tests can use it as an unknown device.
class HubOnlineStateTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (HasFatalFailure()) return;
    // Seeded before devicehub starts, so the pool is in the datastore from its first read on.
    ASSERT_TRUE(seed_pool(kPk, {"n-001", "n-002", "n-003", "n-004"}));
    ASSERT_TRUE(start_hub());
    drv_ = driver("drvA");
  }
  std::unique_ptr<Peer> drv_;
};

// Uses one connected device, "a", and one that is merely authorized, "b", to compare the forms of
// the state queries.
TEST_F(HubOnlineStateTest, QueriesListDevicesInTheirFixedFormAndSkipUnknownOnes) {
  const int64_t before = wall_ms();
  const std::string a = connect_online(*drv_, by_local_id(kPk, "a"));
  const int64_t after = wall_ms();
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(tester().hub("authorizeDevice", pairs({{kPk, "b"}})).json().integer("code"), 0);

  Json all = tester().hub_no_arg("getLocalDeviceState").json();
  EXPECT_EQ(all.integer("code"), 0);
  EXPECT_EQ(all.text("message"), "Succeeded.");
  EXPECT_EQ(all.size("params.devices"), 2u);
  // Comparing the whole vector checks the order of the members as well as their names.
  EXPECT_EQ(all.keys("params.devices.0"),
            (std::vector<std::string>{"device", "driverName", "deviceName", "localId",
                                      "localOnline", "cloudOnline", "authorized", "activation"}));

  // This query goes by device name, unlike getLocalDeviceState. "a" holds "n-001", the first name
  // of the pool; the unknown name changes the message but not the code.
  Json some = tester().hub("getDeviceState", pairs({{kPk, "n-001"}, {kPk, "n-999"}})).json();
  EXPECT_EQ(some.integer("code"), 0);
  EXPECT_EQ(some.text("message"), "Succeeded but some device were not found.");
  ASSERT_EQ(some.size("params.devices"), 1u);
  EXPECT_EQ(some.text("params.devices.0.localId"), "a");
  EXPECT_EQ(some.text("params.devices.0.cloudOnline"), "True");

  Json b = local_state(kPk, "b");
  EXPECT_EQ(b.text("localOnline"), "False");
  EXPECT_EQ(b.text("authorized"), "True");
  EXPECT_EQ(b.text("activation"), "notActivated");

  // When nothing matches, the answer is an error and not an empty list.
  Json none = tester().hub("getLocalDeviceState", pairs({{kPk, "zz"}})).json();
  EXPECT_EQ(none.integer("code"), 100001);
  EXPECT_EQ(none.text("message"), "Invalid parameters: No available device was found.");

  Reply seen = tester().hub("getLocalDeviceLastSeenTime", pairs({{kPk, "a"}, {kPk, "zz"}}));
  Json j = seen.json();
  EXPECT_EQ(j.integer("code"), 0) << seen.text;
  EXPECT_EQ(j.text("message"), "succeeded");
  ASSERT_EQ(j.size("params.devices"), 1u) << seen.text;
  EXPECT_EQ(j.text("params.devices.0.0"), kPk);
  EXPECT_EQ(j.text("params.devices.0.1"), "a");
  // Each entry is an array of product key, local identifier and time, the time as a string. The
  // default "0" keeps std::stoll from throwing on a missing entry and then fails the lower bound.
  const int64_t last_seen = std::stoll(j.text("params.devices.0.2", "0"));
  // Rounds down to the full second and allows one second more, so a stamp without milliseconds
  // passes: 12345 becomes 12000, then 11000.
  EXPECT_GE(last_seen, before / 1000 * 1000 - 1000);
  EXPECT_LE(last_seen, after + 1000);
  none = tester().hub("getLocalDeviceLastSeenTime", pairs({{kPk, "zz"}})).json();
  EXPECT_EQ(none.integer("code"), 100001);
  EXPECT_EQ(none.text("message"), "Invalid parameter: can not find specified device.");
}

TEST_F(HubOnlineStateTest, StartupAndShutdownAnswerOnceTheirCloudJobHasRun) {
  const std::string a = connect_online(*drv_, by_local_id(kPk, "a"));
  const std::string b = connect_online(*drv_, by_local_id(kPk, "b"));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  const std::string success = R"({"code":0,"message":"success","params":{}})";

  Reply r = drv_->hub("startupDevice", cloud_id_arg(a));
  EXPECT_EQ(canon(r.text), canon(success)) << r.error_name;
  // connect_online() has already taken the first cloudOnline of this device, so this one stems
  // from the startup call.
  EXPECT_TRUE(tester().take_state("cloudOnline", a));
  // A cloud that refuses is not the driver's failure.
  ASSERT_EQ(bridge_result("login", 0, 6101, "denied"), 0);
  EXPECT_EQ(canon(drv_->hub("startupDevice", cloud_id_arg(a)).text), canon(success));
  // Clears the refusal set above, so the following steps do not run against it.
  ASSERT_EQ(bridge_reset(), 0);

  r = drv_->hub("shutdownDevice", cloud_id_arg(b));
  EXPECT_EQ(canon(r.text), canon(success)) << r.error_name;
  // The two signals are picked by state, so their order of arrival is not checked.
  EXPECT_TRUE(tester().take_state("offline", b));
  EXPECT_TRUE(tester().take_state("cloudOffline", b));
  EXPECT_EQ(local_state(kPk, "b").text("cloudOnline"), "False");

  // "x" does not have the form of a cloud identifier, while the next two are well formed but
  // unknown; the messages differ accordingly.
  EXPECT_EQ(canon(drv_->hub("startupDevice", cloud_id_arg("x")).text),
            canon(R"({"code":100001,"message":"invalid parameters, illegal cloud id: x"})"));
  EXPECT_EQ(
      canon(drv_->hub("startupDevice", cloud_id_arg(cloud_id(kPk, "n-999"))).text),
      canon(
          R"({"code":100001,"message":"invalid parameters, startupDeviceHandler can not find specified cloud id"})"));
  EXPECT_EQ(
      canon(drv_->hub("shutdownDevice", cloud_id_arg(cloud_id(kPk, "n-999"))).text),
      canon(
          R"({"code":100001,"message":"invalid parameters, shutdownDeviceHandler can not find specified cloud id"})"));

  // With the cloud away the jobs are refused at once, on the main thread; several of them in
  // a row must all be answered.
  ASSERT_TRUE(tester().add_match(
      "type='signal',interface='iot.bridge.mqtt',member='cloudConnectivityEvent'"));
  ASSERT_EQ(bridge_connected(false), 0);
  ASSERT_TRUE(tester().take(
      [](const Message& m) { return m.is_signal(kBridgeName, "cloudConnectivityEvent"); }, 5000));
  // The three requests are sent before a reply is read, so they can pile up in devicehub. The
  // serials then pair each answer with its request, whatever the order of arrival.
  std::vector<uint32_t> serials;
  for (const auto& [member, id] : std::vector<std::pair<std::string, std::string>>{
           {"startupDevice", a}, {"startupDevice", b}, {"shutdownDevice", a}}) {
    const std::string arg = cloud_id_arg(id);
    serials.push_back(drv_->send_hub(member, &arg));
  }
  for (uint32_t s : serials) {
    Reply x = drv_->take_reply(s, 15000);
    ASSERT_TRUE(x.returned) << x.error_name << " " << x.error_text;
    EXPECT_EQ(canon(x.text), canon(success));
  }
  EXPECT_TRUE(hub_alive());
}

TEST_F(HubOnlineStateTest, BridgeVanishingDuringALogInFailsThatLogIn) {
  const std::string a = connect_online(*drv_, by_local_id(kPk, "a"));
  ASSERT_FALSE(a.empty());
  // Keeps the log-in unanswered, so the startup job is still waiting when the bridge is killed.
  ASSERT_EQ(bridge_no_reply("login", true), 0);
  const std::string arg = cloud_id_arg(a);
  const uint32_t serial = drv_->send_hub("startupDevice", &arg);
  bool login_pending = false;
  // Each pass is a round trip to the bridge, which paces the loop without a sleep.
  for (int i = 0; i < 1000 && !login_pending; ++i) {
    const auto calls = cloud_calls();
    login_pending = !calls.empty() && calls.back().compare(0, 6, "login ") == 0 &&
                    calls.size() > 2;  // Beyond the connect's own log-in.
  }
  ASSERT_TRUE(login_pending);
  // A process ended by SIGKILL is reported as 128 + 9 = 137. Erasing its entry afterwards keeps
  // stop_platform() from stopping it again.
  ASSERT_EQ(bus().stop(platform_["cloud-bridge"], SIGKILL), 128 + SIGKILL);
  platform_.erase("cloud-bridge");

  // 15 s is shorter than the bridge's 20 s time-out, so a job that merely waited that out would
  // normally answer too late.
  Reply r = drv_->take_reply(serial, 15000);
  EXPECT_EQ(canon(r.text), canon(R"({"code":100000,"message":"failed","params":{}})"))
      << r.error_name;
  EXPECT_TRUE(hub_alive());
}

TEST_F(HubOnlineStateTest, LocalDevicesNeverReachTheCloud) {
  ASSERT_EQ(bridge_clear_calls(), 0);
  const std::string local_req =
      std::string(R"({"productKey":")") + kPk + R"(","deviceLocalId":"loc-1","isLocal":"TRUE"})";
  Reply r = drv_->hub("connect", local_req);
  const std::string id = r.json().text("params.deviceCloudId");
  EXPECT_EQ(r.json().integer("code"), 0) << r.text;
  // Waits for "online" rather than "cloudOnline", which is why connect_online() does not fit here.
  EXPECT_TRUE(tester().take_state("online", id));

  r = drv_->hub("startupDevice", cloud_id_arg(id));
  Json j = r.json();
  EXPECT_EQ(j.integer("code"), 0) << r.text;
  // The message is itself JSON text inside a string, so it is parsed a second time for the
  // comparison.
  EXPECT_EQ(canon(j.text("message")), canon(R"({"code":0,"message":"Succeeded","params":{}})"));

  // A cloud device afterwards fences the queue: nothing ran for the local one.
  EXPECT_FALSE(connect_online(*drv_, by_local_id(kPk, "cloud-1")).empty());
  // Skips the 11 characters of the product key and the underscore. The remaining device name is
  // also found in calls that pass key and name as separate arguments.
  for (const auto& c : cloud_calls()) EXPECT_EQ(c.find(id.substr(12)), std::string::npos) << c;
  // connect_online() took the notification for "cloud-1", so one still queued here would belong to
  // the local device.
  for (const Message& m : drv_->queued())
    EXPECT_FALSE(m.is_call(kHubName, "connectResultNotify")) << first_string(m);
  EXPECT_EQ(local_state(kPk, "loc-1").text("cloudOnline"), "False");
}

TEST_F(HubOnlineStateTest, SecondInstanceLeavesTheNameToTheFirstAndExitsWithStatusOne) {
  pid_t second = bus().start("devicehub", "");
  ASSERT_GT(second, 0);
  // The exit status shows that the second process gave up by itself; hub_alive() then checks that
  // the first still runs and answers.
  EXPECT_EQ(bus().wait_exit(second, 15000), 1);
  EXPECT_TRUE(hub_alive());
}

}  // namespace
}  // namespace devicehub_test
