/*
 * Sends notify_config calls without waiting and reports one outcome for each that is answered,
 * expires or cannot be sent. notify() files a sent call in pending_ with its deadline. The reply
 * callback and expire() both end in finish(), which takes the call out of the map, so whichever
 * comes first settles it.
 */
#include "notifier.h"

#include <rapidjson/document.h>
#include <time.h>

#include "corvex/clock.h"
#include "corvex/codes.h"
#include "corvex/json_parse.h"
#include "slog_macros.h"

namespace configmanager {

namespace {

// For a reply that came but holds no readable code; kBusFailure covers error replies, expired
// calls and failed sends.
const int32_t kBadAnswer = corvex::kErrInternal;
const int32_t kBusFailure = corvex::kErrBusCall;

// Well-known names are called on their own object path and interface
// ("iot.driver.x" -> "/iot/driver/x", "iot.driver.x"); unique names, and names whose path
// would not be a valid object path ("-" is allowed in names only), on "/" without interface.
void address_of(const std::string& subscriber, std::string& path, std::string& iface) {
  // The fallback is set first, so every early return below leaves it in place.
  path = "/";
  iface.clear();
  if (subscriber.empty() || subscriber[0] == ':') return;
  const std::string own_path = corvex::bus::path_of(subscriber);
  if (!dbus_validate_path(own_path.c_str(), nullptr) ||
      !dbus_validate_interface(subscriber.c_str(), nullptr)) {
    return;
  }
  path = own_path;
  iface = subscriber;
}

}  // namespace

Notifier::Notifier(corvex::bus::Connection& conn, int timeout_ms, OutcomeFn on_outcome)
    : conn_(conn), timeout_ms_(timeout_ms), on_outcome_(std::move(on_outcome)) {}

// Cancelling keeps libdbus from calling on_reply with a destroyed notifier; the unref drops the
// reference that pending_ held.
Notifier::~Notifier() {
  for (auto& p : pending_) {
    dbus_pending_call_cancel(p.first);
    dbus_pending_call_unref(p.first);
  }
}

// Takes a plain int32 or a JSON object in a string. {"code":0} gives 0, while {"code":"0"} or a
// number too large for an int gives kBadAnswer.
int32_t Notifier::answer_code(const corvex::bus::Message& reply) {
  if (reply.type() == DBUS_MESSAGE_TYPE_ERROR) return kBusFailure;
  corvex::bus::Reader r(reply);
  if (r.current_type() == DBUS_TYPE_INT32) {
    int32_t code = kBadAnswer;
    r.next_int32(code);
    return code;
  }
  std::string text;
  if (r.current_type() != DBUS_TYPE_STRING || !r.next_string(text)) return kBadAnswer;
  rapidjson::Document doc;
  if (!corvex::json::parse(doc, text) || !doc.IsObject()) return kBadAnswer;
  auto it = doc.FindMember("code");
  if (it == doc.MemberEnd() || !it->value.IsInt()) return kBadAnswer;
  return it->value.GetInt();
}

void Notifier::notify(const std::string& subscriber, const std::string& key,
                      const std::string& value) {
  std::string path, iface;
  address_of(subscriber, path, iface);
  corvex::bus::Message m = corvex::bus::Message::method_call(
      subscriber.c_str(), path.c_str(), iface.empty() ? nullptr : iface.c_str(), "notify_config");
  DBusPendingCall* call = nullptr;
  // libdbus's own time-out needs a main loop to fire; this service's loop expires the calls
  // itself (expire()), so libdbus is told to wait forever.
  if (!m || !m.append(key, value) ||
      !dbus_connection_send_with_reply(conn_.get(), m.get(), &call, DBUS_TIMEOUT_INFINITE) ||
      !call) {
    SLOG_ERROR("cannot send notify_config of %s to %s", key.c_str(), subscriber.c_str());
    on_outcome_({subscriber, key, kBusFailure});
    return;
  }
  // Filed before the callback is set, because on_reply ignores calls that are not in the map.
  pending_[call] = Pending{subscriber, key, corvex::mono_ms() + timeout_ms_};
  if (!dbus_pending_call_set_notify(call, &Notifier::on_reply, this, nullptr)) {
    finish(call, kBusFailure);
    return;
  }
  // The answer may have arrived before the notification function was set.
  if (dbus_pending_call_get_completed(call)) on_reply(call, this);
}

void Notifier::on_reply(DBusPendingCall* call, void* self) {
  auto* n = static_cast<Notifier*>(self);
  // A call may reach this point twice, from libdbus and from the check in notify(); the second
  // time it is already gone.
  if (!n->pending_.count(call)) return;
  corvex::bus::Message reply = corvex::bus::Message::adopt(dbus_pending_call_steal_reply(call));
  n->finish(call, reply ? answer_code(reply) : kBusFailure);
}

void Notifier::finish(DBusPendingCall* call, int32_t code) {
  auto it = pending_.find(call);
  if (it == pending_.end()) return;
  // Copied out before the erase destroys the entry. The callback runs last, when the map no longer
  // holds the call.
  NotifyOutcome outcome{it->second.subscriber, it->second.key, code};
  pending_.erase(it);
  dbus_pending_call_cancel(call);
  dbus_pending_call_unref(call);
  on_outcome_(outcome);
}

int Notifier::expire() {
  const int64_t now = corvex::mono_ms();
  int64_t next = -1;
  for (auto it = pending_.begin(); it != pending_.end();) {
    DBusPendingCall* call = it->first;
    const int64_t deadline = it->second.deadline_ms;
    // Moves on first, because finish() erases the element and would leave the iterator invalid.
    ++it;
    if (deadline <= now) {
      SLOG_WARN("no answer to notify_config from %s", pending_[call].subscriber.c_str());
      finish(call, kBusFailure);
    } else if (next < 0 || deadline < next) {
      next = deadline;
    }
  }
  // With deadlines 1500 and 4000 at time 1500, the first call is finished and 2500 is returned.
  return next < 0 ? -1 : int(next - now);
}

}  // namespace configmanager
