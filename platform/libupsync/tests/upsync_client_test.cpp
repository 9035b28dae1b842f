// libupsync against the real cloud-bridge stand-in on a private bus.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>

#include <string>

#include "bus_fixture.h"
#include "upsync.h"

namespace {

using corvex::test::call;
using corvex::test::first_int32;

constexpr char kTopic[] = "/sys/a1B2c3D4e5F/gw-1/thing/tag/post";
constexpr char kReply[] = "/sys/a1B2c3D4e5F/gw-1/thing/tag/post_reply";

// Each test starts with the bridge running, the client initialised and one topic subscribed with
// QoS 0.
class UpsyncClientTest : public corvex::test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failure in the base SetUp has
    // to be looked for here.
    if (HasFatalFailure()) return;
    bridge_ = bus().start("cloud-bridge", "iot.bridge.mqtt");
    ASSERT_GT(bridge_, 0);
    // Lower than the 10000 ms that report() passes, so the smaller value, 500 ms, ends the wait
    // and a silent cloud costs little test time.
    setenv("CORVEX_UPSYNC_TIMEOUT_MS", "500", 1);
    cloud_sync_param_t p{"iot.test.sync", 0};
    ASSERT_EQ(cloud_sync_init(&p), 0);
    handle_ = cloud_sync_init_topic_sub(kTopic, kReply, 0, 0);
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(cloud_sync_init_finish(), 0);
  }
  void TearDown() override {
    // The client's state belongs to the process. Without this the next test's cloud_sync_init
    // would return 100000.
    cloud_sync_deinit();
    unsetenv("CORVEX_UPSYNC_TIMEOUT_MS");
    BusFixture::TearDown();
  }
  int control(const char* member, const std::string& method, int value) {
    return first_int32(call(conn(), "iot.bridge.mqtt", "/iot/bridge/mqtt",
                            "iot.bridge.mqtt.control", member, 5000, nullptr, method,
                            int32_t(value)));
  }
  // Reports a message with `id` and returns the code, with the answer's "code" in `cloud`.
  int report(const std::string& id, int* cloud) {
    char* reply = nullptr;
    const std::string msg = "{\"id\":\"" + id + "\",\"params\":[],\"method\":\"thing.tag.post\"}";
    const int rc = cloud_sync_msg_report(handle_, msg.c_str(), &reply, 10000);
    *cloud = -1;
    if (rc == 0) {
      rapidjson::Document d;
      d.Parse(reply);
      // Shows that the answer belongs to this very message and not to an earlier one.
      EXPECT_TRUE(d.IsObject() && d["id"] == id.c_str()) << reply;
      if (d.IsObject() && d.HasMember("code") && d["code"].IsInt()) *cloud = d["code"].GetInt();
      free(reply);
    } else {
      // A failed report must leave the caller's pointer as it was.
      EXPECT_EQ(reply, nullptr);
    }
    return rc;
  }

  pid_t bridge_ = -1;
  cloud_sync_handle_t handle_ = nullptr;
};

TEST_F(UpsyncClientTest, ReportsGetTheCloudsAnswerFailuresAndSilence) {
  int cloud = 0;
  EXPECT_EQ(report("1", &cloud), 0);
  EXPECT_EQ(cloud, 200);

  ASSERT_EQ(control("setSyncCode", "thing.tag.post", 460), 0);
  // The result code tells only whether an answer came. A refusal by the cloud, here 460, is still
  // a successful report with the code inside the answer.
  EXPECT_EQ(report("2", &cloud), 0);
  EXPECT_EQ(cloud, 460);

  // A silent cloud: the wait ends at the setting, and the late answer of that message is not
  // taken for the next one.
  ASSERT_EQ(control("setSyncCode", "", 200), 0);
  ASSERT_EQ(control("setSyncSilent", "thing.tag.post", 1), 0);
  EXPECT_EQ(report("3", &cloud), 100008);
  ASSERT_EQ(control("setSyncSilent", "", 0), 0);
  EXPECT_EQ(report("4", &cloud), 0);
  EXPECT_EQ(cloud, 200);
}

// The stop clears the subscribed flag through the owner change. Report 2 then fails, and the flag
// stays false, so report 3 subscribes at the new bridge before publishing, with the same handle.
TEST_F(UpsyncClientTest, ARestartedBridgeIsSubscribedAgain) {
  int cloud = 0;
  ASSERT_EQ(report("1", &cloud), 0);
  ASSERT_EQ(bus().stop(bridge_), 0);
  EXPECT_EQ(report("2", &cloud), 100008);  // No bridge at all.
  bridge_ = bus().start("cloud-bridge", "iot.bridge.mqtt");
  ASSERT_GT(bridge_, 0);
  EXPECT_EQ(report("3", &cloud), 0);
  EXPECT_EQ(cloud, 200);
}

// The reports here are refused by the argument and id checks, before anything is sent, so one look
// at reply after the last of them covers them all.
TEST_F(UpsyncClientTest, BadArgumentsAreRefused) {
  char* reply = nullptr;
  EXPECT_EQ(cloud_sync_msg_report(nullptr, "{\"id\":\"1\"}", &reply, 1000), 100001);
  EXPECT_EQ(cloud_sync_msg_report(handle_, nullptr, &reply, 1000), 100001);
  EXPECT_EQ(cloud_sync_msg_report(handle_, "{\"id\":\"1\"}", nullptr, 1000), 100001);
  EXPECT_EQ(cloud_sync_msg_report(handle_, "{\"params\":[]}", &reply, 1000), 100001);
  EXPECT_EQ(cloud_sync_msg_report(handle_, "not json", &reply, 1000), 100001);
  EXPECT_EQ(cloud_sync_msg_report(handle_, "{\"id\":\"1\"}", &reply, -1), 100001);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(cloud_sync_init_topic_sub(nullptr, kReply, 0, 0), nullptr);
  // The quote would end the quoted value inside the match rule that is built from the reply topic.
  EXPECT_EQ(cloud_sync_init_topic_sub(kTopic, "/sys/a'b/reply", 0, 0), nullptr);
  cloud_sync_param_t p{"iot.test.sync", 0};
  EXPECT_EQ(cloud_sync_init(&p), 100000);  // Already initialised.
  // Arguments are checked before the state, so a null parameter gives 100001 even though the
  // client is already initialised.
  EXPECT_EQ(cloud_sync_init(nullptr), 100001);
}

}  // namespace
