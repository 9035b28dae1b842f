/*
 * Sends JSON reports to the cloud bridge over the bus, one at a time, and waits on the same
 * connection for the signal that answers each. One process-wide state holds the connection, the
 * topics and their subscription flags, and its mutex stays locked while a report waits, so other
 * callers queue behind it. Initialising opens the connection, adding a topic installs a match rule
 * for its answers, and finishing subscribes at the bridge. A report first works off the queued
 * messages, subscribes again if the bridge has changed, publishes, and then picks its answer by
 * reply topic and id.
 */
#include <rapidjson/document.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvex/bus.h"
#include "upsync.h"

struct cloud_sync_topic {
  std::string topic;
  std::string reply;
  // Set once the bridge has accepted the subscription and cleared when the bridge's name changes
  // owner. While it is false, the next report on this topic subscribes before it publishes.
  bool subscribed = false;
};

namespace {

using corvex::bus::Connection;
using corvex::bus::Error;
using corvex::bus::Message;

constexpr int kInternal = 100000;
constexpr int kInvalid = 100001;
constexpr int kNoMemory = 100002;
constexpr int kBusFailed = 100008;
constexpr int kDefaultWaitMs = 10000;

const char* const kBridge = "iot.bridge.mqtt";
const char* const kBridgePath = "/iot/bridge/mqtt";

struct State {
  // Guards everything below and serialises the use of the connection.
  std::mutex mu;
  bool initialised = false;
  Connection conn;
  std::string name;
  int qos = 0;
  // Callers hold raw pointers to these objects as handles. The unique_ptr keeps each address
  // stable when the vector grows.
  std::vector<std::unique_ptr<cloud_sync_topic>> topics;
};

State& state() {
  static State s;
  return s;
}

// Monotonic time, so that setting the system clock neither stretches nor cuts a running wait.
int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Read again for each report, so a changed setting counts from the next one. Trailing characters,
// negative numbers and values above one hour fall back to the default: "500" gives 500, "5s" gives
// 10000.
int wait_cap_ms() {
  const char* v = getenv("CORVEX_UPSYNC_TIMEOUT_MS");
  if (!v || !*v) return kDefaultWaitMs;
  char* end = nullptr;
  long ms = strtol(v, &end, 10);
  if (*end || ms < 0 || ms > 3600000) return kDefaultWaitMs;
  return int(ms);
}

// The "id" of a JSON object as text (a string as it stands, a number in decimal); false when
// there is none.
bool id_of(const char* text, size_t len, std::string& id) {
  rapidjson::Document d;
  d.Parse(text, len);
  if (d.HasParseError() || !d.IsObject()) return false;
  auto it = d.FindMember("id");
  if (it == d.MemberEnd()) return false;
  if (it->value.IsString()) {
    id.assign(it->value.GetString(), it->value.GetStringLength());
  } else if (it->value.IsUint64()) {
    // The number 7 and the string "7" give the same text, so an answer matches even if its id
    // comes back in the other form.
    id = std::to_string(it->value.GetUint64());
  } else if (it->value.IsInt64()) {
    id = std::to_string(it->value.GetInt64());
  } else {
    return false;
  }
  return true;
}

// The bridge answers with JSON {"code": 0, ...} when it took the request.
bool bridge_accepted(const Message& reply) {
  corvex::bus::Reader rd(reply);
  std::string text;
  if (!reply || !rd.next_string(text)) return false;
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  // The type is tested before GetInt, because RapidJSON asserts when a value is read as the wrong
  // type.
  return !d.HasParseError() && d.IsObject() && d.HasMember("code") && d["code"].IsInt() &&
         d["code"].GetInt() == 0;
}

// The caller must hold s.mu. The flag is set only after the bridge has accepted, so a failed first
// attempt leaves it false and is repeated by the next report.
int subscribe_locked(State& s, cloud_sync_topic& t) {
  Message m = Message::method_call(kBridge, kBridgePath, kBridge, "subscribe");
  if (!m) return kNoMemory;
  if (!m.append(t.reply, s.name, int32_t(s.qos))) return kInvalid;
  Error err;
  Message r = s.conn.call(m, 2000, err);
  if (!bridge_accepted(r)) return kBusFailed;
  t.subscribed = true;
  return 0;
}

// Looks at one queued message. A new owner of the bridge's name has forgotten every
// subscription. Returns true when `m` is the awaited answer.
bool examine(State& s, const Message& m, const std::string& replyTopic, const std::string& id,
             std::string& answer) {
  if (m.is_signal("org.freedesktop.DBus", "NameOwnerChanged")) {
    corvex::bus::Reader rd(m);
    std::string name;
    // The bus sends this signal both when the name loses its owner and when it gains one. Either
    // clears the flags, while the handles stay valid.
    if (rd.next_string(name) && name == kBridge)
      for (auto& t : s.topics) t->subscribed = false;
    return false;
  }
  if (!m.is_signal(kBridge, "subscribe_event")) return false;
  corvex::bus::Reader rd(m);
  std::string topic, payload, got;
  // All topics share one connection, so an equal id on another reply topic must not count as the
  // answer.
  if (!rd.next_string(topic) || !rd.next_string(payload) || topic != replyTopic) return false;
  if (!id_of(payload.c_str(), payload.size(), got) || got != id) return false;
  answer = std::move(payload);
  return true;
}

}  // namespace

extern "C" int cloud_sync_init(const cloud_sync_param_t* param) {
  if (!param || !param->name || !*param->name) return kInvalid;
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  // A second init is refused instead of replacing the connection, which would free the topics
  // behind handles already given out.
  if (s.initialised) return kInternal;
  Error err;
  Connection c = Connection::open(err);
  if (!c) return kBusFailed;
  // A restarted bridge must be noticed. Answers are matched per reply topic (see
  // cloud_sync_init_topic_sub), so that the bridge's other traffic never queues up here.
  Error e;
  if (!c.add_match("type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                   "arg0='iot.bridge.mqtt'",
                   e))
    return kBusFailed;
  s.conn = std::move(c);
  s.name = param->name;
  s.qos = param->qos;
  s.topics.clear();
  s.initialised = true;
  return 0;
}

extern "C" cloud_sync_handle_t cloud_sync_init_topic_sub(const char* topic, const char* reply_topic,
                                                         int, int) {
  if (!topic || !reply_topic || !*topic || !*reply_topic) return nullptr;
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.initialised) return nullptr;
  const std::string reply = reply_topic;
  // The topic goes into a match rule between quotes.
  if (reply.find('\'') != std::string::npos) return nullptr;
  Error err;
  if (!s.conn.add_match("type='signal',interface='iot.bridge.mqtt',member='subscribe_event',"
                        "arg0='" +
                            reply + "'",
                        err))
    return nullptr;
  auto t = std::make_unique<cloud_sync_topic>();
  t->topic = topic;
  t->reply = reply_topic;
  s.topics.push_back(std::move(t));
  return s.topics.back().get();
}

extern "C" int cloud_sync_init_finish(void) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.initialised) return kInternal;
  int rc = 0;
  // Goes on after a failure, so one refused topic does not keep the others from being subscribed.
  for (auto& t : s.topics)
    if (subscribe_locked(s, *t) != 0) rc = kBusFailed;
  return rc;
}

extern "C" int cloud_sync_msg_report(cloud_sync_handle_t handle, const char* json, char** reply,
                                     int timeout_ms) {
  if (!handle || !json || !reply || timeout_ms < 0) return kInvalid;
  std::string id;
  // Checked before the lock is taken, so a malformed report is refused at once even while another
  // one is waiting.
  if (!id_of(json, strlen(json), id)) return kInvalid;
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.initialised) return kInternal;
  bool known = false;
  // The handle is only compared here, not followed, so a pointer that is not in the list is
  // refused without being read.
  for (auto& t : s.topics) known = known || t.get() == handle;
  if (!known) return kInvalid;
  // Counted from the moment the lock is held, so time spent behind other reports is not charged.
  // With 10000 passed and a setting of 500 the wait is 500 ms.
  const int64_t deadline = mono_ms() + std::min(timeout_ms, wait_cap_ms());

  // Answers left over from earlier reports that timed out are of no use now.
  std::string answer;
  // Takes in what has arrived, without blocking. This must come before the subscribed test below,
  // since a queued owner change clears that flag.
  dbus_connection_read_write(s.conn.get(), 0);
  while (DBusMessage* raw = dbus_connection_pop_message(s.conn.get()))
    examine(s, Message::adopt(raw), std::string(), std::string(), answer);

  if (!handle->subscribed && subscribe_locked(s, *handle) != 0) return kBusFailed;
  Message m = Message::method_call(kBridge, kBridgePath, kBridge, "publish");
  if (!m) return kNoMemory;
  if (!m.append(handle->topic, std::string(json), int32_t(s.qos))) return kInvalid;
  Error err;
  const int64_t left = deadline - mono_ms();
  Message r = s.conn.call(m, int(left > 0 ? left : 1), err);
  if (!bridge_accepted(r)) return kBusFailed;

  // The queue is emptied before the deadline is tested, so an answer that is already here counts
  // even when the time has just run out.
  for (;;) {
    while (DBusMessage* raw = dbus_connection_pop_message(s.conn.get())) {
      if (examine(s, Message::adopt(raw), handle->reply, id, answer)) {
        char* out = strdup(answer.c_str());
        if (!out) return kNoMemory;
        *reply = out;
        return 0;
      }
    }
    const int64_t wait = deadline - mono_ms();
    if (wait <= 0 || !s.conn.connected()) return kBusFailed;
    // Returns as soon as there is traffic, not only when the answer is there, hence the loop with
    // a freshly computed wait.
    dbus_connection_read_write(s.conn.get(), int(wait));
  }
}

// Waits for a running report to finish, then frees the objects behind the handles. Resetting the
// flag lets cloud_sync_init be called again.
extern "C" int cloud_sync_deinit(void) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.conn.close();
  s.topics.clear();
  s.initialised = false;
  return 0;
}
