// The scheduler link of one dispatcher, driven without a bus: answers of the cloud scheduler
// are matched against that dispatcher's own requests.
#include <gtest/gtest.h>

#include <string>

#include "relay.h"

namespace {

std::string registrationAnswer(int64_t id, int code, int64_t runner) {
  return R"({"attrs":[{"code":)" + std::to_string(code) + R"(,"data":)" + std::to_string(runner) +
         R"(,"message":"ok"}],"id":)" + std::to_string(id) + R"(,"reply":true})";
}

TEST(SchedulerLinkTest, AnAnswerSettlesOnlyTheRequestOfTheDispatcherThatMadeIt) {
  jobrelay::Relay asking, other;
  for (jobrelay::Relay* r : {&asking, &other}) r->context().setIdentity("a1B2c3D4e5F", "gw");
  const std::string topic = asking.context().topicPrefix() + "/scheduler/sysReply";
  const int64_t id = asking.scheduler().expectAnswer("registerRunner");

  other.scheduler().dispatchMasterResponse(topic, registrationAnswer(id, 200, 77));
  EXPECT_EQ(other.context().runnerId(), 0);
  EXPECT_EQ(asking.scheduler().pendingCloudRequests(), 1u);

  // A refused registration settles the request without giving a runner id.
  const int64_t refused = asking.scheduler().expectAnswer("registerRunner");
  asking.scheduler().dispatchMasterResponse(topic, registrationAnswer(refused, 500, 78));
  EXPECT_EQ(asking.context().runnerId(), 0);

  asking.scheduler().dispatchMasterResponse(topic, registrationAnswer(id, 200, 77));
  EXPECT_EQ(asking.context().runnerId(), 77);
  EXPECT_TRUE(asking.context().waitForRunner(0));
  EXPECT_EQ(asking.scheduler().pendingCloudRequests(), 0u);
}

}  // namespace
