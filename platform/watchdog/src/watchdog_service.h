// The watchdog "iot.gateway.watchdog" (path "/iot/gateway/watchdog", same interface).
//
// Receives the "feedDog" signal (service `s`, thread `s`, count-down `i` seconds). When a
// thread's count-down runs out before its next feed it logs a warning and emits the signal
// "countdownExpired" (service `s`, thread `s`, count-down `i`). The method "getStatus"
// answers one text: the JSON of WatchTable::status_json, what it has seen so far.
#ifndef WATCHDOG_WATCHDOG_SERVICE_H
#define WATCHDOG_WATCHDOG_SERVICE_H

#include "corvex/bus.h"
#include "corvex/service.h"
#include "watch_table.h"

namespace watchdog {

class WatchdogService {
 public:
  // Joins the bus, claims the name and serves until SIGINT or SIGTERM. Returns the exit status.
  int run();

 private:
  void on_feed(const corvex::bus::Message& m);
  int on_timer();

  corvex::bus::Service bus_;
  corvex::bus::Router router_;
  WatchTable table_;
};

}  // namespace watchdog

#endif
