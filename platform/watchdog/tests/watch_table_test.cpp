/*
 * Checks the watch table's timing rules by feeding it made-up times, so no test has to wait. The
 * first test plays scenarios step by step, each step being either a feed or an expiry check. The
 * second follows a single thread through two feeds and an expiry and compares the whole status
 * text.
 */
#include "watch_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using watchdog::Watch;
using watchdog::WatchTable;

namespace {

// One step of a scenario: a feed of thread `thread` (count-down `countdown`), or, when
// `thread` is null, an expiry check that must report exactly `expired`.
struct Step {
  int64_t at_ms;
  const char* thread;
  int32_t countdown;
  // Compared in order, so several names expected at one step must be listed in the table's order,
  // by service and then thread.
  std::vector<std::string> expired;
};

}  // namespace

TEST(WatchTable, CountDownsRunOutOncePerMissedFeed) {
  struct Scenario {
    const char* what;
    std::vector<Step> steps;
  } scenarios[] = {
      {"a count-down runs out at its deadline, and is reported once",
       {{0, "a", 2, {}},
        {1999, nullptr, 0, {}},
        {2000, nullptr, 0, {"a"}},
        {9000, nullptr, 0, {}}}},
      {"a feed before the deadline starts the count-down again",
       {{0, "a", 2, {}}, {1500, "a", 2, {}}, {2000, nullptr, 0, {}}, {3500, nullptr, 0, {"a"}}}},
      {"-1 suspends the watch until the next feed",
       {{0, "a", 2, {}},
        {100, "a", -1, {}},
        {60000, nullptr, 0, {}},
        {60000, "a", 1, {}},
        {61000, nullptr, 0, {"a"}}}},
      {"threads run out independently",
       {{0, "a", 1, {}}, {0, "b", 3, {}}, {1000, nullptr, 0, {"a"}}, {3000, nullptr, 0, {"b"}}}},
      {"count-downs other than -1 and positive ones are ignored",
       {{0, "a", 0, {}}, {0, "b", -2, {}}, {100000, nullptr, 0, {}}}},
  };
  for (const Scenario& s : scenarios) {
    // A fresh table per scenario, because the scenarios reuse the thread name "a" and start again
    // at time 0.
    WatchTable t;
    for (const Step& step : s.steps) {
      if (step.thread) {
        // The wall time is offset by 1000 from the monotonic one, so a deadline computed from the
        // wrong clock would miss the expected times. The return value is not checked here; a
        // refused feed shows in the later check that reports nothing.
        t.feed("iot.test.svc", step.thread, step.countdown, step.at_ms,
               1000 + uint64_t(step.at_ms));
        continue;
      }
      std::vector<std::string> got;
      for (const Watch& w : t.expire(step.at_ms)) got.push_back(w.thread);
      EXPECT_EQ(got, step.expired) << s.what << " at " << step.at_ms;
    }
  }
}

TEST(WatchTable, StatusShowsFeedsAndExpiries) {
  WatchTable t;
  // The refused thread "x" must also be missing from the status text below.
  EXPECT_FALSE(t.feed("s", "x", 0, 0, 5));
  EXPECT_TRUE(t.feed("s", "a", 1, 0, 7));
  EXPECT_TRUE(t.feed("s", "a", 1, 10, 17));
  // The second feed replaces the first deadline of 1000: 10 + 1 * 1000 = 1010.
  EXPECT_EQ(t.next_deadline(), 1010);
  t.expire(1010);
  EXPECT_EQ(t.next_deadline(), -1);
  // The lastFeed of 17 is the wall time of the second feed. The comparison is exact, so it also
  // fixes the order of the keys.
  EXPECT_EQ(t.status_json(),
            R"({"expiredTotal":1,"threads":[{"service":"s","thread":"a","countdown":1,)"
            R"("lastFeed":17,"feeds":2,"expired":1,"armed":false}]})");
}
