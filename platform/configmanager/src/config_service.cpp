/*
 * Serves configuration entries over D-Bus, with ConfigStore holding the data, KeyPattern selecting
 * keys and Notifier calling subscribers. run() opens the store, joins the bus, creates the
 * notifier and registers the handlers, in that order, before it serves. Handlers that take
 * arguments check the call's signature and values first, then work on the store and reply with a
 * code. A stored write goes on to the notifier, whose results come back through on_outcome and
 * leave as a signal.
 */
#include "config_service.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "corvex/clock.h"
#include "corvex/settings.h"
#include "key_pattern.h"
#include "slog_macros.h"

namespace configmanager {

using corvex::bus::Connection;
using corvex::bus::Message;
using corvex::bus::Reader;

namespace {

// Used both as the bus name to claim and as the interface of the handlers and the signal.
const char kName[] = "iot.dmp.configmanager";
const char kPath[] = "/iot/dmp/configmanager";

// Replies with the code followed by `values`.
template <typename... Values>
void answer(Connection& conn, const Message& call, int32_t code, const Values&... values) {
  // Only a value that cannot travel fails here; the caller still gets a code.
  if (!conn.reply(call, code, values...)) conn.reply(call, kCodeInternal);
}

bool valid_key(const std::string& key) { return !key.empty() && key.size() <= kMaxKeyBytes; }

}  // namespace

// An option that needs a value but stands last, such as a final "--db", falls through to the error
// branch. Options read before a bad one have already been written to `out`.
int parse_options(int argc, char** argv, Options& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--db" && i + 1 < argc) {
      out.db_path = argv[++i];
    } else if (a == "--notify-timeout-ms" && i + 1 < argc) {
      char* end = nullptr;
      long v = strtol(argv[++i], &end, 10);
      // strtol stops at the first character it cannot use, so "5000ms" leaves `end` on 'm' and is
      // refused. An empty argument gives 0 and is refused too. The upper bound also keeps the cast
      // to int exact.
      if (*end != '\0' || v <= 0 || v > 600000) return -1;
      out.notify_timeout_ms = int(v);
    } else {
      return -1;
    }
  }
  return 0;
}

ConfigService::ConfigService(Options options) : options_(std::move(options)) {}

ConfigService::~ConfigService() = default;

// The handlers capture `this` and some reach notifier_, so run() registers them only once the
// notifier exists. Comparing the whole signature refuses calls with extra arguments, which reading
// the expected ones would not notice.
void ConfigService::add_handlers() {
  router_.add(kName, "get_config", [this](Connection& c, const Message& call) {
    std::string key;
    Reader r(call);
    if (call.signature() != "s" || !r.next_string(key) || !valid_key(key)) {
      return answer(c, call, kCodeInvalid);
    }
    // The pointer leads into the store's own map, so it is used up before anything can change the
    // store.
    const Entry* e = store_.get(key);
    if (!e) return answer(c, call, kCodeNoSuchKey);
    answer(c, call, kCodeOk, e->value);
  });
  router_.add(kName, "get_config_with_ts", [this](Connection& c, const Message& call) {
    std::string key;
    Reader r(call);
    if (call.signature() != "s" || !r.next_string(key) || !valid_key(key)) {
      return answer(c, call, kCodeInvalid);
    }
    const Entry* e = store_.get(key);
    if (!e) return answer(c, call, kCodeNoSuchKey);
    answer(c, call, kCodeOk, e->value, e->ts);
  });
  router_.add(kName, "get_config_batch",
              [this](Connection&, const Message& call) { answer_batch(call, false); });
  router_.add(kName, "get_config_batch_with_ts",
              [this](Connection&, const Message& call) { answer_batch(call, true); });
  router_.add(kName, "get_config_keylist", [this](Connection& c, const Message& call) {
    // The request text is a key pattern as for the batch reads; "" lists every key.
    std::string text;
    Reader r(call);
    KeyPattern pattern;
    // An empty text is never compiled, and an uncompiled pattern matches nothing. The loop below
    // therefore has to test for the empty text before it asks the pattern.
    if (call.signature() != "s" || !r.next_string(text) || text.size() > kMaxPatternBytes ||
        (!text.empty() && !pattern.compile(text))) {
      return answer(c, call, kCodeInvalid);
    }
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartArray();
    for (const auto& kv : store_.entries()) {
      if (text.empty() || pattern.matches(kv.first))
        w.String(kv.first.c_str(), rapidjson::SizeType(kv.first.size()));
    }
    w.EndArray();
    answer(c, call, kCodeOk, std::string(buf.GetString(), buf.GetSize()));
  });
  router_.add(kName, "set_config", [this](Connection& c, const Message& call) {
    std::string key, value;
    Reader r(call);
    if (call.signature() != "ss" || !r.next_string(key) || !r.next_string(value)) {
      return answer(c, call, kCodeInvalid);
    }
    // Key and value sizes are checked in set_entry, which both set calls share.
    set_entry(call, key, value, corvex::wall_ms());
  });
  router_.add(kName, "set_config_with_ts", [this](Connection& c, const Message& call) {
    std::string key, value;
    // Stays 0 when the call has no third argument, so an explicit 0 is treated the same way.
    uint64_t ts = 0;
    Reader r(call);
    const std::string sig = call.signature();
    if ((sig != "ss" && sig != "sst") || !r.next_string(key) || !r.next_string(value) ||
        (sig == "sst" && !r.next_uint64(ts))) {
      return answer(c, call, kCodeInvalid);
    }
    // Without a timestamp of its own the entry is stamped on arrival.
    set_entry(call, key, value, ts != 0 ? ts : corvex::wall_ms());
  });
  router_.add(kName, "subscribe_config", [this](Connection& c, const Message& call) {
    std::string name, key;
    int32_t flag = -1;
    Reader r(call);
    // The name is checked now because notify_config will later be sent to it as a destination.
    // Unique names such as ":1.5" are accepted too.
    if (call.signature() != "ssi" || !r.next_string(name) || !r.next_string(key) ||
        !r.next_int32(flag) || !dbus_validate_bus_name(name.c_str(), nullptr) || !valid_key(key) ||
        (flag != 0 && flag != 1)) {
      return answer(c, call, kCodeInvalid);
    }
    // The key need not have an entry yet; a subscription can come before the first write.
    answer(c, call, store_.subscribe(name, key, flag) == 0 ? kCodeOk : kCodeInternal);
  });
  router_.add(kName, "unsubscribe_config", [this](Connection& c, const Message& call) {
    std::string name, key;
    Reader r(call);
    if (call.signature() != "ss" || !r.next_string(name) || !r.next_string(key)) {
      return answer(c, call, kCodeInvalid);
    }
    // Removing a subscription that does not exist succeeds, so the caller gets kCodeOk for it.
    answer(c, call, store_.unsubscribe(name, key) == 0 ? kCodeOk : kCodeInternal);
  });
  router_.add(kName, "flush_config", [this](Connection& c, const Message& call) {
    answer(c, call, store_.flush() == 0 ? kCodeOk : kCodeInternal);
  });
  router_.add(kName, "reset_config", [this](Connection& c, const Message& call) {
    SLOG_WARN("reset_config: every entry removed");
    // Subscriptions stay, and no notify_config goes out for the removed entries.
    answer(c, call, store_.reset() == 0 ? kCodeOk : kCodeInternal);
  });
}

// Answers with one JSON array in key order, for example [{"key":"a","value":"1","ts":5}], leaving
// out "ts" when `with_ts` is false. When no key matches, the answer is an empty array with
// kCodeOk, not kCodeNoSuchKey.
void ConfigService::answer_batch(const Message& call, bool with_ts) {
  std::string text;
  Reader r(call);
  KeyPattern pattern;
  if (call.signature() != "s" || !r.next_string(text) || text.size() > kMaxPatternBytes ||
      !pattern.compile(text)) {
    return answer(bus_.connection(), call, kCodeInvalid);
  }
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartArray();
  for (const auto& kv : store_.entries()) {
    if (!pattern.matches(kv.first)) continue;
    w.StartObject();
    w.Key("key");
    w.String(kv.first.c_str(), rapidjson::SizeType(kv.first.size()));
    w.Key("value");
    w.String(kv.second.value.c_str(), rapidjson::SizeType(kv.second.value.size()));
    if (with_ts) {
      w.Key("ts");
      w.Uint64(kv.second.ts);
    }
    w.EndObject();
  }
  w.EndArray();
  answer(bus_.connection(), call, kCodeOk, std::string(buf.GetString(), buf.GetSize()));
}

// Stores first, answers the writer second and calls the subscribers last. The writer's code thus
// reports only the storing, and a failed write notifies nobody.
void ConfigService::set_entry(const Message& call, const std::string& key, const std::string& value,
                              uint64_t ts) {
  if (!valid_key(key) || value.size() > kMaxValueBytes)
    return answer(bus_.connection(), call, kCodeInvalid);
  const Entry* old = store_.get(key);
  // Has to be worked out before set(), which overwrites the very entry `old` points to. Only the
  // value counts: writing "5" over "5" with a newer timestamp is no change, so just the
  // subscribers with flag 1 are called.
  const bool changed = !old || old->value != value;
  if (store_.set(key, value, ts) != 0) return answer(bus_.connection(), call, kCodeInternal);
  answer(bus_.connection(), call, kCodeOk);
  // Subscribers with flag 1 hear of every write, those with flag 0 only of a new value.
  bool notified = false;
  for (const Subscription& s : store_.subscribers_of(key)) {
    if (changed || s.flag == 1) {
      notifier_->notify(s.bus_name, key, value);
      notified = true;
    }
  }
  // The calls just sent are due one time-out from now: the timer gives up on them then.
  if (notified) bus_.loop().run_timer_in(options_.notify_timeout_ms);
}

// Runs from the notifier when an answer arrives or a call expires, but also from inside notify()
// when a call cannot be sent.
void ConfigService::on_outcome(const NotifyOutcome& o) {
  SLOG(o.code == 0 ? SLOG_LEVEL_INFO : SLOG_LEVEL_WARN, "notify_config of %s to %s answered %d",
       o.key.c_str(), o.subscriber.c_str(), o.code);
  Message sig = Message::signal(kPath, kName, "notifyConfigResult");
  if (sig && sig.append(o.subscriber, o.key, o.code)) bus_.connection().send(sig);
}

int ConfigService::run() {
  // Only the default directory is created here; the directory of a path given with "--db" must
  // already exist.
  if (options_.db_path.empty()) {
    const std::string dir = corvex::run_path("/corvex/run/config-manager");
    if (corvex::make_dirs(dir, 0700) != 0) {
      SLOG_ERROR("cannot create %s", dir.c_str());
      return 1;
    }
    options_.db_path = dir + "/config.db";
  }
  // Loaded before the name is claimed, so that callers never meet a store that is still empty.
  if (store_.open(options_.db_path) != 0) return 1;

  corvex::bus::Error err;
  const int joined = bus_.join(kName, err);
  if (joined != corvex::bus::kServiceOk) {
    SLOG_ERROR("%s", corvex::bus::Service::join_failure(joined, kName, err).c_str());
    return 1;
  }
  // Needs the joined connection, and must exist before serving starts because set_entry and the
  // timer use it unchecked.
  notifier_ = std::make_unique<Notifier>(bus_.connection(), options_.notify_timeout_ms,
                                         [this](const NotifyOutcome& o) { on_outcome(o); });
  add_handlers();
  SLOG_INFO("configmanager serving %s, data in %s", kName, options_.db_path.c_str());

  // The timer only gives up on unanswered notifications; set_entry brings it forward for
  // each batch it sends.
  corvex::bus::ServeHooks hooks;
  // expire() returns the milliseconds to the next deadline, or -1 when no call is waiting.
  hooks.on_timer = [this] { return notifier_->expire(); };
  const int rc = bus_.serve(router_, hooks);
  // Cancels calls still unanswered; no notifyConfigResult is sent for them.
  notifier_.reset();
  SLOG_INFO("configmanager stopped");
  return rc == corvex::bus::kServiceOk ? 0 : 1;
}

}  // namespace configmanager
