// Who is on the bus decides who is online: drivers, devices' own names and the cloud bridge
// leaving, and the bridge's connectivity signals.
#include <gtest/gtest.h>

#include <algorithm>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

using corvex::test::first_string;

// Plays the other parties on the bus around a running devicehub and makes them leave and come
// back. SetUp leaves one driver with two online devices, a_ and b_; a test then drops a driver, a
// bus name or the bridge, waits for the signals this causes, and reads local_state and the
// bridge's list of calls. That list already holds the log-ins made during SetUp, so a test that
// compares it clears it first.
class HubPresenceTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // A fatal assertion only leaves the function it stands in, so a failure inside HubTest::SetUp
    // has to be asked for here.
    if (HasFatalFailure()) return;
    // Names are handed out in pool order: "a" gets n-001, "b" gets n-002, and n-003 stays for a
    // third device.
    ASSERT_TRUE(seed_pool(kPk, {"n-001", "n-002", "n-003"}));
    ASSERT_TRUE(start_hub());
    drv_ = driver("drvA");
    a_ = connect_online(*drv_, by_local_id(kPk, "a"));
    b_ = connect_online(*drv_, by_local_id(kPk, "b"));
    ASSERT_FALSE(a_.empty());
    ASSERT_FALSE(b_.empty());
  }

  size_t count_calls(const std::string& prefix) {
    const auto calls = cloud_calls();
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.compare(0, prefix.size(), prefix) == 0;
    });
  }

  std::unique_ptr<Peer> drv_;
  std::string a_, b_;
};

TEST_F(HubPresenceTest, DriverLeavingTheBusTakesItsDevicesOfflineAndLogsThemOut) {
  ASSERT_EQ(bridge_clear_calls(), 0);
  drv_->close();
  for (const std::string& id : {a_, b_}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(tester().take_state("offline", id));
    EXPECT_TRUE(tester().take_state("cloudOffline", id));
  }
  // Read only after both cloudOffline signals, the test's cue that the log-outs are done.
  EXPECT_EQ(count_calls("logout "), 2u);
  for (const char* local : {"a", "b"}) {
    Json st = local_state(kPk, local);
    EXPECT_EQ(st.text("localOnline"), "False") << local;
    EXPECT_EQ(st.text("cloudOnline"), "False") << local;
    // Leaving the bus ends presence only; the authorization stays.
    EXPECT_EQ(st.text("authorized"), "True") << local;
  }
}

TEST_F(HubPresenceTest, DriverLeavingDuringALogInLeavesTheServiceServingOthers) {
  // The delay keeps the log-in of "c" unfinished while the block below ends and destroys its
  // driver; connect is answered without waiting for the log-in.
  ASSERT_EQ(bridge_delay("login", 1000), 0);
  {
    auto short_lived = driver("drvB");
    Reply r = short_lived->hub("connect", by_local_id(kPk, "c"));
    ASSERT_EQ(r.json().integer("code"), 0) << r.text;
  }
  ASSERT_TRUE(bus().wait_name("iot.driver.drvB", false, 5000));
  ASSERT_EQ(bridge_delay("login", 0), 0);
  // Its log-in still ends; the notification has nobody to go to.
  EXPECT_TRUE(tester().take_state("offline", cloud_id(kPk, "n-003")));
  // "c" keeps n-003 and so the pool is empty; "d" needs a name added while devicehub runs.
  ASSERT_TRUE(seed_pool(kPk, {"n-004"}));
  EXPECT_EQ(connect_online(*drv_, by_local_id(kPk, "d")), cloud_id(kPk, "n-004"));
  EXPECT_TRUE(hub_alive());
}

TEST_F(HubPresenceTest, DeviceNameLeavingTheBusTakesOnlyThatDeviceOffline) {
  Peer device;
  ASSERT_TRUE(device.own("iot.device.id" + a_));
  ASSERT_EQ(bridge_clear_calls(), 0);
  ASSERT_TRUE(device.release("iot.device.id" + a_));
  EXPECT_TRUE(tester().take_state("offline", a_));
  EXPECT_TRUE(tester().take_state("cloudOffline", a_));
  // Comparing the whole list shows one log-out for a_ and no call at all for b_.
  EXPECT_EQ(cloud_calls(), std::vector<std::string>{std::string("logout ") + kPk + " n-001"});
  EXPECT_EQ(local_state(kPk, "b").text("localOnline"), "True");
  EXPECT_EQ(local_state(kPk, "b").text("cloudOnline"), "True");

  // Names that only look like device names change nothing.
  for (const std::string& odd : {std::string("iot.device.id"), std::string("iot.device.idx_y"),
                                 "iot.device.id" + cloud_id(kPk, "n-999")}) {
    ASSERT_TRUE(device.own(odd)) << odd;
    ASSERT_TRUE(device.release(odd)) << odd;
  }
  EXPECT_TRUE(hub_alive());
  EXPECT_EQ(local_state(kPk, "b").text("localOnline"), "True");
}

TEST_F(HubPresenceTest, CloudGoingAwayAndBackLogsDevicesWithBusNamesInAgain) {
  Peer device;
  ASSERT_TRUE(device.own("iot.device.id" + a_));
  ASSERT_TRUE(tester().add_match(
      "type='signal',interface='iot.bridge.mqtt',member='cloudConnectivityEvent'"));
  // The bus keeps messages in order, so a query sent after this signal was received reaches
  // devicehub behind it.
  auto connectivity = [this] {
    return tester().take(
        [](const Message& m) { return m.is_signal(kBridgeName, "cloudConnectivityEvent"); }, 5000);
  };

  ASSERT_EQ(bridge_connected(false), 0);
  ASSERT_TRUE(connectivity());
  EXPECT_EQ(local_state(kPk, "a").text("cloudOnline"), "False");
  // While the cloud is away a new connect is answered, and its log-in refused at once.
  Reply r = drv_->hub("connect", by_local_id(kPk, "c"));
  EXPECT_EQ(r.json().integer("code"), 0) << r.text;
  Message n = drv_->take_notify();
  ASSERT_TRUE(n);
  EXPECT_EQ(Json(first_string(n)).integer("code"), 100603);

  ASSERT_EQ(bridge_clear_calls(), 0);
  ASSERT_EQ(bridge_connected(true), 0);
  ASSERT_TRUE(connectivity());
  EXPECT_TRUE(tester().take_state("cloudOnline", a_));
  EXPECT_EQ(local_state(kPk, "a").text("cloudOnline"), "True");
  EXPECT_EQ(count_calls(std::string("login ") + kPk + " n-001"), 1u);
  // "c" was assigned n-003 but owns no bus name, so the return of the cloud does not log it in.
  EXPECT_EQ(count_calls(std::string("login ") + kPk + " n-003"), 0u);
}

TEST_F(HubPresenceTest, BridgeLeavingTheBusStopsCloudWorkUntilItIsBack) {
  Peer device;
  ASSERT_TRUE(device.own("iot.device.id" + a_));
  ASSERT_EQ(bus().stop(platform_["cloud-bridge"]), 0);
  platform_.erase("cloud-bridge");
  ASSERT_TRUE(bus().wait_name(kBridgeName, false, 5000));

  EXPECT_EQ(local_state(kPk, "a").text("cloudOnline"), "False");
  Reply r = drv_->hub("connect", by_local_id(kPk, "c"));
  EXPECT_EQ(r.json().integer("code"), 0) << r.text;
  Message n = drv_->take_notify();
  ASSERT_TRUE(n);
  EXPECT_EQ(Json(first_string(n)).integer("code"), 100603);
  EXPECT_TRUE(hub_alive());

  pid_t bridge = bus().start("cloud-bridge", kBridgeName);
  ASSERT_GT(bridge, 0);
  platform_["cloud-bridge"] = bridge;
  ASSERT_EQ(bridge_connected(true), 0);
  // a_ still owns its bus name, so it is logged in again without a new connect from the driver.
  EXPECT_TRUE(tester().take_state("cloudOnline", a_));
}

}  // namespace
}  // namespace devicehub_test
