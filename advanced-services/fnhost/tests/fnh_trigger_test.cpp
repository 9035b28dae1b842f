// Functions fired by their cron trigger, on a private bus with the real host and runtime.
#include <gtest/gtest.h>

#include "fnh_b64.h"
#include "fnhost_fixture.h"

class FnhCronBusTest : public FnhostTest {
 protected:
  void SetUp() override {
    FnhostTest::SetUp();
    // A one-second tick stands in for the minute, so that "* * * * *" fires within seconds.
    stop_host();
    host_env_["FNHOST_CRON_TICK_S"] = "1";
    ASSERT_TRUE(start_host());
  }
};

TEST_F(FnhCronBusTest, AFunctionWithAMatchingTriggerIsInvokedWithTheTimerBody) {
  const std::string triggers =
      ",\"triggers\":[{\"type\":\"cron\",\"content\":{\"cron\":\"* * * * *\"}}]";
  ASSERT_EQ(deploy(function_item("cron-fn", "cron-fn", "python3", "index.handler", probe_dir(),
                                 "OnDemand", triggers)),
            0);
  PublishedEvent e;
  ASSERT_TRUE(peers_.wait_event(&e, 20000));
  EXPECT_EQ(e.path, "/timer");
  Json body = parse_json(e.payload);
  ASSERT_TRUE(body) << e.payload;
  EXPECT_EQ(json_string(body.get(), "type"), "cron");
  EXPECT_EQ(json_string(body.get(), "topic"), "timer");
  const cJSON* provider = cJSON_GetObjectItemCaseSensitive(body.get(), "provider");
  EXPECT_EQ(json_number(provider, "groupId"), 0);
}

TEST_F(FnhCronBusTest, AFunctionWhoseTriggerNeverMatchesIsNotInvoked) {
  // Two spaces end the parse: the expression allows nothing. A second function with a
  // matching trigger shows that passes do run meanwhile.
  ASSERT_EQ(deploy(function_item("never-fn", "never-fn", "python3", "index.handler", probe_dir(),
                                 "OnDemand",
                                 ",\"triggers\":[{\"type\":\"cron\",\"content\":{\"cron\":\"*  * "
                                 "* * *\"}}]") +
                   "," +
                   function_item("tick-fn", "tick-fn", "python3", "index.handler",
                                 code_dir("probe2", FNH_TEST_PROBE_DIR), "OnDemand",
                                 ",\"triggers\":[{\"type\":\"cron\",\"content\":{\"cron\":\"* * "
                                 "* * *\"}}]")),
            0);
  ASSERT_TRUE(peers_.wait_event(nullptr, 20000));
  ASSERT_TRUE(peers_.wait_event(nullptr, 20000));
  EXPECT_EQ(record("never-fn").process_running, 0);
  EXPECT_EQ(record("never-fn").task_queue.last_invoke_id, 0u);
}
