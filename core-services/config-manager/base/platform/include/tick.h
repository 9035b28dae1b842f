// Millisecond tick count and sleep of the service platform.
#ifndef MARUVO_PLATFORM_TICK_H
#define MARUVO_PLATFORM_TICK_H

#include <stdint.h>

namespace Maruvo::Iot::Platform {

// Milliseconds derived from the process clock ticks of times(), extended past the wrap of the
// 32-bit tick counter. Monotonic while the process runs.
uint64_t get_tick_count();
// Maps a sequence of raw 32-bit clock tick readings to a 64-bit count that keeps growing across
// the wrap. `state` holds the last reading and the number of wraps; exposed for tests.
struct TickExtender {
  uint32_t last = 0;
  uint64_t wraps = 0;
  bool started = false;
  uint64_t extend(uint32_t raw);
};
// 0 yields the processor; otherwise waits with poll() until `ms` milliseconds of tick count
// have passed, resuming after interruptions.
void tick_sleep(uint32_t ms);

}  // namespace Maruvo::Iot::Platform

#endif
