// The bridge playing the debug console: requests go out on the gateway's request topic wrapped
// as {"data": request}, replies published on the reply topic are kept and announced.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "bridge_control.h"
#include "bus_fixture.h"

namespace corvex::test {
namespace {

namespace bc = bridge;

// Starts a fresh bridge for each test, so replies kept by one test can't show up in another.
class DebugConsoleTest : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    ASSERT_GT(bus().start("cloud-bridge", bc::kBusName), 0);
  }
  // Goes through control_call because bridge_control.h has no function for this member. Returns
  // the bridge's code, or kBridgeUnreachable when the call fails.
  int32_t console_request(const std::string& pk, const std::string& dn, const std::string& req) {
    return bc::control_int(bc::control_call(conn(), "consoleRequest", pk, dn, req));
  }
};

TEST_F(DebugConsoleTest, RequestsGoOutOnTheGatewaysRequestTopic) {
  SignalWaiter cloud;
  // Added before the request, as a signal sent earlier would be lost.
  ASSERT_TRUE(
      cloud.add_match("type='signal',interface='iot.bridge.mqtt',member='subscribe_event'"));
  ASSERT_EQ(console_request("a1GateWay01", "gw-1", R"({"method":"getState"})"), 0);
  bus::Message s = cloud.wait_signal("iot.bridge.mqtt", "subscribe_event");
  ASSERT_TRUE(s);
  bus::Reader r(s);
  std::string topic, payload;
  ASSERT_TRUE(r.next_string(topic) && r.next_string(payload));
  EXPECT_EQ(topic, "/sys/a1GateWay01/gw-1/edge/driver/debug");
  // The request travels as a string inside "data", not as a nested object, hence the escaped
  // quotes.
  EXPECT_EQ(payload, R"({"data":"{\"method\":\"getState\"}"})");

  // Refused are text that is not JSON, an empty product key, and JSON that is an array instead of
  // an object. The explicit std::string gives all pairs the same type, which the braced list
  // needs.
  for (const auto& bad : {std::make_pair(std::string("pk"), std::string("not json")),
                          std::make_pair(std::string(""), std::string("{}")),
                          std::make_pair(std::string("pk"), std::string("[1]"))}) {
    EXPECT_EQ(console_request(bad.first, "gw-1", bad.second), 100001) << bad.second;
  }
}

TEST_F(DebugConsoleTest, RepliesAreKeptAndAnnounced) {
  SignalWaiter console;
  // Console replies are announced on the control interface, not on the cloud interface that
  // carries the requests.
  ASSERT_TRUE(
      console.add_match("type='signal',interface='iot.bridge.mqtt.control',member='consoleReply'"));
  std::string err;
  // An ordinary topic goes first. Had the bridge kept or announced it, the signal and the
  // one-element list checked below would not match.
  call(conn(), bc::kBusName, bc::kObjectPath, bc::kCloudInterface, "publish", 5000, &err,
       std::string("/sys/a/b/other/topic"), std::string("x"), int32_t(0));
  bus::Message r = call(conn(), bc::kBusName, bc::kObjectPath, bc::kCloudInterface, "publish", 5000,
                        &err, std::string("/sys/a/b/edge/driver/debug_reply"),
                        std::string("{\"data\":\"{}\"}"), int32_t(0));
  ASSERT_TRUE(r) << err;
  bus::Message s = console.wait_signal("iot.bridge.mqtt.control", "consoleReply");
  ASSERT_TRUE(s);
  bus::Reader rd(s);
  std::string topic, payload;
  ASSERT_TRUE(rd.next_string(topic) && rd.next_string(payload));
  EXPECT_EQ(topic, "/sys/a/b/edge/driver/debug_reply");
  EXPECT_EQ(payload, "{\"data\":\"{}\"}");
  // The payload is kept as text, so its quotes are escaped in the list.
  EXPECT_EQ(bc::control_string(bc::control_call(conn(), "getConsoleReplies")),
            R"([{"topic":"/sys/a/b/edge/driver/debug_reply","payload":"{\"data\":\"{}\"}"}])");

  // A publish the cloud refuses is not a reply the console sees.
  ASSERT_EQ(bc::setResult(conn(), "publish", 100000, 500, "down"), 0);
  call(conn(), bc::kBusName, bc::kObjectPath, bc::kCloudInterface, "publish", 5000, &err,
       std::string("/sys/a/b/edge/driver/debug_reply"), std::string("lost"), int32_t(0));
  // Searches for the refused payload only, because the reply accepted earlier is still in the
  // list.
  EXPECT_EQ(bc::control_string(bc::control_call(conn(), "getConsoleReplies")).find("lost"),
            std::string::npos);
}

}  // namespace
}  // namespace corvex::test
