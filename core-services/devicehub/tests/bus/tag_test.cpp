// Device tags: set, append, remove, the limits, look-up by tag, restarts, deployments, and the
// synchronisation with the cloud through libupsync and the cloud bridge.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

using corvex::test::call;
using corvex::test::first_string;

// Combined with kPk3 to form the gateway's identifier and its topics, so the gateway belongs to a
// different product than the devices dev-1 to dev-3.
constexpr char kGatewayDn[] = "gw-0001";

// Prepares the gateway's identity and four known devices but leaves start_hub() to each test, so
// that a test can restart the hub or stop a platform service at the moment it needs. The helpers
// build the JSON requests and return raw JSON text, which the tests compare literally.
class HubTagTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (HasFatalFailure()) return;
    // A silent cloud is waited for 3 s per message.
    setenv("CORVEX_UPSYNC_TIMEOUT_MS", "3000", 1);
    // The sync test depends on this identity: tags of this device go out as deviceinfo messages,
    // those of other devices as tag posts.
    ASSERT_TRUE(set_config("gw_system_productkey", kPk3));
    ASSERT_TRUE(set_config("gw_system_devicename", kGatewayDn));
    // Only devices with a seeded trinity can be given tags; an identifier outside these four is
    // answered with "does not exist".
    ASSERT_TRUE(seed_trinity({{d1_, "s1"}, {d2_, "s2"}, {d3_, "s3"}, {gw_, "sg"}}));
  }
  void TearDown() override {
    // The variable belongs to the test process, so it would stay set for later tests. TearDown
    // also runs after a failed SetUp, and unsetting a variable that was never set does no harm.
    unsetenv("CORVEX_UPSYNC_TIMEOUT_MS");
    HubTest::TearDown();
  }

  static std::string devices(std::initializer_list<std::string> ids) {
    std::string s = "[";
    // The comma depends on the text being longer than the opening bracket, so the first element
    // gets none and an empty list becomes "[]".
    for (const auto& id : ids) s += (s.size() > 1 ? "," : "") + quoted(id);
    return s + "]";
  }
  // Both devs and tags are pasted in as JSON text without quoting, which lets a test pass tags of
  // a wrong type or form.
  Json modify(const std::string& member, const std::string& devs, const std::string& tags) {
    return tester()
        .hub(member, "{\"params\":{\"devices\":" + devs + ",\"tags\":" + tags + "}}")
        .json();
  }
  // Returns the device's tag object as raw text. The expected strings list the keys in
  // alphabetical order, whatever order they were set in.
  std::string tags_of(const std::string& id) {
    return tester()
        .hub("getDeviceTags", "{\"params\":[" + quoted(id) + "]}")
        .json()
        .raw("params." + id);
  }
  std::string by_tag(const std::string& params) {
    return tester().hub("getDeviceByTag", "{\"params\":" + params + "}").json().raw("params");
  }
  // "syncTag": its code and text, or {-2, ""} when answered without arguments.
  std::pair<int, std::string> sync_reply(uint32_t serial, int timeout_ms = 30000) {
    // Matching on the reply serial keeps two syncs in flight apart, so the second one's answer can
    // be taken before the first one's. An error reply is not a method return and therefore ends as
    // {-1, "<no reply>"} after the timeout.
    Message m = tester().take(
        [serial](const Message& x) {
          return x.type() == DBUS_MESSAGE_TYPE_METHOD_RETURN && x.reply_serial() == serial;
        },
        timeout_ms);
    if (!m) return {-1, "<no reply>"};
    corvex::bus::Reader rd(m);
    int32_t code = 0;
    std::string text;
    // Has to come before the reads: without it an answer with no arguments would look like code 0
    // with an empty text, that is, like a success.
    if (rd.at_end()) return {-2, ""};
    rd.next_int32(code);
    rd.next_string(text);
    return {code, text};
  }
  // The default wait of 30 s leaves room for several messages that each run into the 3 s limit set
  // in SetUp.
  std::pair<int, std::string> sync() { return sync_reply(tester().send_hub("syncTag", nullptr)); }
  // Messages published on the bridge, as (topic, payload).
  std::vector<std::pair<std::string, std::string>> published() {
    // The bridge returns its recorded calls as one JSON array, and the loop keeps the "publish"
    // entries in recorded order. Calls from before the last clearing are included, so tests that
    // count messages call bridge_clear_calls() first.
    const std::string text = first_string(
        call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl, "getCalls", 5000, nullptr));
    std::vector<std::pair<std::string, std::string>> out;
    Json j(text);
    for (size_t i = 0; i < j.size(""); ++i) {
      const std::string p = std::to_string(i);
      if (j.text(p + ".member") == "publish")
        out.emplace_back(j.text(p + ".args.0"), j.text(p + ".args.1"));
    }
    return out;
  }
  // Shared by "setSyncCode", where value is the code the cloud answers for the method, and
  // "setSyncSilent", where 1 makes it not answer.
  int sync_control(const char* member, const std::string& method, int value) {
    return corvex::test::first_int32(call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl,
                                          member, 5000, nullptr, method, int32_t(value)));
  }

  const std::string d1_ = cloud_id(kPk, "dev-1");
  const std::string d2_ = cloud_id(kPk, "dev-2");
  const std::string d3_ = cloud_id(kPk, "dev-3");
  const std::string gw_ = cloud_id(kPk3, kGatewayDn);
  const std::string topic_prefix_ = "/sys/" + std::string(kPk3) + "/" + kGatewayDn;
};

TEST_F(HubTagTest, SetAppendRemoveAndFindByTagWithTheIndexFollowing) {
  ASSERT_TRUE(start_hub());
  EXPECT_EQ(
      modify("setDeviceTags", devices({d1_, d2_}), R"({"room":"r1","floor":"f1"})").integer("code"),
      0);
  EXPECT_EQ(
      modify("setDeviceTags", devices({d3_}), R"({"room":"r2","floor":"f1"})").integer("code"), 0);
  EXPECT_EQ(tags_of(d1_), R"({"floor":"f1","room":"r1"})");
  // No operation is given, so both tags must match: d3_ shares floor f1 but is in room r2 and
  // stays out.
  EXPECT_EQ(by_tag(R"({"tags":{"floor":"f1","room":"r1"}})"),
            "[" + quoted(d1_) + "," + quoted(d2_) + "]");
  // The operation is accepted in upper case too. No device has floor "none", so d3_ is found by
  // its room alone.
  EXPECT_EQ(by_tag(R"({"operation":"OR","tags":{"room":"r2","floor":"none"}})"),
            "[" + quoted(d3_) + "]");
  // An "and" over no tags selects nothing rather than every device.
  EXPECT_EQ(by_tag(R"({"operation":"and","tags":{}})"), "[]");

  // Appending overwrites a value: the device is found by the new value only.
  EXPECT_EQ(
      modify("appendDeviceTags", devices({d1_}), R"({"room":"r2","desk":"7"})").integer("code"), 0);
  EXPECT_EQ(tags_of(d1_), R"({"desk":"7","floor":"f1","room":"r2"})");
  // d1_ must have left the entry for r1 as well as joined the one for r2; an index that only added
  // would still list it here.
  EXPECT_EQ(by_tag(R"({"tags":{"room":"r1"}})"), "[" + quoted(d2_) + "]");
  EXPECT_EQ(by_tag(R"({"tags":{"room":"r2"}})"), "[" + quoted(d1_) + "," + quoted(d3_) + "]");

  // Removing by name (whatever the value given) hides the tag and drops it from the index.
  EXPECT_EQ(modify("removeDeviceTags", devices({d1_, d3_}), R"({"room":"other","desk":null})")
                .integer("code"),
            0);
  EXPECT_EQ(tags_of(d1_), R"({"floor":"f1"})");
  // d3_ never had a desk tag, and asking to remove it is no error.
  EXPECT_EQ(tags_of(d3_), R"({"floor":"f1"})");
  EXPECT_EQ(by_tag(R"({"tags":{"room":"r2"}})"), "[]");
  EXPECT_EQ(by_tag(R"({"operation":"or","tags":{"desk":"7"}})"), "[]");
  // Names are gathered over all devices: room is gone from d1_ and d3_ but d2_ still has it, while
  // desk has no holder left.
  EXPECT_EQ(canon(tester().hub_no_arg("getTags").text),
            R"({"code":0,"message":"Succeeded","params":{"tags":["floor","room"]}})");

  // Setting replaces the whole set; a null value counts as empty.
  EXPECT_EQ(
      modify("setDeviceTags", devices({d2_}), R"({"kind":"lamp","floor":null})").integer("code"),
      0);
  EXPECT_EQ(tags_of(d2_), R"({"kind":"lamp"})");
  // Replacing the set of d2_ took away the last room tag, and floor stays because of d1_ and d3_.
  EXPECT_EQ(canon(tester().hub_no_arg("getTags").text),
            R"({"code":0,"message":"Succeeded","params":{"tags":["floor","kind"]}})");
  Json many =
      tester().hub("getDeviceTags", "{\"params\":[" + quoted(d2_) + ",7,\"nobody\"]}").json();
  // The number in the list is skipped, while an unknown identifier is answered with an empty
  // object and does not fail the request.
  EXPECT_EQ(many.raw("params"), "{" + quoted(d2_) + R"(:{"kind":"lamp"},"nobody":{}})");

  // Kept across a restart, removed tags included until a sync reports them.
  ASSERT_EQ(stop_hub(), 0);
  ASSERT_TRUE(start_hub());
  EXPECT_EQ(tags_of(d1_), R"({"floor":"f1"})");
  EXPECT_EQ(tags_of(d2_), R"({"kind":"lamp"})");
  // The look-up by tag has to work after the restart without any tag being set again, so the index
  // must be rebuilt from what was stored.
  EXPECT_EQ(by_tag(R"({"tags":{"floor":"f1"}})"), "[" + quoted(d1_) + "," + quoted(d3_) + "]");
  // Reads the stored entry past the hub, because getDeviceTags hides removed tags. In the store a
  // removal is the name with an empty value, here desk and room.
  Message r = call(tester().conn(), "iot.dmp.configmanager", "/iot/dmp/configmanager",
                   "iot.dmp.configmanager", "get_config", 5000, nullptr, "__TAGS_" + d1_);
  corvex::bus::Reader rd(r);
  int32_t code = -1;
  std::string value;
  ASSERT_TRUE(rd.next_int32(code) && rd.next_string(value));
  EXPECT_EQ(canon(value), R"({"desk":"","floor":"f1","room":""})");
}

TEST_F(HubTagTest, LimitsAndUnknownDevicesFailPerDevice) {
  ASSERT_TRUE(start_hub());
  const std::string bad_format =
      "Format of key 'tags' in 'params' is not a acceptable json object.";
  const std::string n32(32, 'n'), v128(128, 'v');
  std::string v128_utf8;
  // The limit on values counts characters, so this 256-byte text passes while 129 single-byte
  // characters do not.
  for (int i = 0; i < 128; ++i) v128_utf8 += "\xc3\xa9";  // 128 characters, 256 bytes
  // Covers both sides of each limit: names of 32 and 33 characters, values of 128 and 129.
  // Hyphens, spaces and an empty name are refused, as are values that are not text.
  const struct {
    std::string tags;
    bool ok;
  } formats[] = {
      {"{\"" + n32 + "\":\"x\"}", true},
      {"{\"" + n32 + "n\":\"x\"}", false},
      {R"({"a-b":"x"})", false},
      {R"({"a b":"x"})", false},
      {R"({"":"x"})", false},
      {"{\"v\":\"" + v128 + "\"}", true},
      {"{\"v\":\"" + v128_utf8 + "\"}", true},
      {"{\"v\":\"" + v128 + "v\"}", false},
      {R"({"v":1})", false},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.tags.substr(0, 60));
    Json j = modify("setDeviceTags", devices({d1_}), f.tags);
    // A format error refuses the request as a whole, with the reason in the top-level message.
    // Limits that depend on the device are reported in failed_devices instead, as the cases below
    // show.
    EXPECT_EQ(j.integer("code"), f.ok ? 0 : 100001);
    if (!f.ok) {
      EXPECT_EQ(j.text("message"), bad_format);
    }
  }

  std::string eleven = "{";
  // Builds t0 to t10, one more than the ten tags a device may have.
  for (int i = 0; i < 11; ++i)
    eleven += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\":\"x\"";
  Json j = modify("setDeviceTags", devices({d1_, d2_}), eleven + "}");
  EXPECT_EQ(j.integer("code"), 100001);
  EXPECT_EQ(j.raw("params.failed_devices"), "[" + quoted(d1_) + "," + quoted(d2_) + "]");
  EXPECT_EQ(j.text("params.failed_message.0.message"),
            "Number of keys of tags should below or equal to 10");

  // Five tags, then six of which one is already there: ten. Six new ones: too many.
  ASSERT_EQ(modify("setDeviceTags", devices({d1_}), R"({"a":"1","b":"1","c":"1","d":"1","e":"1"})")
                .integer("code"),
            0);
  // The limit applies to the merged set: a to e are five, e is overwritten and f to j add five,
  // which makes exactly ten.
  EXPECT_EQ(modify("appendDeviceTags", devices({d1_}),
                   R"({"e":"2","f":"1","g":"1","h":"1","i":"1","j":"1"})")
                .integer("code"),
            0);
  ASSERT_EQ(modify("setDeviceTags", devices({d2_}), R"({"a":"1","b":"1","c":"1","d":"1","e":"1"})")
                .integer("code"),
            0);
  // Here all six names are new, and five plus six is eleven.
  j = modify("appendDeviceTags", devices({d2_}),
             R"({"f":"1","g":"1","h":"1","i":"1","j":"1","k":"1"})");
  EXPECT_EQ(j.text("params.failed_message.0.message"),
            "Can't append tags to device: maximum number of tags reached.");
  // A refused append adds nothing, not even the five tags that would still have fitted.
  EXPECT_EQ(Json(tags_of(d2_)).keys("").size(), 5u);

  // A device without a trinity and a malformed identifier fail; the others are done.
  j = modify("setDeviceTags", devices({d3_, cloud_id(kPk2, "ghost"), "bad-id"}), R"({"x":"1"})");
  // The overall code reports an error although d3_ was changed, so a caller has to read
  // failed_devices to know what was done. Failures are listed in the order of the request.
  EXPECT_EQ(
      canon(j.raw("")),
      canon(
          R"({"code":100001,"message":"Unable to append tags to some devices, examine devices in returned structure['params']['failed_devices'].","params":{"failed_devices":["Zz9Yy8Xx7Ww_ghost","bad-id"],"failed_message":[{"code":100001,"message":"Device Zz9Yy8Xx7Ww_ghost does not exist.","params":{"device":"Zz9Yy8Xx7Ww_ghost"}},{"code":100001,"message":"bad-id is not a valid Cloud ID.","params":{"device":"bad-id"}}]}})"));
  EXPECT_EQ(tags_of(d3_), R"({"x":"1"})");
}

TEST_F(HubTagTest, BadRequestsAreRefusedAndTheServiceKeepsServing) {
  ASSERT_TRUE(start_hub());
  const std::string mib(1 << 20, 'x');
  // Each row breaks one level of the request and expects the message of that level. The row with
  // two oversized texts shows the order of the checks: the tags are judged before the device
  // identifier, which is just as wrong.
  const struct {
    const char* member;
    std::string arg;  // "<none>": no argument
    std::string message;
  } cases[] = {
      {"getDeviceTags", "<none>", "Unable to get argument from DBus message"},
      {"getDeviceTags", "{", "Unable to parse incoming json parameter."},
      {"getDeviceTags", "[]", "Argument should be a JSon object."},
      {"getDeviceTags", "{}", "Json object should contain key 'params'."},
      {"getDeviceTags", R"({"params":{}})",
       "Json object should contain key 'params' and it should be array."},
      {"getDeviceTags", R"({"params":[]})", "Size of device array shouldn't be 0."},
      {"getDeviceByTag", R"({"params":[]})", "Key 'params' should be an object."},
      {"getDeviceByTag", R"({"params":{"operation":1,"tags":{}}})",
       "Format of key 'operation' in 'params' should be string."},
      {"getDeviceByTag", R"({"params":{"operation":"xor","tags":{}}})",
       "Supported 'operation' are 'and' and 'or'."},
      {"getDeviceByTag", R"({"params":{"tags":[]}})",
       "Key 'tags' in 'params' should be json object (a.k.a. dictionary)."},
      {"getDeviceByTag", R"({"params":{"tags":{"a":null}}})",
       "Format of key 'tags' in 'params' is not a acceptable json object."},
      {"setDeviceTags", R"({"params":"x"})", "Key 'params' should be an object."},
      {"setDeviceTags", R"({"params":{"tags":{}}})",
       "Key 'params' should contain key 'devices' and it should be array."},
      {"appendDeviceTags", R"({"params":{"devices":[],"tags":{}}})",
       "Device list shouldn't be empty."},
      {"removeDeviceTags", R"({"params":{"devices":["a"]}})",
       "Key 'params' should contain key 'tags' and it should be object."},
      {"setDeviceTags", R"({"params":{"devices":[1],"tags":{}}})",
       "Key 'params' should contain key 'devices' and it should be string."},
      {"setDeviceTags",
       "{\"params\":{\"devices\":[\"" + mib + "\"],\"tags\":{\"a\":\"" + mib + "\"}}}",
       "Format of key 'tags' in 'params' is not a acceptable json object."},
      {"removeDeviceTags", mib, "Unable to parse incoming json parameter."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + c.arg.substr(0, 60));
    // A missing argument and an empty text are different requests, so the marker selects the call
    // that sends no argument.
    Reply r = c.arg == "<none>" ? tester().hub_no_arg(c.member) : tester().hub(c.member, c.arg);
    EXPECT_EQ(canon(r.text),
              canon("{\"code\":100001,\"message\":" + quoted(c.message) + ",\"params\":{}}"));
  }
  // getTags takes no input and ignores what it is given. Together with the next call it shows that
  // the hub still serves after all the refusals.
  EXPECT_EQ(tester().hub("getTags", "anything").json().integer("code"), 0);
  EXPECT_EQ(modify("setDeviceTags", devices({d1_}), R"({"a":"1"})").integer("code"), 0);
}

TEST_F(HubTagTest, DeploymentsSetTagsAndABrokenStoredEntryLosesOnlyItsOwn) {
  ASSERT_TRUE(start_hub());
  const std::string pk = kPk;
  // The first device names room twice, and the later value r9 wins. Its entry with a numeric key
  // is skipped without failing the deployment. The second device has no tags member at all.
  const std::string value =
      R"([{"productKey":")" + pk +
      R"(","deviceName":"dev-1","deviceSecret":"s1","tags":[{"key":"room","value":"r1"},{"key":"room","value":"r9"},{"key":"floor","value":"f1"},{"key":1}]},)" +
      R"({"productKey":")" + pk + R"(","deviceName":"dev-2","deviceSecret":"s2"},)" +
      R"({"productKey":")" + pk +
      R"(","deviceName":"dev-3","deviceSecret":"s3","tags":[{"key":"kind","value":"lamp"}]}])";
  EXPECT_EQ(
      canon(tester().hub("deployConfig", R"({"key":"device_config","value":)" + value + "}").text),
      R"({"code":0,"message":"Succeeded","params":{}})");
  EXPECT_EQ(tags_of(d1_), R"({"floor":"f1","room":"r9"})");
  EXPECT_EQ(tags_of(d3_), R"({"kind":"lamp"})");
  EXPECT_EQ(by_tag(R"({"tags":{"kind":"lamp"}})"), "[" + quoted(d3_) + "]");

  // Eleven tags for one device stop the deployment with the set modifier's message.
  std::string eleven = "[";
  // Deployed tags are an array of key and value pairs, unlike the object that setDeviceTags takes,
  // so this builds the eleven in that form.
  for (int i = 0; i < 11; ++i)
    eleven +=
        std::string(i ? "," : "") + "{\"key\":\"t" + std::to_string(i) + "\",\"value\":\"x\"}";
  Json j = tester()
               .hub("deployConfig", R"({"key":"device_config","value":[{"productKey":")" + pk +
                                        R"(","deviceName":"dev-2","tags":)" + eleven + "]}]}")
               .json();
  EXPECT_EQ(j.integer("code"), 100001);
  // The inner code and message are embedded in the text, which also names the device that stopped
  // the deployment.
  EXPECT_EQ(j.text("message"),
            "Unable to set tags for device with ProductKey " + pk +
                " and DeviceName dev-2, error code is: 100001, error message is: Number of keys of "
                "tags should below or equal to 10");

  // Broken entries stored behind the service's back: only their own tags are lost.
  ASSERT_TRUE(set_config("__TAGS_" + d2_, R"({"ok":"1","bad-name":"x","num":2})"));
  // This entry belongs to a device outside the seeded ones and is no JSON at all; loading it must
  // not keep the hub from starting.
  ASSERT_TRUE(set_config("__TAGS_" + cloud_id(kPk2, "dev-x"), "not json"));
  // The entries were written past the running hub, so it has to start again to read them.
  ASSERT_EQ(stop_hub(), 0);
  ASSERT_TRUE(start_hub());
  EXPECT_EQ(tags_of(d1_), R"({"floor":"f1","room":"r9"})");
  // "bad-name" has a hyphen and "num" is not text, so both break the rules for tags; the valid tag
  // stored beside them survives.
  EXPECT_EQ(tags_of(d2_), R"({"ok":"1"})");
  EXPECT_EQ(tags_of(d3_), R"({"kind":"lamp"})");
}

TEST_F(HubTagTest, AFailedConfigurationWriteFailsTheDeviceAndKeepsItsTags) {
  ASSERT_TRUE(start_hub());
  ASSERT_EQ(modify("setDeviceTags", devices({d1_}), R"({"room":"r1"})").integer("code"), 0);
  // From here on the hub is up but its tags can no longer be stored.
  bus().stop(platform_["configmanager"]);
  platform_.erase("configmanager");
  Json j = modify("appendDeviceTags", devices({d1_}), R"({"room":"r2"})");
  EXPECT_EQ(j.integer("code"), 100001);
  // The device's own entry carries the reason, 100605, while the reply as a whole keeps the
  // general code 100001.
  EXPECT_EQ(j.integer("params.failed_message.0.code"), 100605);
  // Reading still works without the configuration service. Neither the tag set nor the index may
  // show r2, or the hub would hold a value that is lost at the next restart.
  EXPECT_EQ(tags_of(d1_), R"({"room":"r1"})");
  EXPECT_EQ(by_tag(R"({"tags":{"room":"r2"}})"), "[]");
  EXPECT_EQ(by_tag(R"({"tags":{"room":"r1"}})"), "[" + quoted(d1_) + "]");
}

TEST_F(HubTagTest, SyncReportsTagsAndRemovalsThroughTheBridge) {
  ASSERT_TRUE(start_hub());
  ASSERT_EQ(modify("setDeviceTags", devices({d1_}), R"({"room":"r1","desk":"7"})").integer("code"),
            0);
  ASSERT_EQ(
      modify("setDeviceTags", devices({gw_}), R"({"site":"north","old":"x"})").integer("code"), 0);
  // Gives both kinds of device one live and one removed tag, so the sync has to send a removal in
  // each of its two forms.
  ASSERT_EQ(
      modify("removeDeviceTags", devices({d1_, gw_}), R"({"desk":"","old":""})").integer("code"),
      0);
  ASSERT_EQ(bridge_clear_calls(), 0);
  EXPECT_EQ(sync(), std::make_pair(0, std::string("Successfully synchronized tags with cloud.")));

  auto msgs = published();
  // One update and one delete for the gateway, and one tag post for the other devices.
  ASSERT_EQ(msgs.size(), 3u);
  std::map<std::string, Json> by_topic;
  // Messages are looked up by topic because their order is not fixed by the test. A second message
  // on the same topic would be dropped by emplace, and the count of identifiers below would then
  // fall short of three.
  for (const auto& m : msgs) by_topic.emplace(m.first, Json(m.second));
  const Json& update = by_topic.at(topic_prefix_ + "/thing/deviceinfo/update");
  // The removed tag "old" must not be in the update; it appears only in the delete message, by
  // name and without a value.
  EXPECT_EQ(update.raw("params"), R"([{"attrKey":"site","attrValue":"north"}])");
  EXPECT_EQ(update.text("method"), "thing.deviceinfo.update");
  EXPECT_EQ(update.text("version"), "1.0");
  const Json& del = by_topic.at(topic_prefix_ + "/thing/deviceinfo/delete");
  EXPECT_EQ(del.raw("params"), R"([{"attrKey":"old"}])");
  const Json& post = by_topic.at(topic_prefix_ + "/thing/tag/post");
  EXPECT_EQ(post.text("method"), "thing.tag.post");
  // A single post carries both kinds of tag for d1_: status 1 marks the removed desk, status 0 the
  // live room.
  ASSERT_EQ(post.size("params"), 2u);
  EXPECT_EQ(post.text("params.0.tagName"), "desk");
  EXPECT_EQ(post.integer("params.0.status"), 1);
  EXPECT_EQ(post.text("params.1.tagName"), "room");
  EXPECT_EQ(post.text("params.1.tagValue"), "r1");
  EXPECT_EQ(post.integer("params.1.status"), 0);
  EXPECT_EQ(post.text("params.1.productKey"), kPk);
  EXPECT_EQ(post.text("params.1.deviceName"), "dev-1");
  EXPECT_NE(post.text("params.1.modifyTime"), "0");
  std::set<std::string> ids;
  for (const auto& m : by_topic) ids.insert(m.second.text("id"));
  // Each message needs an id of its own, since replies could not be told apart otherwise.
  EXPECT_EQ(ids.size(), 3u);

  // The removals the cloud has heard of are gone; the next sync sends no deletion.
  ASSERT_EQ(bridge_clear_calls(), 0);
  EXPECT_EQ(sync().first, 0);
  msgs = published();
  // The live tags are sent again on each sync, so the update and the post remain and only the
  // delete message is gone.
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.second.find("\"status\":1"), std::string::npos) << m.second;
    EXPECT_EQ(m.first.find("/delete"), std::string::npos) << m.first;
  }
}

TEST_F(HubTagTest, AFailingOrSilentCloudKeepsRemovalsAndTheServiceAnswering) {
  ASSERT_TRUE(start_hub());
  ASSERT_EQ(modify("setDeviceTags", devices({d1_}), R"({"room":"r1","desk":"7"})").integer("code"),
            0);
  ASSERT_EQ(modify("setDeviceTags", devices({gw_}), R"({"site":"north"})").integer("code"), 0);
  ASSERT_EQ(modify("removeDeviceTags", devices({d1_}), R"({"desk":""})").integer("code"), 0);

  // A refused tag post fails the whole sync even though the gateway's update succeeded.
  ASSERT_EQ(sync_control("setSyncCode", "thing.tag.post", 460), 0);
  // The removal of desk must outlive this failure: it may be dropped only once the cloud has
  // accepted it.
  EXPECT_EQ(sync(),
            std::make_pair(100604, std::string("Error occurred while updating device tags.")));
  // Lifts the refusal first, so that the next failure can come only from the silence.
  ASSERT_EQ(bridge_reset(), 0);
  ASSERT_EQ(sync_control("setSyncSilent", "thing.tag.post", 1), 0);

  // While the cloud is silent the service answers, and a second sync is turned away at once.
  const uint32_t first = tester().send_hub("syncTag", nullptr);
  ASSERT_NE(first, 0u);
  // Answered while the first sync is still waiting for the cloud, so that wait must not hold up
  // other requests.
  EXPECT_EQ(tags_of(d1_), R"({"room":"r1"})");
  // The code -2 stands for a reply without arguments, which is how a sync is turned away while
  // another one runs.
  EXPECT_EQ(sync(), std::make_pair(-2, std::string()));
  // The first sync ends by itself once the 3 s wait runs out, with the same code and text as a
  // refusal.
  EXPECT_EQ(sync_reply(first),
            std::make_pair(100604, std::string("Error occurred while updating device tags.")));

  // Back to a healthy cloud: the removal kept through both failures is reported now.
  ASSERT_EQ(bridge_reset(), 0);
  EXPECT_EQ(sync().first, 0);
  bool reported = false;
  for (const auto& m : published())
    if (m.second.find("\"tagName\":\"desk\",\"tagValue\":\"\",\"status\":1") != std::string::npos)
      reported = true;
  EXPECT_TRUE(reported);
  EXPECT_TRUE(hub_alive());
}

}  // namespace
}  // namespace devicehub_test
