// Bad input to the driver, query, provisioning and tag members: each is answered with its own
// refusal or a clean 100001, and the service keeps serving.
#include <gtest/gtest.h>

#include <set>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

class HubBadInputTest : public HubTest {};

TEST_F(HubBadInputTest, EveryMemberRefusesBadInputAndTheServiceKeepsServing) {
  ASSERT_TRUE(seed_trinity({{cloud_id(kPk, "dev-1"), "s1"}}));
  ASSERT_TRUE(start_hub());
  ASSERT_EQ(
      tester()
          .hub("setDeviceTags", "{\"params\":{\"devices\":[" + quoted(cloud_id(kPk, "dev-1")) +
                                    "],\"tags\":{\"a\":\"1\"}}}")
          .json()
          .integer("code"),
      0);

  const std::string mib(1 << 20, 'x');
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"non-JSON", "{\"params\":[[\"a\","},
      {"empty text", ""},
      {"JSON array", "[1,2,3]"},
      {"JSON number", "42"},
      {"JSON null", "null"},
      {"empty object", "{}"},
      {"wrong member types",
       R"({"params":{"driverLocalId":1,"driverStartupTime":[],"devices":{},"tags":[],"operation":5},"key":7,"value":"x"})"},
      {"params of wrong elements",
       R"({"params":[1,[2,3],[null,"x"],{"a":1}],"key":"device_config","value":[1]})"},
      {"1 MiB of text", mib},
      {"1 MiB inside JSON", "{\"params\":{\"devices\":[\"" + mib + "\"],\"tags\":{\"" + mib +
                                "\":\"x\"},\"driverLocalId\":\"" + mib + "\"}}"},
  };
  // Members and the codes their refusals may carry (0 where any text is a valid request).
  const std::vector<std::pair<const char*, std::set<int>>> members = {
      {"registerDriver", {100001}},
      {"unregisterDriver", {0, 100001}},
      {"getDriverList", {0}},
      {"getDeviceList", {0, 100001}},
      {"getLocalDeviceList", {0, 100001}},
      {"getDeviceProfile", {100001}},
      {"importDeviceTrinity", {1, 100001}},
      {"deployConfig", {100001}},
      {"getTags", {0}},
      {"getDeviceTags", {0, 100001}},
      {"getDeviceByTag", {100001}},
      {"setDeviceTags", {100001}},
      {"appendDeviceTags", {100001}},
      {"removeDeviceTags", {100001}},
  };
  for (const auto& member : members) {
    for (size_t i = 0; i <= inputs.size(); ++i) {
      const bool no_arg = i == inputs.size();
      SCOPED_TRACE(std::string(member.first) + " with " +
                   (no_arg ? "no argument" : inputs[i].first));
      Reply r = no_arg ? tester().hub_no_arg(member.first, 20000)
                       : tester().hub(member.first, inputs[i].second, 20000);
      ASSERT_TRUE(r.returned) << r.error_name << " " << r.error_text;
      Json j = r.json();
      ASSERT_TRUE(j.ok()) << r.text.substr(0, 200);
      EXPECT_EQ(member.second.count(j.integer("code")), 1u) << r.text.substr(0, 200);
    }
  }
  // "syncTag" takes no argument; whatever it is given, it syncs (nothing to report here: no
  // gateway identity, so the cloud cannot be reached) and answers a code and a text.
  Message m = Message::method_call(kHubName, "/", kHubName, "syncTag");
  ASSERT_TRUE(m.append_string(mib));
  const uint32_t serial = tester().send(m);
  Message reply = tester().take(
      [serial](const Message& x) {
        return x.type() == DBUS_MESSAGE_TYPE_METHOD_RETURN && x.reply_serial() == serial;
      },
      30000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.signature(), "is");

  EXPECT_TRUE(hub_alive());
  EXPECT_EQ(tester()
                .hub("getDeviceTags", "{\"params\":[" + quoted(cloud_id(kPk, "dev-1")) + "]}")
                .json()
                .raw("params"),
            "{" + quoted(cloud_id(kPk, "dev-1")) + R"(:{"a":"1"}})");
}

}  // namespace
}  // namespace devicehub_test
