// The one table every benchmark prints its figures into (bench/run.sh prints its head). A row
// holds a name, a value, its unit and the ratio to the baseline measured in the same run,
// which is the figure to compare across machines.
#ifndef CORVEX_BENCH_TABLE_H
#define CORVEX_BENCH_TABLE_H

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace corvex::bench {

// Prints one row to `out` and flushes it; values under 100 keep three decimals, larger ones
// none.
inline void row(const std::string& name, double value, const std::string& unit,
                const std::string& ratio, FILE* out = stdout) {
  fprintf(out, "%-52s | %14.*f | %-10s | %s\n", name.c_str(), value < 100 ? 3 : 0, value,
          unit.c_str(), ratio.c_str());
  fflush(out);
}

// `a` / `b` with three decimals, followed by `note` when given; "-" when `b` is not positive.
inline std::string ratio(double a, double b, const std::string& note = std::string()) {
  if (b <= 0) return "-";
  char buf[32];
  snprintf(buf, sizeof buf, "%.3f", a / b);
  return note.empty() ? std::string(buf) : std::string(buf) + " " + note;
}

// Microseconds of the steady clock, for timing one operation.
inline double now_us() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The p-th fraction (0..1) of `v` by rank; 0 for an empty sample.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[size_t(p * double(v.size() - 1))];
}

}  // namespace corvex::bench

#endif
