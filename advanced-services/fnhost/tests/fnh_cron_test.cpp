// Cron expressions against fixed local times, and the timer task body.
#include "utils/fnh_cron.h"

#include <gtest/gtest.h>
#include <string.h>

#include "fnh_b64.h"

namespace {

// A local calendar time with its weekday filled in.
struct tm at(int year, int month, int day, int hour, int minute) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  mktime(&t);
  return t;
}

struct Case {
  const char* expression;
  struct tm when;
  int expect;
};

}  // namespace

TEST(FnhCron, ExpressionsMatchExactlyTheTimesTheirFieldsAllow) {
  // 2026-12-14 is a Monday, 2026-12-19 a Saturday, 2026-12-20 a Sunday, 2026-02-01 and
  // 2026-03-01 are Sundays, 2026-12-31 a Thursday.
  const Case cases[] = {
      {"* * * * *", at(2026, 12, 14, 13, 37), 1},
      {"? ? ? ? ?", at(2026, 12, 14, 13, 37), 1},
      // Steps from '*' start at 0.
      {"*/15 * * * *", at(2026, 12, 14, 13, 0), 1},
      {"*/15 * * * *", at(2026, 12, 14, 13, 15), 1},
      {"*/15 * * * *", at(2026, 12, 14, 13, 45), 1},
      {"*/15 * * * *", at(2026, 12, 14, 13, 50), 0},
      {"0 0 */10 * *", at(2026, 12, 10, 0, 0), 1},
      {"0 0 */10 * *", at(2026, 12, 30, 0, 0), 1},
      {"0 0 */10 * *", at(2026, 12, 1, 0, 0), 0},
      // Ranges, with and without a step; a range running backwards allows nothing.
      {"0 8 * * mon-fri", at(2026, 12, 14, 8, 0), 1},
      {"0 8 * * mon-fri", at(2026, 12, 19, 8, 0), 0},
      {"0 8 * * mon-fri", at(2026, 12, 14, 8, 1), 0},
      {"10-30/10 * * * *", at(2026, 12, 14, 1, 20), 1},
      {"10-30/10 * * * *", at(2026, 12, 14, 1, 30), 1},
      {"10-30/10 * * * *", at(2026, 12, 14, 1, 15), 0},
      {"50-10 * * * *", at(2026, 12, 14, 1, 55), 0},
      {"50-10 * * * *", at(2026, 12, 14, 1, 5), 0},
      // Lists: each item is read as a plain number, so "1-3" in a list is 1.
      {"5,10 * * * *", at(2026, 12, 14, 1, 10), 1},
      {"5,10 * * * *", at(2026, 12, 14, 1, 7), 0},
      {"1-3,5 * * * *", at(2026, 12, 14, 1, 1), 1},
      {"1-3,5 * * * *", at(2026, 12, 14, 1, 5), 1},
      {"1-3,5 * * * *", at(2026, 12, 14, 1, 2), 0},
      // Day of month and day of week must both match.
      {"0 8 1 * sun", at(2026, 2, 1, 8, 0), 1},
      {"0 8 1 * sun", at(2026, 12, 1, 8, 0), 0},
      {"0 8 1 * sun", at(2026, 12, 20, 8, 0), 0},
      // The top day and month name themselves; other values wrap by their count.
      {"0 0 31 12 *", at(2026, 12, 31, 0, 0), 1},
      {"0 0 31 12 *", at(2026, 12, 30, 0, 0), 0},
      {"0 0 31 Dec *", at(2026, 12, 31, 0, 0), 1},
      {"0 0 * * 7", at(2026, 12, 20, 0, 0), 1},
      {"60 * * * *", at(2026, 12, 14, 1, 0), 1},
      // Names in any case, in lists and ranges.
      {"0 0 1 JAN,dec *", at(2026, 12, 1, 0, 0), 1},
      {"0 0 1 JAN,dec *", at(2026, 2, 1, 0, 0), 0},
      {"0 0 1 jan-Mar *", at(2026, 3, 1, 0, 0), 1},
      {"0 0 * * SAT,Sun", at(2026, 12, 20, 0, 0), 1},
      // Tabs separate the fields when the text holds one.
      {"30\t6\t*\t*\t*", at(2026, 12, 14, 6, 30), 1},
      // An empty field ends the parse: what follows allows nothing.
      {"0  8 * * *", at(2026, 12, 14, 8, 0), 0},
      {" * * * * *", at(2026, 12, 14, 8, 0), 0},
      {"* * * *", at(2026, 12, 14, 8, 0), 0},
      {"", at(2026, 12, 14, 8, 0), 0},
      // A step of 0 (or below) makes its field allow nothing, and never loops.
      {"*/0 * * * *", at(2026, 12, 14, 8, 0), 0},
      {"1-5/0 * * * *", at(2026, 12, 14, 8, 1), 0},
      {"0-59/-1 * * * *", at(2026, 12, 14, 8, 0), 0},
      // Numbers far out of range are ignored rather than walked.
      // A text before '-' without a number reads as 0, so "-5" is the range 0-5.
      {"-5 * * * *", at(2026, 12, 14, 8, 0), 1},
      {"-5 * * * *", at(2026, 12, 14, 8, 6), 0},
      {"0-59/2147483647 * * * *", at(2026, 12, 14, 8, 0), 1},
      {"99999999999 * * * *", at(2026, 12, 14, 8, 0), 0},
  };
  for (const Case& c : cases) {
    char when[32];
    strftime(when, sizeof when, "%F %a %R", &c.when);
    EXPECT_EQ(is_cron_matched(&c.when, c.expression), c.expect)
        << "\"" << c.expression << "\" at " << when;
  }
}

TEST(FnhCron, FlagsSitAtTheirFieldOffsets) {
  uint8_t flags[FNH_CRON_FLAGS];
  ASSERT_EQ(quartz_to_struct("59 23 31 12 6", flags), 0);
  int set = 0;
  for (uint8_t f : flags) set += f;
  EXPECT_EQ(set, 5);
  EXPECT_EQ(flags[59], 1);
  EXPECT_EQ(flags[60 + 23], 1);
  EXPECT_EQ(flags[84 + 31 - 1], 1);
  EXPECT_EQ(flags[115 + 12 - 1], 1);
  EXPECT_EQ(flags[127 + 6], 1);
  EXPECT_EQ(quartz_to_struct(nullptr, flags), -1);
}

TEST(FnhCron, ImpossibleTimesAndTheCurrentTime) {
  struct tm bad = at(2026, 12, 14, 8, 0);
  bad.tm_mon = 12;
  EXPECT_EQ(is_cron_matched(&bad, "* * * * *"), 0);
  bad = at(2026, 12, 14, 8, 0);
  bad.tm_wday = 7;
  EXPECT_EQ(is_cron_matched(&bad, "* * * * *"), 0);
  EXPECT_EQ(is_cron_matched(nullptr, "* * * * *"), 1);
}

TEST(FnhCron, TimerBodyCarriesTheGroupId) {
  fc_record_t fc;
  memset(&fc, 0, sizeof fc);
  fc.group_id = 18446744073709551615ull;
  std::string decoded;
  ASSERT_TRUE(fnh_b64_decode(build_timer_body(&fc), decoded));
  EXPECT_EQ(decoded,
            "{    \"type\":\"cron\",    \"payload\":{},    \"topic\":\"timer\",    "
            "\"provider\":{\"groupId\":18446744073709551615}    }");
}

TEST(FnhCron, ScanPicksDeployedCronFunctionsThatMatch) {
  static fnh_shm_t shm;
  memset(&shm, 0, sizeof shm);
  fnh_sem_init(&shm.table_lock, 1);
  struct Rec {
    int slot, deployed;
    const char *trigger, *cron;
  } recs[] = {
      {0, 1, "cron", "* * * * *"},    // matches
      {1, 0, "cron", "* * * * *"},    // not deployed
      {2, 1, "http", "* * * * *"},    // another trigger
      {3, 1, "cron", ""},             // no expression
      {5, 1, "cron", "0 0 1 1 *"},    // does not match
      {63, 1, "cron", "*/5 * * * *"}  // matches
  };
  for (const Rec& r : recs) {
    fc_record_t* fc = &shm.fc_table[r.slot];
    fc->deployed = r.deployed;
    snprintf(fc->trigger_type, sizeof fc->trigger_type, "%s", r.trigger);
    snprintf(fc->cron, sizeof fc->cron, "%s", r.cron);
    snprintf(fc->function_id, sizeof fc->function_id, "fn-%d", r.slot);
  }
  struct tm when = at(2026, 12, 14, 8, 10);
  std::vector<fnh_cron_match> m = fnh_cron_scan(&shm, &when);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].function_id, "fn-0");
  EXPECT_EQ(m[1].index, 63);
  EXPECT_FALSE(m[1].body.empty());
}
