/*
 * Checks the parts behind the bridge's answers directly, without a bus or a running program. Topic
 * filters are matched against a table of cases, and subscriptions are written by one object and
 * read back by a second through a shared state file. Device secrets must be random yet stable per
 * device, and the script's setters must refuse bad input.
 */
#include "cloud_script.h"

#include <gtest/gtest.h>

#include <set>

#include "device_secrets.h"
#include "subscriptions.h"
#include "temp_dir.h"

namespace corvex::bridge {

// "+" stands for exactly one level, which may be empty, so "a/+" matches "a/" but not "a/b/c". "#"
// also covers its parent level: "/sys/pk/#" matches "/sys/pk".
TEST(TopicFilter, MatchesLikeMqtt) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"/sys/pk/dn/job", "/sys/pk/dn/job", true},
      {"/sys/pk/dn/job", "/sys/pk/dn/jobs", false},
      {"/sys/pk/dn/job", "/sys/pk/dn", false},
      {"/sys/+/dn/job", "/sys/pk/dn/job", true},
      {"/sys/+/dn/job", "/sys/pk/other/job", false},
      {"/sys/pk/#", "/sys/pk/dn/job/reply", true},
      {"/sys/pk/#", "/sys/pk", true},
      {"/sys/pk/#", "/sys/other/dn", false},
      {"#", "anything/at/all", true},
      {"a/+", "a/", true},
      {"a/+", "a/b/c", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(topic_matches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
}

TEST(TopicFilter, SubscriptionsOutliveTheStandInWithAStateFile) {
  test::TempDir dir("subscriptions");
  const std::string state = dir.path() + "/subscriptions.json";
  {
    Subscriptions first(state);
    first.add("/sys/pk/dn/scheduler/sysReply", "iot.job.manager");
    first.add("/sys/pk/+/thing/#", "iot.dmp.voda");
  }
  // The first object is already destroyed, so what this one knows can only come from the file.
  Subscriptions second(state);
  EXPECT_TRUE(second.matched("/sys/pk/dn/scheduler/sysReply"));
  EXPECT_TRUE(second.matched("/sys/pk/other/thing/event"));
  EXPECT_FALSE(second.matched("/sys/pk/dn/other"));
  // Without a state file, nothing is carried over.
  EXPECT_FALSE(Subscriptions().matched("/sys/pk/dn/scheduler/sysReply"));
}

TEST(DeviceSecrets, AreRandomHexAndStablePerDevice) {
  DeviceSecrets secrets;
  std::string a, again, b;
  ASSERT_TRUE(secrets.issue("a1b2c3d4e5f", "dev-1", a));
  ASSERT_TRUE(secrets.issue("a1b2c3d4e5f", "dev-1", again));
  ASSERT_TRUE(secrets.issue("a1b2c3d4e5f", "dev-2", b));
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(secrets.find("a1b2c3d4e5f", "dev-1"), a);
  EXPECT_EQ(secrets.find("a1b2c3d4e5f", "dev-3"), "");
}

TEST(CloudScript, SettersRefuseUnknownMembersAndNegativeDelays) {
  CloudScript s;
  EXPECT_FALSE(s.set_result("nosuch", 0, 200, ""));
  EXPECT_FALSE(s.set_reply("nosuch", "{}"));
  EXPECT_FALSE(s.set_delay("login", -1));
  EXPECT_FALSE(s.set_no_reply("", true));
  // The refused delay must leave no trace in login's script.
  EXPECT_EQ(s.of("login").kind, MemberScript::Kind::kDefault);
}

}  // namespace corvex::bridge
