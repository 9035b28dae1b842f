/*
 * Receives device signals from the bus, remembers the latest ones per key and forwards each
 * routable one to the MQTT bridge. SignalRouter::run joins the bus and serves it; on_signal has
 * route_of derive the key and topic, stores the signal in the SignalLog, then sends a publish
 * call. The method calls getLastSignals and getKeys answer from that same log as JSON.
 */
#include "signal_router.h"

#include <cjson/cJSON.h>
#include <stdlib.h>

#include "corvex/clock.h"
#include "ondra_internal.h"
#include "slog_macros.h"

namespace signal_router {

using corvex::bus::Connection;
using corvex::bus::Message;

namespace {

const char kName[] = "iot.dmp.subscribe";
const char kBridge[] = "iot.bridge.mqtt";
const char kDevicePath[] = "/iot/device/id";

// Wraps `root` as {"code":0,"message":"success","params":...} and takes ownership of it: deleting
// the answer frees `root` too, so callers must not use it afterwards.
std::string print(cJSON* root) {
  cJSON* answer = cJSON_CreateObject();
  cJSON_AddNumberToObject(answer, "code", 0);
  cJSON_AddStringToObject(answer, "message", "success");
  cJSON_AddItemToObject(answer, "params", root);
  char* t = cJSON_PrintUnformatted(answer);
  cJSON_Delete(answer);
  std::string s = t ? t : "";
  free(t);
  return s;
}

// A flush of the many publishes reads incoming calls into libdbus's queue while the loop sleeps
// on the socket, which then has nothing more to say: wake the loop for them.
void wake_on_queued(DBusConnection*, DBusDispatchStatus status, void* loop) {
  // Wakes the loop just when messages are waiting; the other dispatch states need no action.
  if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<corvex::bus::Loop*>(loop)->wake();
}

}  // namespace

// Bounds the log both ways. A new key beyond kKeys evicts the key that was first seen longest ago,
// however recently it was used, and a key beyond kPerKey entries loses its oldest. order_ and
// by_key_ must hold the same keys, so both change together.
void SignalLog::add(const std::string& key, Entry e) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) {
    if (order_.size() >= kKeys) {
      by_key_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    it = by_key_.emplace(key, std::deque<Entry>()).first;
  }
  it->second.push_back(std::move(e));
  if (it->second.size() > kPerKey) it->second.pop_front();
}

// Lists a key's signals oldest first. An unknown key is no error: it gives an empty list with code
// 0.
std::string SignalLog::last_json(const std::string& key) const {
  cJSON* params = cJSON_CreateObject();
  cJSON_AddStringToObject(params, "key", key.c_str());
  cJSON* list = cJSON_AddArrayToObject(params, "signals");
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    for (const Entry& e : it->second) {
      cJSON* o = cJSON_CreateObject();
      cJSON_AddStringToObject(o, "member", e.member.c_str());
      cJSON_AddStringToObject(o, "payload", e.payload.c_str());
      cJSON_AddStringToObject(o, "topic", e.topic.c_str());
      cJSON_AddStringToObject(o, "sender", e.sender.c_str());
      cJSON_AddNumberToObject(o, "time", double(e.time_ms));
      cJSON_AddItemToArray(list, o);
    }
  }
  return print(params);
}

std::string SignalLog::keys_json() const {
  cJSON* params = cJSON_CreateObject();
  cJSON* list = cJSON_AddArrayToObject(params, "keys");
  for (const std::string& k : order_) cJSON_AddItemToArray(list, cJSON_CreateString(k.c_str()));
  return print(params);
}

// An fc_event uses its object path as both key and topic. Otherwise the path must be kDevicePath
// followed directly by an encoded id: one decoding to "a1Modbus001_slave-1" with member
// propertiesChanged gives "/sys/a1Modbus001/slave-1/thing/event/property/post". Returns false when
// no route can be derived.
bool route_of(const Message& sig, std::string& key, std::string& topic) {
  const std::string path = sig.path();
  const std::string member = sig.member();
  if (member == "fc_event") {
    key = topic = path;
    return true;
  }
  const size_t n = sizeof kDevicePath - 1;
  if (path.size() <= n || path.compare(0, n, kDevicePath) != 0) return false;
  std::string cloud_id;
  if (!ondra_unlabel(path.substr(n), cloud_id)) return false;
  // The first underscore separates the two parts, and later ones stay in the second: "pk_a_b"
  // gives "pk" and "a_b". Both parts must be non-empty.
  const size_t cut = cloud_id.find('_');
  if (cut == std::string::npos || cut == 0 || cut + 1 >= cloud_id.size()) return false;
  key = cloud_id;
  topic = "/sys/" + cloud_id.substr(0, cut) + "/" + cloud_id.substr(cut + 1) + "/thing/event/" +
          (member == "propertiesChanged" ? std::string("property") : member) + "/post";
  return true;
}

// Returns false just for messages that are not signals; a signal without a route or a leading
// string is dropped, yet still counts as handled.
bool SignalRouter::on_signal(const Message& m) {
  if (m.type() != DBUS_MESSAGE_TYPE_SIGNAL) return false;
  std::string key, topic, payload;
  corvex::bus::Reader rd(m);
  if (!route_of(m, key, topic) || !rd.next_string(payload)) return true;
  // Logged before forwarding, so the signal can be queried even if the publish cannot be built.
  log_.add(key, Entry{m.member(), payload, topic, m.sender(), corvex::wall_ms()});
  Message pub = Message::method_call(kBridge, "/iot/bridge/mqtt", kBridge, "publish");
  if (!pub.append(topic, payload, int32_t(0))) {
    SLOG_WARN("cannot forward a signal of %s", key.c_str());
    return true;
  }
  // The bridge's answer is not needed: a lost publish shows in the bridge's own log.
  dbus_message_set_no_reply(pub.get(), TRUE);
  bus_.connection().send(pub);
  SLOG_DEBUG("%s %s -> %s", key.c_str(), m.member().c_str(), topic.c_str());
  return true;
}

int SignalRouter::run() {
  corvex::bus::Error err;
  const int joined = bus_.join(kName, err);
  if (joined != corvex::bus::kServiceOk) {
    SLOG_ERROR("%s", corvex::bus::Service::join_failure(joined, kName, err).c_str());
    return 1;
  }
  // Needs the joined connection, so it comes after join. The loop is passed as a borrowed pointer
  // with no free function.
  dbus_connection_set_dispatch_status_function(bus_.connection().get(), wake_on_queued,
                                               &bus_.loop(), nullptr);
  auto reply = [](Connection& c, const Message& call, const std::string& text) {
    Message r = Message::reply_to(call);
    if (r.append(text)) c.send(r);
  };
  router_.add(kName, "getLastSignals", [this, reply](Connection& c, const Message& call) {
    std::string key;
    corvex::bus::Reader rd(call);
    if (!rd.next_string(key)) {
      c.send(Message::error_to(call, DBUS_ERROR_INVALID_ARGS, "getLastSignals takes (s)"));
      return;
    }
    reply(c, call, log_.last_json(key));
  });
  router_.add(kName, "getKeys", [this, reply](Connection& c, const Message& call) {
    reply(c, call, log_.keys_json());
  });
  corvex::bus::ServeHooks hooks;
  hooks.on_message = [this](const Message& m) { return on_signal(m); };
  return bus_.serve(router_, hooks) == corvex::bus::kServiceOk ? 0 : 1;
}

}  // namespace signal_router
