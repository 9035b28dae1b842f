// The watchdog's record of fed threads. Each (service, thread) pair has a count-down in
// seconds from its last feed; when it runs out before the next feed, the thread has expired
// (once per missed feed). A count-down of -1 suspends the thread's watch until its next feed
// with a positive count-down. Times are passed in, so the table itself never reads a clock.
#ifndef WATCHDOG_WATCH_TABLE_H
#define WATCHDOG_WATCH_TABLE_H

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace watchdog {

struct Watch {
  std::string service;
  std::string thread;
  int32_t countdown_s = 0;
  uint64_t last_feed_ms = 0;  // wall clock, milliseconds since the epoch
  int64_t deadline_ms = -1;   // monotonic; -1 while suspended or after expiring
  uint32_t feeds = 0;
  uint32_t expiries = 0;
};

class WatchTable {
 public:
  // Records a feed at monotonic time `now_ms` (wall time `wall_ms`). Returns false, and
  // records nothing, for a count-down that is neither -1 nor positive.
  bool feed(const std::string& service, const std::string& thread, int32_t countdown_s,
            int64_t now_ms, uint64_t wall_ms);
  // The watches whose count-down ran out by `now_ms`; each is reported once per missed feed.
  std::vector<Watch> expire(int64_t now_ms);
  // Monotonic time of the next deadline, -1 when none is armed.
  int64_t next_deadline() const;
  uint64_t expired_total() const { return expired_total_; }
  // {"expiredTotal": n, "threads": [{"service", "thread", "countdown", "lastFeed", "feeds",
  //  "expired", "armed"}]}
  std::string status_json() const;

 private:
  std::map<std::pair<std::string, std::string>, Watch> watches_;
  uint64_t expired_total_ = 0;
};

}  // namespace watchdog

#endif
