// Clock readings every program uses: monotonic milliseconds for time-outs and intervals
// (nanoseconds where a measurement needs them), wall-clock milliseconds since the Unix epoch
// for times that are stored or shown.
#ifndef CORVEX_CLOCK_H
#define CORVEX_CLOCK_H

#include <stdint.h>
#include <time.h>

namespace corvex {

inline int64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t mono_ms() { return mono_ns() / 1000000; }

inline uint64_t wall_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

}  // namespace corvex

#endif
