#include "watchdog_service.h"

#include <time.h>

#include <algorithm>

#include "slog.h"

#define WD_LOG(level, ...) \
  log_print(level, "color", "tag", __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace watchdog {

using corvex::bus::Connection;
using corvex::bus::Message;

namespace {

const char kName[] = "iot.gateway.watchdog";
const char kPath[] = "/iot/gateway/watchdog";
// Count-downs are whole seconds, so every deadline set by a feed lies at least this far
// after the feed. Running the timer at least this often therefore never misses a deadline
// set after its last run, without the loop having to be told about each feed.
const int kMaxTimerMs = 1000;

int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t wall_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

}  // namespace

void WatchdogService::on_feed(const Message& m) {
  corvex::bus::Reader r(m);
  std::string service, thread;
  int32_t countdown = 0;
  if (!r.next_string(service) || !r.next_string(thread) || !r.next_int32(countdown)) {
    WD_LOG(2, "feedDog from %s with arguments %s ignored", m.sender().c_str(),
           m.signature().c_str());
    return;
  }
  if (!table_.feed(service, thread, countdown, mono_ms(), wall_ms())) {
    WD_LOG(2, "feedDog from %s thread %s with count-down %d ignored", service.c_str(),
           thread.c_str(), countdown);
  }
}

int WatchdogService::on_timer() {
  const int64_t now = mono_ms();
  for (const Watch& w : table_.expire(now)) {
    WD_LOG(2, "thread %s of %s was not fed within its count-down of %d s", w.thread.c_str(),
           w.service.c_str(), w.countdown_s);
    Message sig = Message::signal(kPath, kName, "countdownExpired");
    if (sig && sig.append(w.service, w.thread, w.countdown_s)) conn_.send(sig);
  }
  const int64_t next = table_.next_deadline();
  if (next < 0) return kMaxTimerMs;
  return int(std::min<int64_t>(std::max<int64_t>(next - now, 0), kMaxTimerMs));
}

void WatchdogService::on_message(const Message& m) {
  if (m.is_signal(kName, "feedDog")) return on_feed(m);
  if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
  if (router_.dispatch(conn_, m)) return;
  const std::string text = "no method " + m.member();
  conn_.send(Message::error_to(m, DBUS_ERROR_UNKNOWN_METHOD, text.c_str()));
}

int WatchdogService::run() {
  corvex::bus::Error err;
  conn_ = Connection::open(err);
  if (!conn_) {
    WD_LOG(3, "cannot join the bus: %s", err.message());
    return 1;
  }
  // Feeds addressed to the watchdog arrive anyway; the rule also takes broadcast ones.
  if (!conn_.add_match("type='signal',interface='iot.gateway.watchdog',member='feedDog'", err) ||
      conn_.request_name(kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, err) !=
          DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    WD_LOG(3, "cannot own %s: %s", kName, err.is_set() ? err.message() : "owned elsewhere");
    return 1;
  }
  router_.add(kName, "getStatus", [this](Connection& c, const Message& call) {
    Message r = Message::reply_to(call);
    if (r.append(table_.status_json())) c.send(r);
  });
  corvex::bus::stop_loop_on_signals(loop_);
  WD_LOG(1, "watchdog serving %s", kName);
  int rc = loop_.run(
      conn_, [this](const Message& m) { on_message(m); }, [this] { return on_timer(); },
      kMaxTimerMs);
  WD_LOG(1, "watchdog stopped");
  return rc == 0 ? 0 : 1;
}

}  // namespace watchdog
