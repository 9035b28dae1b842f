// Device queries: the selector grammar and every rule over devices in every state, the gateway
// kept out of selector results, and product profiles.
#include <gtest/gtest.h>

#include <set>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

using corvex::test::first_string;

// Sets up a hub with one device for each state a selector can ask about, so a wrong rule shows up
// as a wrong set of identifiers. Requests go out through tester(); drvA_ and drvB_ bring devices
// up and are kept as members so both drivers stay on the bus while the driverName rules are tried.
class HubQueryTest : public HubTest {
 protected:
  // Devices in every state (cloud identifier = product key "_" local identifier):
  //   gw-0001  the gateway itself: online locally and in the cloud, driver drvA
  //   dev-a    online locally and in the cloud, activated, driver drvA
  //   dev-b    (second product) a local device, online locally only, driver drvB
  //   dev-c    authorized, never connected, no driver
  //   dev-d    online locally, its log-in refused: activation failed, driver drvA
  //   dev-e    registered then unauthorized: no device name
  void SetUp() override {
    HubTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the
    // seeding would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(set_config("gw_system_productkey", kPk));
    ASSERT_TRUE(set_config("gw_system_devicename", "gw-0001"));
    // The pool holds a name equal to each local identifier used below. That is what lets ids()
    // build a cloud identifier from the local one, for example kPk + "_dev-a".
    ASSERT_TRUE(seed_pool(kPk, {"dev-a", "dev-c", "dev-d", "dev-e", "gw-0001"}));
    ASSERT_TRUE(seed_pool(kPk2, {"dev-b"}));
    ASSERT_TRUE(start_hub());
    drvA_ = driver("drvA");
    drvB_ = driver("drvB");
    ASSERT_FALSE(connect_online(*drvA_, by_local_id(kPk, "gw-0001")).empty());
    ASSERT_FALSE(connect_online(*drvA_, by_local_id(kPk, "dev-a")).empty());
    // With isLocal set, dev-b matches deviceState=online and deviceCloudState=offline at once, and
    // it counts as notActivated rather than activationFailed.
    Reply b = drvB_->hub("connect", "{\"productKey\":\"" + std::string(kPk2) +
                                        "\",\"deviceLocalId\":\"dev-b\",\"isLocal\":true}");
    ASSERT_EQ(b.json().integer("code"), 0) << b.text;
    ASSERT_EQ(tester()
                  .hub("authorizeDevice", pairs({{kPk, "dev-c"}, {kPk, "dev-e"}}))
                  .json()
                  .integer("code"),
              0);
    // Taking the authorization back leaves dev-e with a local key but no device name. This is the
    // record on which getLocalDeviceList and getDeviceList disagree.
    ASSERT_EQ(tester().hub("unauthorizeDevice", pairs({{kPk, "dev-e"}})).json().integer("code"), 0);
    // The refusal is switched on only now, because the log-ins of the gateway and dev-a above have
    // to succeed.
    ASSERT_EQ(bridge_result("login", 0, 6101, "refused"), 0);
    ASSERT_EQ(drvA_->hub("connect", by_local_id(kPk, "dev-d")).json().integer("code"), 0);
    // The connect call answers 0 even though the log-in is refused; the failure comes later, in
    // this notification. Waiting for it before bridge_reset() keeps the refusal in force until
    // dev-d's log-in has been decided.
    Message n = drvA_->take_notify();
    ASSERT_TRUE(n);
    ASSERT_NE(Json(first_string(n)).integer("code"), 0);
    ASSERT_EQ(bridge_reset(), 0);
  }

  // The identifiers a list method answers, with its code and message.
  struct Listed {
    int code;
    std::string message;
    // A set, since the order of the list is not something these tests rely on.
    std::set<std::string> ids;
    int devNum;
  };
  // Sends the selector as a text argument and unpacks the reply. An empty selector still travels
  // as an argument, which differs from hub_no_arg.
  Listed list(const std::string& member, const std::string& selector) {
    Json j = tester().hub(member, selector).json();
    Listed l{j.integer("code"), j.text("message"), {}, j.integer("params.devNum")};
    for (size_t i = 0; i < j.size("params.devList"); ++i)
      l.ids.insert(j.text("params.devList." + std::to_string(i)));
    // Checked here so that every query made through list() also proves that the reported count
    // agrees with the array.
    EXPECT_EQ(size_t(l.devNum), j.size("params.devList")) << member << " " << selector;
    return l;
  }
  std::set<std::string> ids(std::initializer_list<const char*> names) {
    std::set<std::string> s;
    for (const char* n : names)
      s.insert(std::string(std::string(n) == "dev-b" ? kPk2 : kPk) + "_" + n);
    return s;
  }

  std::unique_ptr<Peer> drvA_, drvB_;
};

TEST_F(HubQueryTest, SelectorsPickDevicesByEveryRuleAndNeverTheGateway) {
  const std::string pk = kPk, pk2 = kPk2;
  // Rule names and most values ignore case, but driver names do not: "drva" finds nothing. Several
  // rules must all hold: drvA gives dev-a and dev-d, cloud offline drops dev-a, so dev-d is left.
  // A value that matches no device is a success with an empty list. When no usable rule is left,
  // as with "{}", getDeviceList gives its named devices without the gateway, while
  // getLocalDeviceList gives nothing.
  const struct {
    std::string selector;
    std::set<std::string> cloud;  // getDeviceList
    std::set<std::string> local;  // getLocalDeviceList
  } cases[] = {
      {"deviceState=online", ids({"dev-a", "dev-b", "dev-d"}), ids({"dev-a", "dev-b", "dev-d"})},
      {"DEVICESTATE=OffLine", ids({"dev-c"}), ids({"dev-c", "dev-e"})},
      {"deviceCloudState=online", ids({"dev-a"}), ids({"dev-a"})},
      {"deviceCloudState=offline", ids({"dev-b", "dev-c", "dev-d"}),
       ids({"dev-b", "dev-c", "dev-d", "dev-e"})},
      {"productKey=" + pk2, ids({"dev-b"}), ids({"dev-b"})},
      {"productKey=" + pk, ids({"dev-a", "dev-c", "dev-d"}),
       ids({"dev-a", "dev-c", "dev-d", "dev-e"})},
      {"driverName=drvA", ids({"dev-a", "dev-d"}), ids({"dev-a", "dev-d"})},
      {"driverName=drva", {}, {}},
      {"driverName=drvA=x", {}, {}},
      {"activation=activated", ids({"dev-a"}), ids({"dev-a"})},
      {"activation=notActivated", ids({"dev-b", "dev-c"}), ids({"dev-b", "dev-c", "dev-e"})},
      {"Activation=ACTIVATIONFAILED", ids({"dev-d"}), ids({"dev-d"})},
      {"authorized=True", ids({"dev-a", "dev-b", "dev-c", "dev-d"}),
       ids({"dev-a", "dev-b", "dev-c", "dev-d"})},
      {"authorized=false", {}, ids({"dev-e"})},
      {"{\"productKey\":\"" + pk + "\",\"deviceState\":\"ONLINE\"}", ids({"dev-a", "dev-d"}),
       ids({"dev-a", "dev-d"})},
      {R"({"driverName":"drvA","deviceCloudState":"offline","activation":"activationFailed"})",
       ids({"dev-d"}), ids({"dev-d"})},
      // Members that are not strings are no rules.
      {R"({"deviceState":1,"authorized":true})", ids({"dev-a", "dev-b", "dev-c", "dev-d"}), {}},
      {"{}", ids({"dev-a", "dev-b", "dev-c", "dev-d"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    Listed cloud = list("getDeviceList", c.selector);
    EXPECT_EQ(cloud.code, 0);
    // With a selector the message of getDeviceList is empty; the "success" text appears only in
    // the answers without one, checked below.
    EXPECT_EQ(cloud.message, "");
    EXPECT_EQ(cloud.ids, c.cloud);
    Listed local = list("getLocalDeviceList", c.selector);
    EXPECT_EQ(local.code, 0);
    EXPECT_EQ(local.ids, c.local);
  }

  // Without a selector: every named record, the gateway included, and every local key.
  Listed all = list("getDeviceList", "");
  EXPECT_EQ(all.message, "success");
  // dev-e is absent because it has no device name, and the gateway appears because no selector was
  // given.
  std::set<std::string> named = ids({"dev-a", "dev-b", "dev-c", "dev-d", "gw-0001"});
  EXPECT_EQ(all.ids, named);
  Json none = tester().hub_no_arg("getLocalDeviceList").json();
  EXPECT_EQ(none.text("message"), "success");
  // Six local keys: dev-a to dev-e and gw-0001.
  EXPECT_EQ(none.integer("params.devNum"), 6);

  // A record added after a product query is found by the next one.
  ASSERT_TRUE(seed_pool(kPk2, {"dev-n"}));
  // The name has to be in the pool first, so that authorizing dev-n can give it a cloud identifier
  // equal to its local one.
  ASSERT_EQ(tester().hub("authorizeDevice", pairs({{kPk2, "dev-n"}})).json().integer("code"), 0);
  std::set<std::string> both = {pk2 + "_dev-b", pk2 + "_dev-n"};
  EXPECT_EQ(list("getLocalDeviceList", "productKey=" + pk2).ids, both);
  EXPECT_EQ(list("getDeviceList", "productKey=" + pk2).ids, both);
}

TEST_F(HubQueryTest, BadSelectorsAnswerTheRulesMessageAndAnEmptyList) {
  const std::string grammar = "invalid parameters, selector has grammar errors";
  // One table serves both methods, so the state messages name getDeviceList even when
  // getLocalDeviceList was asked. Rule names come back in lower case while values keep theirs:
  // "Colour=Red" is reported as colour and Red. In the last row the first two rules are valid, yet
  // the unknown third one fails the whole query.
  const struct {
    std::string selector;
    std::string message;
  } cases[] = {
      {"deviceState", grammar},
      {"[1,2]", grammar},
      {"deviceState=maybe", "getDeviceList argument deviceState should be 'online' or 'offline'."},
      {"deviceCloudState=",
       "getDeviceList argument deviceCloudState should be 'online' or 'offline'."},
      {"productKey=abc", "invalid parameters, format of productKey is illegal."},
      {"productKey=a1B2c3D4e5F_", "invalid parameters, format of productKey is illegal."},
      {"activation=yes",
       "filterDeviceTestRuleMatch argument 'activation' should be 'activated', 'notActivated' "
       "or 'activationFailed'."},
      {"authorized=1",
       "filterDeviceTestRuleMatch argument 'authorized' should be 'True' or 'False'."},
      {"Colour=Red",
       "filterDeviceTestRuleMatch got unsupported rule, selector: colour, selector value: Red."},
      {"=online",
       "filterDeviceTestRuleMatch got unsupported rule, selector: , selector value: online."},
      // The first bad rule decides, whatever the rules before it selected.
      {R"({"productKey":"Zz9Yy8Xx7Ww","deviceState":"online","Bogus":"1"})",
       "filterDeviceTestRuleMatch got unsupported rule, selector: bogus, selector value: 1."},
  };
  for (const char* member : {"getDeviceList", "getLocalDeviceList"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(member) + " " + c.selector);
      Json j = tester().hub(member, c.selector).json();
      EXPECT_EQ(j.integer("code"), 100001);
      EXPECT_EQ(j.text("message"), c.message);
      // Compared as raw text, because callers get the empty list in full even on an error.
      EXPECT_EQ(j.raw("params"), R"({"devNum":0,"devList":[]})");
    }
    // A selector that is not text.
    Message m = Message::method_call(kHubName, "/", kHubName, member);
    // An integer in place of the text fails before any rule is read, so params is an empty object
    // here and not the empty list of the cases above.
    ASSERT_TRUE(m.append_int32(7));
    Reply r = tester().take_reply(tester().send(m), 10000);
    EXPECT_EQ(canon(r.text),
              R"({"code":100001,"message":"Invalid parameter: selector should be string",)"
              R"("params":{}})");
  }
  // One MiB of text without "=" must be refused like any other bad selector, and the query after
  // it shows that the hub still answers correctly: dev-a, dev-b and dev-d are online.
  EXPECT_EQ(tester().hub("getDeviceList", std::string(1 << 20, 'x')).json().integer("code"),
            100001);
  EXPECT_EQ(list("getDeviceList", "deviceState=online").ids.size(), 3u);
}

TEST_F(HubQueryTest, ProfilesComeFromTheProductsThingModel) {
  ASSERT_TRUE(set_config(std::string("gw_TSL_") + kPk, R"({"properties":[{"identifier":"t"}]})"));
  // A stored model that does not parse still gives code 0, with an empty profile. Only a product
  // with no stored model at all, kPk3 below, is an error.
  ASSERT_TRUE(set_config(std::string("gw_TSL_") + kPk2, "not json"));
  EXPECT_EQ(
      canon(tester().hub("getDeviceProfile", cloud_id(kPk, "dev-a")).text),
      R"({"code":0,"message":"success.","params":{"profile":{"properties":[{"identifier":"t"}]}}})");
  EXPECT_EQ(canon(tester().hub("getDeviceProfile", cloud_id(kPk2, "dev-b")).text),
            R"({"code":0,"message":"success.","params":{"profile":{}}})");

  Json missing = tester().hub("getDeviceProfile", cloud_id(kPk3, "dev-x")).json();
  EXPECT_NE(missing.integer("code"), 0);
  EXPECT_EQ(missing.text("message"), "Unable to get TSL from ConfigManager");
  EXPECT_EQ(missing.raw("params"), R"({"profile":{}})");

  // A malformed product key, a JSON object in place of the plain identifier, and an oversized text
  // all end in the same answer.
  for (const std::string& bad : {std::string("abc_dev-a"), std::string("{\"deviceCloudId\":1}"),
                                 std::string(1 << 20, 'a')}) {
    EXPECT_EQ(canon(tester().hub("getDeviceProfile", bad).text),
              R"({"code":100001,"message":"Invalid parameter: cloud ID is illegal.","params":{}})");
  }
  EXPECT_EQ(tester().hub_no_arg("getDeviceProfile").json().integer("code"), 100001);
}

}  // namespace
}  // namespace devicehub_test
