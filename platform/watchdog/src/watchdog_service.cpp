/*
 * Turns feedDog signals into entries of the watch table and raises a warning and a
 * countdownExpired signal when a thread misses its count-down. run() joins the bus, installs the
 * handlers and blocks in serve(), which drives the rest. on_feed() updates the table and sets the
 * loop's timer, and on_timer() collects the expired watches and returns the wait until the next
 * deadline. Both take their times from the same monotonic clock, which the table's deadlines
 * depend on.
 */
#include "watchdog_service.h"

#include <limits.h>
#include <time.h>

#include <algorithm>

#include "corvex/clock.h"
#include "slog_macros.h"

namespace watchdog {

using corvex::bus::Connection;
using corvex::bus::Message;

namespace {

const char kName[] = "iot.gateway.watchdog";
const char kPath[] = "/iot/gateway/watchdog";

// Milliseconds from `from` to `to`, in the range of a loop timer.
int timer_ms(int64_t from, int64_t to) {
  // A deadline already past gives 0. One beyond INT_MAX ms, about 24.8 days, is cut to that; the
  // timer then fires early, expire() finds nothing due and on_timer() asks for the remaining wait.
  return int(std::min<int64_t>(std::max<int64_t>(to - from, 0), INT_MAX));
}

}  // namespace

void WatchdogService::on_feed(const Message& m) {
  corvex::bus::Reader r(m);
  std::string service, thread;
  int32_t countdown = 0;
  if (!r.next_string(service) || !r.next_string(thread) || !r.next_int32(countdown)) {
    SLOG_WARN("feedDog from %s with arguments %s ignored", m.sender().c_str(),
              m.signature().c_str());
    return;
  }
  // Deadlines use the monotonic clock, so setting the system time neither expires nor prolongs a
  // watch. The wall time is only kept for the status text.
  const int64_t now = corvex::mono_ms();
  if (!table_.feed(service, thread, countdown, now, corvex::wall_ms())) {
    SLOG_WARN("feedDog from %s thread %s with count-down %d ignored", service.c_str(),
              thread.c_str(), countdown);
    return;
  }
  // Brings the loop's timer forward to the earliest deadline; on_timer asks for each later one.
  const int64_t deadline = table_.next_deadline();
  if (deadline >= 0) bus_.loop().run_timer_in(timer_ms(now, deadline));
}

int WatchdogService::on_timer() {
  const int64_t now = corvex::mono_ms();
  // expire() has already disarmed these watches, so the warning is logged once per missed feed
  // even if the signal below cannot be built or sent.
  for (const Watch& w : table_.expire(now)) {
    SLOG_WARN("thread %s of %s was not fed within its count-down of %d s", w.thread.c_str(),
              w.service.c_str(), w.countdown_s);
    Message sig = Message::signal(kPath, kName, "countdownExpired");
    if (sig && sig.append(w.service, w.thread, w.countdown_s)) bus_.connection().send(sig);
  }
  // After expire(now) the armed deadlines left are later than `now`, so the wait is at least 1 ms
  // and the timer does not spin.
  const int64_t next = table_.next_deadline();
  return next < 0 ? -1 : timer_ms(now, next);
}

int WatchdogService::run() {
  corvex::bus::Error err;
  corvex::bus::JoinOptions options;
  // Feeds addressed to the watchdog arrive anyway; the rule also takes broadcast ones.
  options.match_rules = {"type='signal',interface='iot.gateway.watchdog',member='feedDog'"};
  const int joined = bus_.join(kName, err, options);
  if (joined != corvex::bus::kServiceOk) {
    SLOG_ERROR("%s", corvex::bus::Service::join_failure(joined, kName, err).c_str());
    return 1;
  }
  router_.add(kName, "getStatus",
              [this](Connection& c, const Message& call) { c.reply(call, table_.status_json()); });
  corvex::bus::ServeHooks hooks;
  hooks.on_message = [this](const Message& m) {
    if (!m.is_signal(kName, "feedDog")) return false;
    on_feed(m);
    return true;
  };
  hooks.on_timer = [this] { return on_timer(); };
  SLOG_INFO("watchdog serving %s", kName);
  // Blocks until serving ends; the router and both hooks must be set up before this.
  const int rc = bus_.serve(router_, hooks);
  SLOG_INFO("watchdog stopped");
  return rc == corvex::bus::kServiceOk ? 0 : 1;
}

}  // namespace watchdog
