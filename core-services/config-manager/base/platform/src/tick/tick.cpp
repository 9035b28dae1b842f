#include "tick.h"

#include <poll.h>
#include <sched.h>
#include <sys/times.h>
#include <unistd.h>

#include "corvex/thread_annotations.h"

namespace Maruvo::Iot::Platform {

uint64_t TickExtender::extend(uint32_t raw) {
  if (started && raw < last) ++wraps;
  started = true;
  last = raw;
  return (wraps << 32) | raw;
}

namespace {

// The process's one view of the wrapping tick counter, shared by every caller.
struct SharedTicks {
  corvex::Mutex mu;
  TickExtender ext GUARDED_BY(mu);
};

}  // namespace

uint64_t get_tick_count() {
  static SharedTicks shared;
  static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  struct tms t;
  // times() counts from an arbitrary point and is only read for its low 32 bits, the width
  // that wraps on the gateway's 32-bit targets.
  const uint32_t raw = static_cast<uint32_t>(times(&t));
  uint64_t ticks;
  {
    corvex::MutexLock<corvex::Mutex> lock(shared.mu);
    ticks = shared.ext.extend(raw);
  }
  return ticks * 1000 / static_cast<uint64_t>(hz);
}

void tick_sleep(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  const uint64_t end = get_tick_count() + ms;
  for (;;) {
    const uint64_t now = get_tick_count();
    if (now >= end) return;
    // The tick count moves in clock ticks (10 ms at 100 Hz); poll's own wait is finer, so
    // the loop ends on the tick count, not on poll's return.
    poll(nullptr, 0, static_cast<int>(end - now));
  }
}

}  // namespace Maruvo::Iot::Platform
