// The signal router stand-in "iot.dmp.subscribe": keeps the last signals per device and forwards
// each to the cloud bridge as a "publish" (see README.md for names, topics and members).
#ifndef SIGNAL_ROUTER_SIGNAL_ROUTER_H
#define SIGNAL_ROUTER_SIGNAL_ROUTER_H

#include <stdint.h>

#include <deque>
#include <map>
#include <string>

#include "corvex/bus.h"
#include "corvex/service.h"

namespace signal_router {

struct Entry {
  std::string member;
  std::string payload;
  std::string topic;
  std::string sender;
  uint64_t time_ms = 0;
};

// The last signals per key, bounded in both directions.
class SignalLog {
 public:
  static constexpr size_t kPerKey = 32;
  static constexpr size_t kKeys = 4096;
  void add(const std::string& key, Entry e);
  // JSON text of the answer to "getLastSignals" / "getKeys".
  std::string last_json(const std::string& key) const;
  std::string keys_json() const;

 private:
  std::map<std::string, std::deque<Entry>> by_key_;
  std::deque<std::string> order_;
};

// Key and topic of a signal; false for a signal the router does not take.
bool route_of(const corvex::bus::Message& sig, std::string& key, std::string& topic);

class SignalRouter {
 public:
  // Joins the bus as "iot.dmp.subscribe" and serves until SIGINT or SIGTERM. Exit status.
  int run();

 private:
  bool on_signal(const corvex::bus::Message& m);
  corvex::bus::Service bus_;
  corvex::bus::Router router_;
  SignalLog log_;
};

}  // namespace signal_router

#endif
