// Cron triggers of the function host: the five-field expression parser and matcher, the body of
// a timer task, and the timer thread that invokes every function whose expression matches.
#ifndef FNHOST_UTILS_FNH_CRON_H
#define FNHOST_UTILS_FNH_CRON_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "fnh_layout.h"

// Flags of a parsed expression, 1 = allowed: minute 0-59 at [v], hour 0-23 at [60 + v], day of
// month 1-31 at [84 + v - 1], month 1-12 at [115 + v - 1], day of week 0-6 (0 = Sunday) at
// [127 + v].
#define FNH_CRON_FLAGS 134
#define FNH_CRON_MAX 256

// Seconds between timer passes: a pass runs at the start of each wall-clock minute.
#define FNH_CRON_DEFAULT_TICK_S 60
// Environment variable that shortens the tick (seconds, passes at multiples of it), for tests.
#define FNH_CRON_TICK_ENV "FNHOST_CRON_TICK_S"

// Parses `expression` into `flags` (all cleared first). Fields are split at tabs when the text
// holds one, else at spaces; an empty field ends the split and the fields after it allow
// nothing, as does a field whose step is not positive. Returns 0, or -1 for a NULL argument or
// a text that cannot be copied (flags then all clear).
int quartz_to_struct(const char* expression, uint8_t flags[FNH_CRON_FLAGS]);

// 1 when `when` (NULL: the current local time) is allowed by every field of `expression`, else
// 0; an impossible calendar time is logged and never matches.
int is_cron_matched(const struct tm* when, const char* expression);

// The base64 text of the timer task body of `fc` (its group id filled in), or "" on failure.
std::string build_timer_body(const fc_record_t* fc);

// A function whose cron trigger matched, as read from the table during a pass.
struct fnh_cron_match {
  int index;
  std::string function_id;
  std::string function_name;
  std::string cron;
  std::string body;  // build_timer_body of the record, "" when it failed
};

// One pass over `shm`'s function table at local time `when`: every deployed record with trigger
// type "cron", a cron text and a match. The table lock is held while the records are read.
std::vector<fnh_cron_match> fnh_cron_scan(fnh_shm_t* shm, const struct tm* when);

// The timer thread "fnh_cron_timer": one pass at each tick boundary of the wall clock until
// the exit flag is set (termination posts g_fnh.timer_wake). The tick comes from
// g_fnh.cron_tick_s.
void* fnh_cron_timer(void*);

#endif
