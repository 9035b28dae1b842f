// Sends "notify_config" (key, value) to subscribers without blocking the service's loop:
// each call is a pending call whose answer is handled when the loop dispatches it. A
// subscriber that does not answer within the time-out is given up on, so a stuck subscriber
// costs one table entry for that long and never stalls the service.
//
// Answers: an `i` is the subscriber's code; a text is read as JSON and its integer "code"
// taken (the form drivers answer with); anything else is 100000; a bus error or no answer in
// time is 100008. Every outcome is passed to the outcome callback.
#ifndef CONFIGMANAGER_NOTIFIER_H
#define CONFIGMANAGER_NOTIFIER_H

#include <dbus/dbus.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>

#include "corvex/bus.h"

namespace configmanager {

struct NotifyOutcome {
  std::string subscriber;
  std::string key;
  int32_t code = 0;
};

class Notifier {
 public:
  using OutcomeFn = std::function<void(const NotifyOutcome&)>;

  Notifier(corvex::bus::Connection& conn, int timeout_ms, OutcomeFn on_outcome);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues the call; a call that cannot even be queued is reported at once.
  void notify(const std::string& subscriber, const std::string& key, const std::string& value);
  // Gives up on calls whose time is over; returns the milliseconds until the next one is
  // due, or -1 when none is outstanding.
  int expire();
  size_t outstanding() const { return pending_.size(); }

  // The subscriber's answer as a code (see above).
  static int32_t answer_code(const corvex::bus::Message& reply);

 private:
  struct Pending {
    std::string subscriber;
    std::string key;
    int64_t deadline_ms;
  };
  static void on_reply(DBusPendingCall* call, void* self);
  void finish(DBusPendingCall* call, int32_t code);

  corvex::bus::Connection& conn_;
  int timeout_ms_;
  OutcomeFn on_outcome_;
  std::map<DBusPendingCall*, Pending> pending_;
};

}  // namespace configmanager

#endif
