// Fuzz target: one cron expression through the parser and the matcher. Any text must parse in
// bounded time (steps, ranges and numbers of any size) and touch only the 134 flags.
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <string>

#include "utils/fnh_cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t flags[FNH_CRON_FLAGS];
  quartz_to_struct(text.c_str(), flags);
  for (uint8_t f : flags)
    if (f > 1) __builtin_trap();
  struct tm when = {};
  when.tm_year = 126;
  when.tm_mon = 11;
  when.tm_mday = 31;
  when.tm_hour = 23;
  when.tm_min = 59;
  when.tm_wday = 4;
  int m = is_cron_matched(&when, text.c_str());
  if (m != 0 && m != 1) __builtin_trap();
  return 0;
}
