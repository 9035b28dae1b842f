// The cloud telling the device manager that a device's session broke: "errorEvent" with the
// codes that mean "logged out" and "subChannelDown" make it log the device in again.
#include <gtest/gtest.h>

#include <algorithm>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

using corvex::test::first_int32;

class HubSessionErrorTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(seed_pool(kPk, {"n-001", "n-002"}));
    ASSERT_TRUE(start_hub());
    drv_ = driver("drvA");
    a_ = connect_online(*drv_, by_local_id(kPk, "a"));
    b_ = connect_online(*drv_, by_local_id(kPk, "b"));
    ASSERT_FALSE(a_.empty());
    ASSERT_FALSE(b_.empty());
    // Device a is on the bus under its own name, device b is not.
    device_a_ = std::make_unique<Peer>();
    ASSERT_TRUE(device_a_->own("iot.device.id" + a_));
    ASSERT_EQ(bridge_clear_calls(), 0);
  }

  int emit(const std::string& member, const std::string& args_json) {
    std::string err;
    return first_int32(corvex::test::call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl,
                                          "emitSignal", 5000, &err, member, args_json));
  }

  // The bridge's "errorEvent" argument: one JSON text, quoted as a JSON array element.
  static std::string error_event(int code, const std::string& name) {
    const std::string payload = R"({"params":{"code":)" + std::to_string(code) +
                                R"(,"data":{"productKey":")" + kPk + R"(","deviceName":")" + name +
                                R"("}}})";
    return "[" + devicehub_test::quoted(payload) + "]";
  }

  size_t logins_of(const std::string& name) {
    const auto calls = cloud_calls();
    const std::string prefix = std::string("login ") + kPk + " " + name;
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.compare(0, prefix.size(), prefix) == 0;
    });
  }

  std::unique_ptr<Peer> drv_;
  std::unique_ptr<Peer> device_a_;
  std::string a_, b_;
};

TEST_F(HubSessionErrorTest, LoggedOutCodesLogADeviceWithItsBusNameInAgain) {
  for (int code : {427, 520, 6401}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(bridge_clear_calls(), 0);
    ASSERT_EQ(emit("errorEvent", error_event(code, "n-001")), 0);
    EXPECT_TRUE(tester().take_state("cloudOnline", a_));
    EXPECT_EQ(logins_of("n-001"), 1u);
  }
}

TEST_F(HubSessionErrorTest, OtherCodesAndDevicesWithoutABusNameAreLeftAlone) {
  ASSERT_EQ(emit("errorEvent", error_event(500, "n-001")), 0);
  ASSERT_EQ(emit("errorEvent", error_event(427, "n-002")), 0);  // b owns no device name
  ASSERT_EQ(emit("errorEvent", R"(["not json"])"), 0);
  ASSERT_EQ(emit("errorEvent", R"(["{\"params\":{\"code\":427}}"])"), 0);
  // Cloud jobs run in order: once this log-in is through, none of the above queued one.
  ASSERT_EQ(emit("subChannelDown", "[" + devicehub_test::quoted(a_) + "]"), 0);
  EXPECT_TRUE(tester().take_state("cloudOnline", a_));
  EXPECT_EQ(logins_of("n-001"), 1u);
  EXPECT_EQ(logins_of("n-002"), 0u);
  EXPECT_TRUE(hub_alive());
}

TEST_F(HubSessionErrorTest, SubChannelDownLogsAKnownDeviceInAgain) {
  ASSERT_EQ(emit("subChannelDown", "[" + devicehub_test::quoted(b_) + "]"), 0);
  EXPECT_TRUE(tester().take_state("cloudOnline", b_));
  EXPECT_EQ(logins_of("n-002"), 1u);
}

}  // namespace
}  // namespace devicehub_test
