/*
 * Tracks the count-down of each fed thread and works out which ones have run out. feed() arms or
 * suspends a watch, expire() disarms and returns the overdue ones, and next_deadline() tells the
 * caller when to call expire() again. A negative deadline_ms is the shared mark for a watch that
 * is not armed.
 */
#include "watch_table.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace watchdog {

bool WatchTable::feed(const std::string& service, const std::string& thread, int32_t countdown_s,
                      int64_t now_ms, uint64_t wall_ms) {
  // Checked before the lookup below, which would otherwise create an entry for a refused feed.
  if (countdown_s != -1 && countdown_s <= 0) return false;
  Watch& w = watches_[{service, thread}];
  w.service = service;
  w.thread = thread;
  w.countdown_s = countdown_s;
  w.last_feed_ms = wall_ms;
  // Widened before multiplying, as seconds times 1000 can exceed 32 bits. A feed at 1500 with 2 s
  // gives a deadline of 3500.
  w.deadline_ms = countdown_s == -1 ? -1 : now_ms + int64_t(countdown_s) * 1000;
  ++w.feeds;
  return true;
}

std::vector<Watch> WatchTable::expire(int64_t now_ms) {
  std::vector<Watch> out;
  for (auto& kv : watches_) {
    Watch& w = kv.second;
    // A deadline equal to now_ms counts as run out.
    if (w.deadline_ms < 0 || w.deadline_ms > now_ms) continue;
    // Disarming here is what limits the report to one per missed feed; only another feed arms the
    // watch again. The copy in `out` is taken after these updates.
    w.deadline_ms = -1;
    ++w.expiries;
    ++expired_total_;
    out.push_back(w);
  }
  return out;
}

int64_t WatchTable::next_deadline() const {
  int64_t next = -1;
  for (const auto& kv : watches_) {
    const int64_t d = kv.second.deadline_ms;
    // While `next` is negative no armed watch has been found yet, so the first one is taken as it
    // is.
    if (d >= 0 && (next < 0 || d < next)) next = d;
  }
  return next;
}

std::string WatchTable::status_json() const {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("expiredTotal");
  w.Uint64(expired_total_);
  w.Key("threads");
  w.StartArray();
  for (const auto& kv : watches_) {
    const Watch& x = kv.second;
    w.StartObject();
    w.Key("service");
    w.String(x.service.c_str(), rapidjson::SizeType(x.service.size()));
    w.Key("thread");
    w.String(x.thread.c_str(), rapidjson::SizeType(x.thread.size()));
    w.Key("countdown");
    w.Int(x.countdown_s);
    w.Key("lastFeed");
    w.Uint64(x.last_feed_ms);
    w.Key("feeds");
    w.Uint(x.feeds);
    w.Key("expired");
    w.Uint(x.expiries);
    w.Key("armed");
    w.Bool(x.deadline_ms >= 0);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace watchdog
