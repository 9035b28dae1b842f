/*
 * Serves the cloud interface and its control interface from one bus object. The constructor fills
 * the router and run() joins the bus, after which each incoming message passes screen_call before
 * a router row handles it. A cloud call goes through handle_cloud, which takes the answer text
 * from scripted_answer, carries out the side effects that text allows, and leaves answer_cloud to
 * send, delay or withhold the reply. Control rows change the script and the simulators, so they
 * act on later cloud calls and not on replies already parked in pending_. Cloud handlers, control
 * handlers and the timer share these members without locks because they run on one thread.
 */
#include "bridge_service.h"

#include <rapidjson/document.h>
#include <time.h>

#include "corvex/clock.h"
#include "corvex/json_parse.h"
#include "corvex/settings.h"
#include "slog_macros.h"

namespace corvex::bridge {

namespace {

// This text is written by hand and nothing ties it to the router's rows, so a change to a member's
// arguments has to be made here as well as in its handler.
constexpr char kIntrospection[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"iot.bridge.mqtt\">\n"
    "  <method name=\"publish\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"i\"/>"
    "<arg type=\"s\" direction=\"out\"/></method>\n"
    "  <method name=\"subscribe\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"i\"/>"
    "<arg type=\"s\" direction=\"out\"/></method>\n"
    "  <method name=\"getGatewayNetState\"><arg type=\"s\" direction=\"out\"/></method>\n"
    "  <method name=\"addTopo\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"s\"/>"
    "<arg type=\"s\" direction=\"out\"/></method>\n"
    "  <method name=\"login\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"s\"/>"
    "<arg type=\"s\" direction=\"out\"/></method>\n"
    "  <method name=\"logout\"><arg type=\"s\"/><arg type=\"s\"/>"
    "<arg type=\"s\" direction=\"out\"/></method>\n"
    "  <method name=\"deleteTopo\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"s\"/>"
    "<arg type=\"s\" direction=\"out\"/></method>\n"
    "  <method name=\"register\"><arg type=\"s\"/><arg type=\"s\"/>"
    "<arg type=\"s\" direction=\"out\"/></method>\n"
    "  <signal name=\"subscribe_event\"><arg type=\"s\"/><arg type=\"s\"/></signal>\n"
    "  <signal name=\"cloudConnectivityEvent\"><arg type=\"s\"/></signal>\n"
    "  <signal name=\"proxyErrorEvent\"><arg type=\"i\"/><arg type=\"s\"/></signal>\n"
    "  <signal name=\"errorEvent\"><arg type=\"s\"/></signal>\n"
    "  <signal name=\"subChannelDown\"><arg type=\"s\"/></signal>\n"
    " </interface>\n"
    " <interface name=\"iot.bridge.mqtt.control\">\n"
    "  <method name=\"setResult\"><arg type=\"s\"/><arg type=\"i\"/><arg type=\"i\"/>"
    "<arg type=\"s\"/><arg type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"setReply\"><arg type=\"s\"/><arg type=\"s\"/>"
    "<arg type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"setDelay\"><arg type=\"s\"/><arg type=\"i\"/>"
    "<arg type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"setNoReply\"><arg type=\"s\"/><arg type=\"i\"/>"
    "<arg type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"setConnected\"><arg type=\"i\"/><arg type=\"i\" direction=\"out\"/>"
    "</method>\n"
    "  <method name=\"emitSignal\"><arg type=\"s\"/><arg type=\"s\"/>"
    "<arg type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"injectMessage\"><arg type=\"s\"/><arg type=\"s\"/>"
    "<arg type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"setSyncCode\"><arg type=\"s\"/><arg type=\"i\"/>"
    "<arg type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"setSyncSilent\"><arg type=\"s\"/><arg type=\"i\"/>"
    "<arg type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"getCalls\"><arg type=\"s\" direction=\"out\"/></method>\n"
    "  <method name=\"clearCalls\"><arg type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"reset\"><arg type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"getSecret\"><arg type=\"s\"/><arg type=\"s\"/>"
    "<arg type=\"s\" direction=\"out\"/></method>\n"
    "  <method name=\"queueJob\"><arg type=\"s\"/><arg type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"getSchedulerRecord\"><arg type=\"s\" direction=\"out\"/></method>\n"
    "  <method name=\"clearSchedulerRecord\"><arg type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"setSecret\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"s\"/>"
    "<arg type=\"i\" direction=\"out\"/></method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\"><arg type=\"s\" direction=\"out\"/></method>\n"
    " </interface>\n"
    "</node>\n";

// Reads every argument of `call` when its signature is exactly `sig`; false otherwise.
struct Args {
  // A signature mismatch clears ok at once, and the reads below then return empty strings and
  // zeros without touching the reader. Handlers can therefore read everything first and test ok
  // once at the end.
  explicit Args(const bus::Message& call, const char* sig)
      : ok(call.signature() == sig), reader(call) {}
  // Each call consumes the next argument, so reads must follow the signature's order. Handlers
  // store them in separate declarations, which run left to right; as arguments of one function
  // call their order would be unspecified.
  std::string s() {
    std::string v;
    ok = ok && reader.next_string(v);
    return v;
  }
  int32_t i() {
    int32_t v = 0;
    ok = ok && reader.next_int32(v);
    return v;
  }
  bool ok;
  bus::Reader reader;
};

// CORVEX_BRIDGE_REDELIVER_MS: how long a job handed out waits for its acknowledgement before
// the scheduler hands it out again.
int64_t redeliver_after_ms() {
  const char* v = getenv("CORVEX_BRIDGE_REDELIVER_MS");
  char* end = nullptr;
  const long long ms = v && *v ? strtoll(v, &end, 10) : -1;
  // The whole value must be a non-negative number: "1500" gives 1500 and "0" gives 0, while "15s"
  // stops at the "s" and falls back to the default, as do an unset, empty or negative value. When
  // nothing was parsed, ms is -1 and the null end is never dereferenced.
  return ms >= 0 && end && *end == '\0' ? ms : SchedulerSim::kRedeliverAfterMs;
}

// What outlives the stand-in lives in <run dir>/cloud-bridge/<file>: the scheduler's jobs, as
// they would outlive a restart of the cloud's own services, and the subscriptions, as a
// persistent session keeps them at the broker. "" when the folder cannot be made.
std::string state_path(const char* file) {
  const std::string dir = corvex::run_path("/corvex/run/cloud-bridge");
  return corvex::make_dirs(dir, 0700) == 0 ? dir + "/" + file : "";
}

}  // namespace

// The router's handlers capture this, so the object has to stay at the same address for as long as
// it serves.
BridgeService::BridgeService()
    : subscriptions_(state_path("subscriptions.json")),
      scheduler_(redeliver_after_ms(), state_path("scheduler.json"), corvex::mono_ms()) {
  // Each name listed here needs a layout in cloud_member_signature, because handle_cloud uses that
  // result without a null check.
  static const char* const kCloudMembers[] = {"publish",    "subscribe", "getGatewayNetState",
                                              "addTopo",    "login",     "logout",
                                              "deleteTopo", "register"};
  for (const char* member : kCloudMembers) {
    std::string m = member;
    router_.add(kCloudInterface, m,
                [this, m](bus::Connection&, const bus::Message& call) { handle_cloud(call, m); });
  }
  add_control_rows();
  router_.add(
      "org.freedesktop.DBus.Introspectable", "Introspect",
      [this](bus::Connection&, const bus::Message& call) { reply_string(call, kIntrospection); });
}

int BridgeService::run() {
  bus::Error err;
  const int joined = bus_.join(kBusName, err);
  // Failing to join the bus and failing to get the name both end in exit code 1, but are logged
  // apart: only the second has a name reply to report.
  if (joined == bus::kServiceCannotJoin) {
    SLOG_ERROR("Unable to open the bus: %s %s\n", err.name(), err.message());
    return 1;
  }
  if (joined != bus::kServiceOk) {
    SLOG_ERROR("Unable to own %s (%d): %s\n", kBusName, bus_.name_reply(), err.message());
    return 1;
  }
  SLOG_INFO("Serving %s on %s\n", kBusName, bus_.connection().unique_name().c_str());
  bus::ServeHooks hooks;
  // The hook sees a message ahead of the router; a true result means screen_call has already
  // answered it.
  hooks.on_message = [this](const bus::Message& m) { return screen_call(m); };
  hooks.unknown_method_text = [](const bus::Message& m) {
    return "No such method: " + m.interface() + "." + m.member();
  };
  hooks.on_timer = [this] { return on_timer(); };
  const int rc = bus_.serve(router_, hooks);
  if (rc != bus::kServiceOk) SLOG_ERROR("Lost the bus connection\n");
  SLOG_INFO("Stopped\n");
  return rc == bus::kServiceOk ? 0 : 1;
}

// Recording comes before the path check, so a cloud call sent to a wrong object is logged as well
// as refused. D-Bus lets a caller omit the interface; such a call is recorded only when its member
// is a cloud one. Messages other than method calls are passed on untouched.
bool BridgeService::screen_call(const bus::Message& m) {
  if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
  const std::string iface = m.interface();
  if (iface == kCloudInterface || (iface.empty() && cloud_member_signature(m.member())))
    calls_.record(m, secrets_);
  if (m.path() == kObjectPath) return false;
  reply_error(m, DBUS_ERROR_UNKNOWN_OBJECT, "No such object: " + m.path());
  return true;
}

// Sends every reply that is due and returns the milliseconds until the next one, or -1 when none
// is left. With now at 1000 and replies due at 990, 1000 and 1250, the first two go out and the
// result is 250.
int BridgeService::on_timer() {
  const int64_t now = corvex::mono_ms();
  while (!pending_.empty() && pending_.begin()->first <= now) {
    // The entry leaves the map before its reply is sent, so it cannot be sent a second time.
    PendingReply p = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    reply_string(p.call, p.text);
  }
  if (pending_.empty()) return -1;
  // The loop stopped at an entry later than now, so this difference is at least 1.
  return static_cast<int>(pending_.begin()->first - now);
}

// Order matters here: arguments are checked first, the script then decides the answer, and only an
// answer whose outer code is zero lets a subscribe or publish take effect.
void BridgeService::handle_cloud(const bus::Message& call, const std::string& member) {
  const char* sig = cloud_member_signature(member);
  // Wrong arguments get a normal string reply holding a refusal, not a D-Bus error, so the caller
  // reads it the same way as any other cloud answer.
  if (call.signature() != sig) {
    SLOG_WARN("%s from %s: arguments (%s), expected (%s)\n", member.c_str(), call.sender().c_str(),
              call.signature().c_str(), sig);
    reply_string(call, refusal_text(kCodeInvalidParameter,
                                    "Invalid parameter: " + member + " takes (" + sig + ")"));
    return;
  }
  // The first two arguments name the device or the topic; the third of a device member is
  // its secret, which is never logged.
  bus::Reader r(call);
  std::string first, second;
  r.next_string(first);
  r.next_string(second);
  if (member == "publish" || member == "subscribe") {
    // Only the topic is logged; the second argument, which for a publish is the payload, is left
    // out.
    SLOG_INFO("%s %s from %s\n", member.c_str(), first.c_str(), call.sender().c_str());
  } else if (member != "getGatewayNetState") {
    SLOG_INFO("%s %s %s from %s\n", member.c_str(), first.c_str(), second.c_str(),
              call.sender().c_str());
  }

  bool ok = true;
  // For "register" this call may also issue a secret, so it must run once per request. ok starts
  // true because scripted_answer writes it only when it tries to issue one.
  const std::string text = scripted_answer(call, member, ok);
  if (!ok) {
    reply_string(call, refusal_text(kCodeInternal, "Unable to issue a device secret"));
    return;
  }
  // Side effects of an accepted request happen when it is received, whatever its delay.
  if (member == "subscribe" && outer_code_is_zero(text)) {
    subscriptions_.add(first, second);
  } else if (member == "publish" && outer_code_is_zero(text) && subscriptions_.matched(first)) {
    // A publish on a subscribed topic comes back as an event with the same topic and payload.
    emit("subscribe_event", first, second);
  }
  std::string sync_topic, sync_answer;
  if (member == "publish" && outer_code_is_zero(text) &&
      upsync_.answer(first, second, sync_topic, sync_answer) && subscriptions_.matched(sync_topic))
    emit("subscribe_event", sync_topic, sync_answer);
  // on_publish stands before the subscription test so that the scheduler sees every accepted
  // publish; the subscription decides only whether its answer is emitted. The sync answer above is
  // ordered the same way.
  SchedulerSim::Answer answer;
  if (member == "publish" && outer_code_is_zero(text) &&
      scheduler_.on_publish(first, second, answer, corvex::mono_ms()) &&
      subscriptions_.matched(answer.topic)) {
    emit("subscribe_event", answer.topic, answer.payload);
  }
  if (member == "publish" && outer_code_is_zero(text))
    console_.on_publish(bus_.connection(), first, second);
  // The reply comes last, so the events above are sent ahead of it, and they go out even when the
  // script delays or withholds the reply.
  answer_cloud(call, member, text);
}

// Picks the answer by the kind of script: a fixed reply is returned word for word, a scripted
// result is built from its codes and message, and otherwise the default success applies. A fixed
// reply returns before any secret is issued, so a scripted "register" reply leaves the stored
// secrets alone.
std::string BridgeService::scripted_answer(const bus::Message& call, const std::string& member,
                                           bool& ok) {
  const MemberScript& s = script_.of(member);
  if (s.kind == MemberScript::Kind::kReply) return s.reply;

  // A secret is issued for an unscripted "register" or for one whose scripted cloud code is
  // kCloudOk; the scripted outer code plays no part in this choice.
  const bool issues =
      member == "register" && (s.kind == MemberScript::Kind::kDefault || s.cloud_code == kCloudOk);
  IssuedDevice device;
  if (issues) {
    bus::Reader r(call);
    r.next_string(device.product_key);
    r.next_string(device.device_name);
    ok = secrets_.issue(device.product_key, device.device_name, device.device_secret);
    if (!ok) return std::string();
  }
  // The device is passed only when a secret was issued, so a scripted refusal carries no device
  // data.
  if (s.kind == MemberScript::Kind::kResult)
    return result_text(s.outer_code, s.cloud_code, s.message, issues ? &device : nullptr);
  // The flag set by "setConnected" changes this answer but is not consulted for the other cloud
  // members.
  if (member == "getGatewayNetState") return script_.connected() ? "connected" : "disconnected";
  if (issues) return result_text(kCodeOk, kCloudOk, std::string(), &device);
  return result_text(kCodeOk, kCloudOk, "success");
}

void BridgeService::answer_cloud(const bus::Message& call, const std::string& member,
                                 const std::string& text) {
  const MemberScript& s = script_.of(member);
  // Withholding wins over a delay: with both scripted, nothing is parked and no reply is ever
  // sent.
  if (s.no_reply) {
    SLOG_INFO("%s from %s left unanswered as scripted\n", member.c_str(), call.sender().c_str());
    return;
  }
  if (s.delay_ms > 0) {
    // The due time is fixed now, so 200 ms scripted at 5000 gives the key 5200, and a later
    // "setDelay" or "reset" neither moves nor cancels it.
    pending_.emplace(corvex::mono_ms() + s.delay_ms, PendingReply{call, text});
    // The loop has to be told about the new due time, since on_timer may last have returned -1 for
    // an empty map or a longer wait.
    bus_.loop().run_timer_in(s.delay_ms);
    return;
  }
  reply_string(call, text);
}

void BridgeService::add_control_rows() {
  // Wraps a handler that needs only the call, dropping the connection argument the router passes;
  // replies go through bus_ instead.
  auto row = [this](const char* member, std::function<void(const bus::Message&)> h) {
    router_.add(kControlInterface, member,
                [h = std::move(h)](bus::Connection&, const bus::Message& call) { h(call); });
  };

  row("setResult", [this](const bus::Message& call) {
    Args a(call, "siis");
    std::string member = a.s();
    int32_t outer = a.i(), cloud = a.i();
    std::string message = a.s();
    // ok is tested before the script is touched, so malformed arguments change nothing. A call
    // with signature "ss" yields an empty member and zero codes here, and is answered with
    // kCodeInvalidParameter.
    reply_int(call, a.ok && script_.set_result(member, outer, cloud, message)
                        ? kCodeOk
                        : kCodeInvalidParameter);
  });
  row("setReply", [this](const bus::Message& call) {
    Args a(call, "ss");
    std::string member = a.s(), text = a.s();
    reply_int(call, a.ok && script_.set_reply(member, text) ? kCodeOk : kCodeInvalidParameter);
  });
  row("setDelay", [this](const bus::Message& call) {
    Args a(call, "si");
    std::string member = a.s();
    int32_t ms = a.i();
    reply_int(call, a.ok && script_.set_delay(member, ms) ? kCodeOk : kCodeInvalidParameter);
  });
  row("setNoReply", [this](const bus::Message& call) {
    Args a(call, "si");
    std::string member = a.s();
    int32_t on = a.i();
    reply_int(call,
              a.ok && script_.set_no_reply(member, on != 0) ? kCodeOk : kCodeInvalidParameter);
  });
  row("setConnected", [this](const bus::Message& call) { handle_set_connected(call); });
  row("emitSignal", [this](const bus::Message& call) { handle_emit_signal(call); });
  row("injectMessage", [this](const bus::Message& call) {
    Args a(call, "ss");
    std::string topic = a.s(), payload = a.s();
    if (!a.ok) return reply_int(call, kCodeInvalidParameter);
    SLOG_INFO("Cloud message on %s\n", topic.c_str());
    // The message is emitted whether or not a subscription matches its topic, unlike the echo of a
    // publish.
    reply_int(call, emit("subscribe_event", topic, payload) ? kCodeOk : kCodeInternal);
  });
  row("setSyncCode", [this](const bus::Message& call) {
    Args a(call, "si");
    std::string method = a.s();
    int32_t code = a.i();
    reply_int(call, a.ok && upsync_.set_code(method, code) ? kCodeOk : kCodeInvalidParameter);
  });
  row("setSyncSilent", [this](const bus::Message& call) {
    Args a(call, "si");
    std::string method = a.s();
    int32_t on = a.i();
    reply_int(call, a.ok && upsync_.set_silent(method, on != 0) ? kCodeOk : kCodeInvalidParameter);
  });
  row("consoleRequest", [this](const bus::Message& call) {
    Args a(call, "sss");
    std::string pk = a.s(), dn = a.s(), request = a.s();
    // send_request's own result is the reply code, so it is passed through unchanged.
    reply_int(call, a.ok ? console_.send_request(bus_.connection(), pk, dn, request)
                         : kCodeInvalidParameter);
  });
  row("getConsoleReplies",
      [this](const bus::Message& call) { reply_string(call, console_.replies_json()); });
  row("getCalls", [this](const bus::Message& call) { reply_string(call, calls_.to_json()); });
  row("clearCalls", [this](const bus::Message& call) {
    calls_.clear();
    reply_int(call, kCodeOk);
  });
  row("reset", [this](const bus::Message& call) {
    // Must be read before the script is reset, otherwise the earlier disconnection is forgotten
    // and peers are not told of the return.
    const bool was_connected = script_.connected();
    // Only the script, the sync simulator and the call record are cleared. Secrets, subscriptions,
    // scheduler state, console replies and parked answers survive a reset.
    script_.reset();
    upsync_.reset();
    calls_.clear();
    SLOG_INFO("Reset to a healthy cloud\n");
    // Peers that saw the cloud go away learn that it is back.
    if (!was_connected) emit("cloudConnectivityEvent", "connected");
    reply_int(call, kCodeOk);
  });
  row("queueJob", [this](const bus::Message& call) {
    Args a(call, "s");
    std::string element = a.s();
    reply_int(call, a.ok && scheduler_.queue_job(element) ? kCodeOk : kCodeInvalidParameter);
  });
  row("getSchedulerRecord",
      [this](const bus::Message& call) { reply_string(call, scheduler_.record_json()); });
  row("clearSchedulerRecord", [this](const bus::Message& call) {
    scheduler_.clear_record();
    reply_int(call, kCodeOk);
  });
  row("getSecret", [this](const bus::Message& call) {
    Args a(call, "ss");
    std::string product_key = a.s(), device_name = a.s();
    // This member replies with a string, so malformed arguments are answered with an empty text
    // instead of an error code.
    reply_string(call, a.ok ? secrets_.find(product_key, device_name) : std::string());
  });
  row("setSecret", [this](const bus::Message& call) {
    Args a(call, "sss");
    std::string product_key = a.s(), device_name = a.s(), secret = a.s();
    // An empty secret is refused because the call record reads an empty lookup result as a device
    // without a known secret.
    if (!a.ok || secret.empty()) return reply_int(call, kCodeInvalidParameter);
    secrets_.remember(product_key, device_name, secret);
    reply_int(call, kCodeOk);
  });
}

void BridgeService::handle_set_connected(const bus::Message& call) {
  Args a(call, "i");
  const int32_t on = a.i();
  // Only 0 and 1 are accepted, whereas "setNoReply" and "setSyncSilent" take any non-zero value as
  // on.
  if (!a.ok || (on != 0 && on != 1)) return reply_int(call, kCodeInvalidParameter);
  script_.set_connected(on == 1);
  const char* state = on ? "connected" : "disconnected";
  SLOG_INFO("Cloud %s\n", state);
  // The event goes out even when the state has not changed. The state is stored first, so it stays
  // changed when sending fails and kCodeInternal is returned.
  reply_int(call, emit("cloudConnectivityEvent", state) ? kCodeOk : kCodeInternal);
}

void BridgeService::handle_emit_signal(const bus::Message& call) {
  Args a(call, "ss");
  const std::string member = a.s(), json = a.s();
  const char* sig = cloud_signal_signature(member);
  rapidjson::Document args;
  // The tests run in this order because sig may be null and the array size can be read only once
  // the text has parsed as an array.
  if (!a.ok || !sig || !corvex::json::parse(args, json) || !args.IsArray() ||
      args.Size() != std::char_traits<char>::length(sig)) {
    return reply_int(call, kCodeInvalidParameter);
  }
  bus::Message signal = bus::Message::signal(kObjectPath, kCloudInterface, member.c_str());
  bool built = static_cast<bool>(signal);
  // Each signature character describes one argument. For a layout of "is", [7,"down"] appends 7
  // and then the text, while ["7","down"] stops at the first element, since strings are not
  // converted to numbers.
  for (rapidjson::SizeType i = 0; built && sig[i]; ++i) {
    const rapidjson::Value& v = args[i];
    if (sig[i] == 'i') {
      built = v.IsInt() && signal.append_int32(v.GetInt());
    } else {
      // Text that is not valid UTF-8 (a lone surrogate escape) is refused by the append.
      built = v.IsString() && signal.append_string(std::string(v.GetString(), v.GetStringLength()));
    }
  }
  if (!built) return reply_int(call, kCodeInvalidParameter);
  // A device's session errors concern only the device manager, which does not subscribe to
  // them: they are addressed to it rather than broadcast.
  if ((member == "errorEvent" || member == "subChannelDown") &&
      !dbus_message_set_destination(signal.get(), kDeviceManagerName)) {
    return reply_int(call, kCodeInternal);
  }
  SLOG_INFO("Emitting %s\n", member.c_str());
  reply_int(call, bus_.connection().send(signal) ? kCodeOk : kCodeInternal);
}

// Returns false when the argument cannot be appended or the signal cannot be sent. No destination
// is set, so the signal is broadcast.
bool BridgeService::emit(const std::string& member, const std::string& a) {
  bus::Message s = bus::Message::signal(kObjectPath, kCloudInterface, member.c_str());
  return s.append(a) && bus_.connection().send(s);
}

bool BridgeService::emit(const std::string& member, const std::string& a, const std::string& b) {
  bus::Message s = bus::Message::signal(kObjectPath, kCloudInterface, member.c_str());
  return s.append(a, b) && bus_.connection().send(s);
}

void BridgeService::reply_string(const bus::Message& call, const std::string& text) {
  // A text that cannot be sent is replaced by an error reply, so the caller does not wait until
  // its timeout.
  if (!bus_.connection().reply(call, text))
    reply_error(call, DBUS_ERROR_FAILED, "Reply text cannot be sent");
}

void BridgeService::reply_int(const bus::Message& call, int32_t value) {
  bus_.connection().reply(call, value);
}

void BridgeService::reply_error(const bus::Message& call, const char* name,
                                const std::string& text) {
  bus_.connection().reply_error(call, name, text);
}

}  // namespace corvex::bridge
