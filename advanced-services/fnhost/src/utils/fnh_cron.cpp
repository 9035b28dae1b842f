/*
 * Parses five-field cron text into a table of allowed values and, from a timer thread, starts the
 * functions whose expression allows the current tick. The thread waits on g_fnh.timer_wake until a
 * wall-clock boundary, scans the function table under its lock, then invokes the matches through
 * the engine or the task queue once the lock is released. The expression is parsed afresh for each
 * match, so a changed cron text counts from the next scan.
 */
#include "fnh_cron.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "fnh_b64.h"
#include "fnh_engine.h"
#include "fnh_invoke.h"
#include "fnh_state.h"
#include "slog_macros.h"

namespace {

// The bases are running sums of the field widths (0, 60, 84, 115, 127). is_cron_matched repeats
// them as literals, so a change must be made in both places.
struct Field {
  int base;  // flag index of value `lo`
  int lo, hi, n;
  bool top_is_itself;  // the top value names itself rather than 0 (day 31, December)
};

const Field kFields[5] = {
    {0, 0, 59, 60, false},   // minute
    {60, 0, 23, 24, false},  // hour
    {84, 1, 31, 31, true},   // day of month
    {115, 1, 12, 12, true},  // month
    {127, 0, 6, 7, false},   // day of week
};

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// The integer at the start of `s` as atoi reads it, kept within int range.
long number(const std::string& s) {
  long v = strtol(s.c_str(), nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return v;
}

// Wraps a value into its field: minute 60 and weekday 7 become 0, while day 31 stays 31 and day 32
// becomes 1.
long modulo(const Field& f, long v) { return f.top_is_itself && v == f.hi ? v : v % f.n; }

void allow(const Field& f, long v, uint8_t* flags) {
  // Without the lower bound, day 0 would land on index 84 - 1 = 83, which is the flag of hour 23.
  if (v >= f.lo && v <= f.hi) flags[f.base + (v - f.lo)] = 1;
}

// Allows start, start + step, ... up to `end`; a step below 1 makes the field allow nothing.
void allow_steps(const Field& f, long start, long end, long step, uint8_t* flags) {
  if (step < 1) return;
  if (end > f.hi) end = f.hi;
  if (start < f.lo) start += (f.lo - start + step - 1) / step * step;
  for (long v = start; v <= end; v += step) allow(f, v, flags);
}

// Replaces, repeatedly, the first name found (in table order, any case) by its number.
void replace_names(std::string& text, const char* const* names, int count, int first_value) {
  // Ends because each pass swaps a name for digits, which cannot form a new name: MON-FRI becomes
  // 1-FRI, then 1-5.
  for (bool again = true; again;) {
    again = false;
    for (int i = 0; i < count && !again; ++i) {
      size_t len = strlen(names[i]);
      for (size_t at = 0; at + len <= text.size(); ++at) {
        if (strncasecmp(text.c_str() + at, names[i], len) != 0) continue;
        text.replace(at, len, std::to_string(first_value + i));
        again = true;
        break;
      }
    }
  }
}

void fill_field(const Field& f, const std::string& text, uint8_t* flags) {
  // The order of the tests decides the form: comma, then dash, then slash. For minutes, 10-40/15
  // takes the dash branch and allows 10, 25 and 40, while 5/20 takes the slash branch and allows
  // 5, 25 and 45.
  if (text.find(',') != std::string::npos) {
    size_t from = 0;
    for (;;) {
      size_t comma = text.find(',', from);
      // For the last item, npos - from is a huge count, which substr cuts to the end of the text.
      allow(f, modulo(f, number(text.substr(from, comma - from))), flags);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  } else if (size_t dash = text.find('-'); dash != std::string::npos) {
    long start = modulo(f, number(text.substr(0, dash)));
    size_t slash = text.find('/', dash + 1);
    if (slash == std::string::npos) {
      allow_steps(f, start, modulo(f, number(text.substr(dash + 1))), 1, flags);
    } else {
      long end = modulo(f, number(text.substr(dash + 1, slash - dash - 1)));
      allow_steps(f, start, end, number(text.substr(slash + 1)), flags);
    }
  } else if (size_t slash = text.find('/'); slash != std::string::npos) {
    // A '*' before the step reads as 0, as any other text without a number does.
    long start = modulo(f, number(text.substr(0, slash)));
    allow_steps(f, start, f.hi, number(text.substr(slash + 1)), flags);
  } else if (text.find_first_of("*?") != std::string::npos) {
    allow_steps(f, f.lo, f.hi, 1, flags);
  } else {
    allow(f, modulo(f, number(text)), flags);
  }
}

}  // namespace

int quartz_to_struct(const char* expression, uint8_t flags[FNH_CRON_FLAGS]) {
  if (!flags) return -1;
  memset(flags, 0, FNH_CRON_FLAGS);
  if (!expression) return -1;
  std::string text;
  try {
    text.assign(expression, strnlen(expression, FNH_CRON_MAX));
  } catch (...) {
    SLOG_ERROR("malloc failed.\n");
    return -1;
  }
  char sep = text.find('\t') != std::string::npos ? '\t' : ' ';
  std::string fields[5];
  int count = 0;
  size_t from = 0;
  // Text after the fifth field is ignored. After a last field with no separator behind it, from is
  // one past the size, which ends the loop.
  while (count < 5 && from <= text.size()) {
    size_t end = text.find(sep, from);
    if (end == std::string::npos) end = text.size();
    if (end == from) break;  // an empty field ends the split
    fields[count++] = text.substr(from, end - from);
    from = end + 1;
  }
  // Months count from 1 and weekdays from 0, as their flags do.
  if (count > 3) replace_names(fields[3], kMonths, 12, 1);
  if (count > 4) replace_names(fields[4], kDays, 7, 0);
  for (int i = 0; i < count; ++i) fill_field(kFields[i], fields[i], flags);
  return 0;
}

int is_cron_matched(const struct tm* when, const char* expression) {
  struct tm now_tm;
  if (!when) {
    time_t now = time(nullptr);
    localtime_r(&now, &now_tm);
    when = &now_tm;
  }
  int year = when->tm_year + 1900, month = when->tm_mon + 1, day = when->tm_mday;
  int wday = when->tm_wday, hour = when->tm_hour, minute = when->tm_min, second = when->tm_sec;
  // Each value below becomes an array index, so it must be in range first.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || wday < 0 || wday > 6) {
    SLOG_ERROR("Date time illegal: %d-%d-%d [%d] %d:%d:%d\n", year, month, day, wday, hour, minute,
               second);
    return 0;
  }
  uint8_t flags[FNH_CRON_FLAGS];
  if (quartz_to_struct(expression, flags) != 0) return 0;
  // Both day fields must allow the date, so 0 9 13 * 5 matches only at 09:00 on a Friday the 13th.
  if (!flags[115 + month - 1] || !flags[84 + day - 1] || !flags[60 + hour] || !flags[minute] ||
      !flags[127 + wday])
    return 0;
  SLOG_DEBUG("now datetime: %d-%d-%d [%d] %d:%d:%d\n", year, month, day, wday, hour, minute,
             second);
  return 1;
}

std::string build_timer_body(const fc_record_t* fc) {
  if (!fc) return "";
  char text[256];
  snprintf(text, sizeof text,
           "{    \"type\":\"cron\",    \"payload\":{},    \"topic\":\"timer\",    "
           "\"provider\":{\"groupId\":%llu}    }",
           (unsigned long long)fc->group_id);
  SLOG_DEBUG("build timer task body: %s.\n", text);
  std::string body = fnh_b64_encode(text);
  if (body.empty()) SLOG_ERROR("b64_encode failed.\n");
  return body;
}

std::vector<fnh_cron_match> fnh_cron_scan(fnh_shm_t* shm, const struct tm* when) {
  std::vector<fnh_cron_match> matches;
  FnhSemMutex table_mu(&shm->table_lock);
  // The matches hold copies of the record's texts, so the caller can use them after the lock is
  // released on return.
  FnhSemLock lock(table_mu);
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    const fc_record_t* fc = &shm->fc_table[i];
    if (fc->deployed != 1 || strcmp(fc->trigger_type, "cron") != 0 || !fc->cron[0]) continue;
    if (!is_cron_matched(when, fc->cron)) continue;
    matches.push_back({i, fc->function_id, fc->function_name, fc->cron, build_timer_body(fc)});
  }
  return matches;
}

void* fnh_cron_timer(void*) {
  pthread_setname_np(pthread_self(), "fnh_cron_timer");
  const int tick = g_fnh.cron_tick_s > 0 ? g_fnh.cron_tick_s : FNH_CRON_DEFAULT_TICK_S;
  while (!g_fnh.exit_flag.load()) {
    // The next boundary of the wall clock: the pass matches that instant, not the moment the
    // thread happens to run, so a late wake neither skips nor repeats a minute.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Strictly later than now: with a tick of 60, both 120 and 125 give 180. With a tick of 10, an
    // expression that allows a minute matches at each of the six boundaries in it.
    time_t boundary = (now.tv_sec / tick + 1) * tick;
    struct timespec deadline = {boundary, 0};
    int rc;
    // The deadline is absolute, so waiting again after a signal does not move the boundary.
    while ((rc = sem_timedwait(&g_fnh.timer_wake, &deadline)) != 0 && errno == EINTR) {
    }
    if (g_fnh.exit_flag.load()) break;
    if (rc == 0) continue;  // a wake without the exit flag: wait for the boundary again
    struct tm when;
    localtime_r(&boundary, &when);
    for (const fnh_cron_match& m : fnh_cron_scan(g_fnh.region->shm, &when)) {
      SLOG_INFO("[FC: %s] Cron Timer:%s matched.\n", m.function_name.c_str(), m.cron.c_str());
      if (m.body.empty()) {
        SLOG_ERROR("[FC:%s]build_timer_body failed. Ignore this timer trigger.\n",
                   m.function_name.c_str());
        continue;
      }
      if (g_fnh.engine_mode)
        fnh_ea_invoke(m.index, m.body, 0);
      else if (fnh_add_task(m.index, m.body, nullptr, 0) < 0)
        SLOG_ERROR("[FC:%s]Add new timer task to task queue failed.", m.function_name.c_str());
    }
  }
  return nullptr;
}
