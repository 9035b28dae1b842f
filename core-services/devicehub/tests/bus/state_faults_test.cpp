// Faults once seen in the device manager: the watchdog signal's form, a log-in that outlives
// its "disconnect", devices left online in the cloud without a bridge, and a pool name lost by
// an allocation.
#include <gtest/gtest.h>

#include <algorithm>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

using corvex::test::first_string;

class HubFaultTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(seed_pool(kPk, {"n-001", "n-002", "n-003", "n-004"}));
  }
  // The cloud state of one device as the queries show it.
  std::string cloud_online(const std::string& local_id) {
    return local_state(kPk, local_id).text("cloudOnline");
  }
};

TEST_F(HubFaultTest, WatchdogIsFedFromTheRootPathByTheMainLoopAndTheWorker) {
  // Play the watchdog, so the signals themselves can be looked at.
  ASSERT_EQ(bus().stop(platform_["watchdog"]), 0);
  platform_.erase("watchdog");
  Peer dog;
  ASSERT_TRUE(dog.own("iot.gateway.watchdog"));
  ASSERT_TRUE(dog.add_match("type='signal',interface='iot.gateway.watchdog',member='feedDog'"));
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");
  ASSERT_FALSE(connect_online(*drv, by_local_id(kPk, "a")).empty());

  struct Want {
    std::string thread;
    int countdown;
  };
  for (const Want& w :
       {Want{"main_loop", 15}, Want{"thread_worker_0", 60}, Want{"thread_worker_0", -1}}) {
    Message m = dog.take(
        [&](const Message& s) {
          if (!s.is_signal("iot.gateway.watchdog", "feedDog")) return false;
          corvex::bus::Reader rd(s);
          std::string service, thread;
          int32_t countdown = 0;
          return rd.next_string(service) && rd.next_string(thread) && rd.next_int32(countdown) &&
                 service == kHubName && thread == w.thread && countdown == w.countdown;
        },
        10000);
    ASSERT_TRUE(m) << "no feedDog " << w.thread << " " << w.countdown;
    EXPECT_EQ(m.path(), "/") << w.thread;
    EXPECT_EQ(m.destination(), "iot.gateway.watchdog") << w.thread;
  }
}

TEST_F(HubFaultTest, DisconnectWithdrawsALogInStillQueuedOrRunning) {
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");
  // Slow log-ins: the first connect's runs while the second one's waits in the queue.
  ASSERT_EQ(bridge_delay("login", 1500), 0);
  std::vector<std::string> ids;
  for (const char* local : {"running", "queued"}) {
    Reply r = drv->hub("connect", by_local_id(kPk, local));
    ASSERT_EQ(r.json().integer("code"), 0) << r.text;
    ids.push_back(r.json().text("params.deviceCloudId"));
  }
  for (const std::string& id : ids)
    EXPECT_EQ(drv->hub("disconnect", cloud_id_arg(id)).json().integer("code"), 0);
  // Both log-ins end (in the cloud they succeed) ...
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(drv->take_notify()) << i;
  // ... and a later device's log-in, queued behind the withdrawals, fences them.
  ASSERT_EQ(bridge_delay("login", 0), 0);
  const std::string fence = connect_online(*drv, by_local_id(kPk, "fence"));
  ASSERT_FALSE(fence.empty());

  EXPECT_EQ(cloud_online("running"), "False");
  EXPECT_EQ(cloud_online("queued"), "False");
  for (const Message& m : tester().queued()) {
    if (state_of(m) != "cloudOnline") continue;
    EXPECT_NE(state_device_of(m), ids[0]);
    EXPECT_NE(state_device_of(m), ids[1]);
  }
  // The cloud, which took the log-ins, was told to log the devices out again.
  const auto calls = cloud_calls();
  for (const std::string& id : ids) {
    const std::string logout = "logout " + std::string(kPk) + " " + id.substr(12);
    EXPECT_NE(std::find(calls.begin(), calls.end(), logout), calls.end()) << logout;
  }
}

TEST_F(HubFaultTest, EveryDeviceIsOfflineInTheCloudOnceTheBridgeLeavesTheBus) {
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");
  // Devices of a driver own no "iot.device.id" name of their own.
  ASSERT_FALSE(connect_online(*drv, by_local_id(kPk, "a")).empty());
  ASSERT_FALSE(connect_online(*drv, by_local_id(kPk, "b")).empty());
  ASSERT_EQ(cloud_online("a"), "True");

  ASSERT_EQ(bus().stop(platform_["cloud-bridge"]), 0);
  platform_.erase("cloud-bridge");
  ASSERT_TRUE(bus().wait_name(kBridgeName, false, 5000));
  EXPECT_EQ(cloud_online("a"), "False");
  EXPECT_EQ(cloud_online("b"), "False");
  EXPECT_TRUE(hub_alive());
}

TEST_F(HubFaultTest, AllocatingAPooledNameThatIsAnotherDevicesLocalIdKeepsBoth) {
  // "n-001" is pooled, and also the local identifier of a device assigned "n-009".
  ASSERT_TRUE(seed_pool(kPk, {"n-001"}));
  ASSERT_TRUE(seed_assignments({{std::string(kPk) + "_n-001", cloud_id(kPk, "n-009")}}));
  ASSERT_TRUE(start_hub());

  Reply r = tester().hub(
      "allocateDeviceNameAndAuthorizeAsLocalId",
      std::string(R"({"params":{"productKey":")") + kPk + R"(","driverName":"drvA","count":1}})");
  EXPECT_EQ(canon(r.text), canon(R"({"code":0,"message":"success","params":["n-009"]})"));
  EXPECT_EQ(pool(kPk), std::vector<std::string>{"n-001"});
  EXPECT_EQ(
      assignments(),
      (std::map<std::string, std::string>{{std::string(kPk) + "_n-001", cloud_id(kPk, "n-009")}}));
  EXPECT_EQ(local_state(kPk, "n-001").text("deviceName"), "n-009");
}

}  // namespace
}  // namespace devicehub_test
