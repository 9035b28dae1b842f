// The cloud scheduler the bridge plays: answers per kind of request, jobs handed out until
// acknowledged, what is recorded.
#include "scheduler_sim.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <vector>

#include "temp_dir.h"

namespace corvex::bridge {
namespace {

// Text that does not parse gives a null document, so tests check the type before reading members
// where that can happen.
rapidjson::Document parse(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  return d;
}

// Each request goes to its own topic ending in the kind, but all answers share one reply topic.
// The answer repeats the request's id, for example 5 for registerRunner, and sets "reply" to true.
TEST(SchedulerSim, AnswersEachKindOnTheDevicesReplyTopic) {
  struct Case {
    const char* kind;
    const char* payload;
    int code;
    const char* data;  // Expected "data" as text ("" for the runner id check).
  } cases[] = {
      {"registerRunner", R"({"attrs":[{"address":"pk_dn"}],"id":5,"reply":false})", 200, "1001"},
      {"heartbeat", R"({"attrs":[1001,{}],"id":6,"reply":false})", 10200, "null"},
      {"syncStatusPassive", R"({"attrs":[1,3,"{}"],"id":7,"reply":false})", 200,
       "\"ACK_REQUEST_OK\""},
      {"syncStatusActive", R"({"attrs":[1001,"x",[]],"id":8,"reply":false})", 200,
       "\"ACK_REQUEST_OK\""},
  };
  // One scheduler serves all cases in turn. No job is queued, so the heartbeat gets 10200 with
  // null data.
  SchedulerSim sim;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    SchedulerSim::Answer a;
    ASSERT_TRUE(
        sim.on_publish(std::string("/sys/pk/dn/scheduler/publish/") + c.kind, c.payload, a, 0));
    EXPECT_EQ(a.topic, "/sys/pk/dn/scheduler/sysReply");
    rapidjson::Document d = parse(a.payload);
    ASSERT_TRUE(d.IsObject());
    EXPECT_TRUE(d["reply"].GetBool());
    EXPECT_EQ(d["id"].GetInt64(), parse(c.payload)["id"].GetInt64());
    EXPECT_EQ(d["attrs"][0]["code"].GetInt(), c.code);
    const rapidjson::Value& data = d["attrs"][0]["data"];
    // "data" may be null, a string or a number. Strings are put in quotes so that the text "1001"
    // can't pass for the number 1001.
    std::string text = data.IsNull()     ? "null"
                       : data.IsString() ? "\"" + std::string(data.GetString()) + "\""
                                         : std::to_string(data.GetInt64());
    EXPECT_EQ(text, c.data);
  }
}

TEST(SchedulerSim, HandsQueuedJobsOutOnceAndKeepsTheRunnerIdPerAddress) {
  SchedulerSim sim;
  // A job has to be a JSON object; an array is refused.
  EXPECT_FALSE(sim.queue_job("[1]"));
  EXPECT_TRUE(sim.queue_job(R"({"id":1,"ackCode":10201,"jobId":7})"));
  EXPECT_TRUE(sim.queue_job(R"({"id":2,"ackCode":10219,"jobId":8})"));
  SchedulerSim::Answer a;
  ASSERT_TRUE(sim.on_publish("/sys/pk/dn/scheduler/publish/heartbeat", R"({"id":1})", a, 0));
  rapidjson::Document d = parse(a.payload);
  ASSERT_TRUE(d["attrs"][0]["data"].IsArray());
  // One heartbeat collects the whole queue, in the order the jobs were added.
  EXPECT_EQ(d["attrs"][0]["data"].Size(), 2u);
  EXPECT_EQ(d["attrs"][0]["data"][1]["jobId"].GetInt(), 8);
  // The time is still 0, so no redelivery is due and the handed-out jobs must not appear again.
  ASSERT_TRUE(sim.on_publish("/sys/pk/dn/scheduler/publish/heartbeat", R"({"id":2})", a, 0));
  EXPECT_TRUE(parse(a.payload)["attrs"][0]["data"].IsNull());

  const char* reg = R"({"attrs":[{"address":"pk_dn"}],"id":3})";
  ASSERT_TRUE(sim.on_publish("/sys/pk/dn/scheduler/publish/registerRunner", reg, a, 0));
  // The same address registers twice and must keep 1001, since a new id would make one device look
  // like two runners.
  ASSERT_TRUE(sim.on_publish("/sys/pk/dn/scheduler/publish/registerRunner", reg, a, 0));
  EXPECT_EQ(parse(a.payload)["attrs"][0]["data"].GetInt64(), 1001);
}

TEST(SchedulerSim, HandsAJobOutAgainUntilItsAcknowledgementArrives) {
  SchedulerSim sim(/*redeliver_after_ms=*/1000);
  ASSERT_TRUE(sim.queue_job(R"({"id":11,"ackCode":10201,"jobId":10})"));
  ASSERT_TRUE(sim.queue_job(R"({"id":21,"ackCode":10201,"jobId":20})"));
  const std::string hb = "/sys/pk/dn/scheduler/publish/heartbeat";
  // The ack ids each heartbeat at `now` hands out.
  auto handed = [&](int64_t now) {
    SchedulerSim::Answer a;
    EXPECT_TRUE(sim.on_publish(hb, R"({"id":1})", a, now));
    std::vector<int64_t> ids;
    rapidjson::Document d = parse(a.payload);
    if (d["attrs"][0]["data"].IsArray())
      for (const auto& e : d["attrs"][0]["data"].GetArray()) ids.push_back(e["id"].GetInt64());
    return ids;
  };
  EXPECT_EQ(handed(0), (std::vector<int64_t>{11, 21}));
  // One millisecond short of the 1000 ms wait, so neither job is due yet.
  EXPECT_EQ(handed(999), std::vector<int64_t>{});
  SchedulerSim::Answer a;
  // The first entry of attrs is the id being acknowledged, here 21, so only job 11 remains
  // outstanding.
  ASSERT_TRUE(sim.on_publish("/sys/pk/dn/scheduler/publish/syncStatusPassive",
                             R"({"attrs":[21,3,"{}"],"id":2})", a, 999));
  EXPECT_EQ(handed(1000), std::vector<int64_t>{11});
  EXPECT_EQ(parse(sim.record_json())["outstanding"].GetInt(), 1);
  // Given up after the last delivery, and recorded as such.
  for (int i = 2; i < SchedulerSim::kMaxDeliveries; ++i)
    EXPECT_EQ(handed(1000 * i), std::vector<int64_t>{11});
  // Job 11 went out at 0, 1000 and so on up to 1000 * (kMaxDeliveries - 1), which makes
  // kMaxDeliveries times. With a limit of 5 that would be 0 to 4000, and the heartbeat at 5000
  // would give up.
  EXPECT_EQ(handed(1000 * SchedulerSim::kMaxDeliveries), std::vector<int64_t>{});
  rapidjson::Document r = parse(sim.record_json());
  EXPECT_EQ(r["outstanding"].GetInt(), 0);
  EXPECT_STREQ(r["records"][r["records"].Size() - 1]["kind"].GetString(), "undelivered");
}

TEST(SchedulerSim, QueuedAndOutstandingJobsOutliveTheStandIn) {
  test::TempDir dir("scheduler-sim");
  const std::string state = dir.path() + "/scheduler.json";
  const std::string hb = "/sys/pk/dn/scheduler/publish/heartbeat";
  SchedulerSim::Answer a;
  {
    SchedulerSim first(1000, state, 0);
    ASSERT_TRUE(first.queue_job(R"({"id":11,"ackCode":10201,"jobId":10})"));
    ASSERT_TRUE(first.on_publish(hb, R"({"id":1})", a, 0));  // 11 handed out
    // Queued after the heartbeat, so it is still waiting when the first scheduler ends, while 11
    // is already handed out.
    ASSERT_TRUE(first.queue_job(R"({"id":21,"ackCode":10201,"jobId":20})"));
  }
  // Takes over the state file at time 4000, as after a restart.
  SchedulerSim second(1000, state, 4000);
  rapidjson::Document r = parse(second.record_json());
  EXPECT_EQ(r["queued"].GetInt(), 1);
  EXPECT_EQ(r["outstanding"].GetInt(), 1);
  // The record too: what the gateway reported before the restart is still there.
  ASSERT_EQ(r["records"].Size(), 0u);  // heartbeats are counted, not recorded
  {
    SchedulerSim::Answer ack;
    // Uses a state file of its own, so the jobs held by second are not touched.
    SchedulerSim third(1000, dir.path() + "/other.json", 0);
    ASSERT_TRUE(third.on_publish("/sys/pk/dn/scheduler/publish/syncStatusPassive",
                                 R"({"attrs":[7,3,"{}"],"id":9})", ack, 0));
  }
  rapidjson::Document again =
      parse(SchedulerSim(1000, dir.path() + "/other.json", 0).record_json());
  ASSERT_EQ(again["records"].Size(), 1u);
  EXPECT_STREQ(again["records"][0]["kind"].GetString(), "syncStatusPassive");
  // The queued one at once; the outstanding one once its redelivery time has passed.
  ASSERT_TRUE(second.on_publish(hb, R"({"id":2})", a, 4500));
  rapidjson::Document d = parse(a.payload);
  // Only 21 comes at 4500. Job 11 was handed out at 0, but its wait starts again with the restart:
  // 4000 + 1000 = 5000.
  ASSERT_EQ(d["attrs"][0]["data"].Size(), 1u);
  EXPECT_EQ(d["attrs"][0]["data"][0]["id"].GetInt64(), 21);
  ASSERT_TRUE(second.on_publish(hb, R"({"id":3})", a, 5000));
  d = parse(a.payload);
  ASSERT_EQ(d["attrs"][0]["data"].Size(), 1u);
  // Job 11 is due exactly at 5000. Job 21 went out at 4500 and is not due before 5500, so it is
  // not repeated here.
  EXPECT_EQ(d["attrs"][0]["data"][0]["id"].GetInt64(), 11);
}

TEST(SchedulerSim, RecordsDeploymentRepliesAndIgnoresOtherTopics) {
  SchedulerSim sim;
  SchedulerSim::Answer a;
  // False means there is no answer to send, not that the message was ignored: this one appears in
  // the record below.
  EXPECT_FALSE(sim.on_publish("/sys/pk/dn/edge/deploy/post", R"({"details":[]})", a, 0));
  EXPECT_FALSE(sim.on_publish("/sys/pk/dn/other", "{}", a, 0));
  EXPECT_FALSE(sim.on_publish("/elsewhere", "{}", a, 0));
  // A request without an integer id is recorded but cannot be answered.
  EXPECT_FALSE(sim.on_publish("/sys/pk/dn/scheduler/publish/heartbeat", "not json", a, 0));
  rapidjson::Document r = parse(sim.record_json());
  ASSERT_TRUE(r.IsObject());
  // Just the deployment message. The two unrelated topics leave nothing, and the unreadable
  // heartbeat only raises the heartbeat count.
  ASSERT_EQ(r["records"].Size(), 1u);
  EXPECT_STREQ(r["records"][0]["kind"].GetString(), "deploy");
  // The payload is stored as parsed JSON, so its members can be read without parsing it again.
  EXPECT_TRUE(r["records"][0]["payload"]["details"].IsArray());
  EXPECT_EQ(r["heartbeats"].GetInt(), 1);
  sim.clear_record();
  EXPECT_EQ(parse(sim.record_json())["records"].Size(), 0u);
}

}  // namespace
}  // namespace corvex::bridge
