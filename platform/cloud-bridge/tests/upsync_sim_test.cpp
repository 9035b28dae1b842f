/*
 * Checks how UpsyncSim turns a request topic and payload into a reply topic and payload. The first
 * test runs a table of good and bad requests through one simulator and parses what comes back. The
 * second scripts reply codes and silence for single methods, then checks that a reset undoes both.
 */
#include "upsync_sim.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace corvex::bridge {

TEST(UpsyncSim, AnswersSynchronisationTopicsWithTheMessageId) {
  const struct {
    const char* topic;
    const char* payload;
    const char* method;  // nullptr: no answer
  } cases[] = {
      {"/sys/a1B2c3D4e5F/gw-1/thing/tag/post", R"({"id":"7","params":[]})", "thing.tag.post"},
      {"/sys/a1B2c3D4e5F/gw-1/thing/deviceinfo/update", R"({"id":8})",
       "thing.deviceinfo.update"},
      {"/sys/a1B2c3D4e5F/gw-1/thing/deviceinfo/delete", R"({"id":"9"})",
       "thing.deviceinfo.delete"},
      {"/sys/a1B2c3D4e5F/thing/tag/post", R"({"id":"1"})", nullptr},
      {"/sys/a/b/c/thing/tag/post", R"({"id":"1"})", nullptr},
      {"/sys/a1B2c3D4e5F/gw-1/thing/tag/post_reply", R"({"id":"1"})", nullptr},
      {"/sys/a1B2c3D4e5F/gw-1/thing/event/post", R"({"id":"1"})", nullptr},
      {"/sys/a1B2c3D4e5F/gw-1/thing/tag/post", R"({"params":[]})", nullptr},
      {"/sys/a1B2c3D4e5F/gw-1/thing/tag/post", "not json", nullptr},
      {"/sys/a1B2c3D4e5F/gw-1/thing/tag/post", R"([{"id":"1"}])", nullptr},
  };
  UpsyncSim sim;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
    std::string topic, payload;
    // The simulator must return true exactly for the rows that name a method. A mismatch ends the
    // whole test, so later rows are not run.
    ASSERT_EQ(sim.answer(c.topic, c.payload, topic, payload), c.method != nullptr);
    if (!c.method) continue;
    EXPECT_EQ(topic, std::string(c.topic) + "_reply");
    rapidjson::Document in, out;
    in.Parse(c.payload);
    out.Parse(payload.c_str());
    ASSERT_TRUE(out.IsObject()) << payload;
    // Ids are compared as JSON values, type included: "7" has to come back as a string and 8 as a
    // number.
    EXPECT_TRUE(out["id"] == in["id"]) << payload;
    EXPECT_EQ(out["code"].GetInt(), 200);
    EXPECT_STREQ(out["method"].GetString(), c.method);
  }
}

TEST(UpsyncSim, ScriptsCodesAndSilencePerMethodUntilReset) {
  UpsyncSim sim;
  const std::string post = "/sys/a1B2c3D4e5F/gw-1/thing/tag/post";
  const std::string update = "/sys/a1B2c3D4e5F/gw-1/thing/deviceinfo/update";
  std::string topic, payload;
  EXPECT_FALSE(sim.set_code("thing.event.post", 500));
  EXPECT_FALSE(sim.set_silent("nosuch", true));

  ASSERT_TRUE(sim.set_code("thing.tag.post", 460));
  ASSERT_TRUE(sim.answer(post, R"({"id":"1"})", topic, payload));
  EXPECT_NE(payload.find("\"code\":460"), std::string::npos) << payload;
  // The 460 scripted for the other method must not show up here.
  ASSERT_TRUE(sim.answer(update, R"({"id":"1"})", topic, payload));
  EXPECT_NE(payload.find("\"code\":200"), std::string::npos) << payload;

  ASSERT_TRUE(sim.set_silent("", true));
  // Silence wins over the 460 still scripted for this method.
  EXPECT_FALSE(sim.answer(post, R"({"id":"1"})", topic, payload));
  EXPECT_FALSE(sim.answer(update, R"({"id":"1"})", topic, payload));

  // Both the silence and the 460 must go, since the next answer has to carry 200.
  sim.reset();
  ASSERT_TRUE(sim.answer(post, R"({"id":"1"})", topic, payload));
  EXPECT_NE(payload.find("\"code\":200"), std::string::npos) << payload;
}

}  // namespace corvex::bridge
