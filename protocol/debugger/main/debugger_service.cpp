/*
 * Serves a cloud console's Modbus debugging commands over D-Bus. Run reads the gateway's identity,
 * subscribes its request topic at the MQTT bridge, claims the service name and enters the loop. A
 * bridge event passes through OnMessage to ParseAndSendMessage, which finds the handler in
 * Commands and publishes its answer with SendReplyMessage. Handlers check the JSON parameters
 * first, then mostly forward to the driver through CallDriver, and FromDriver turns its answer
 * into a console reply. Connect fills stored_ with the current device, which later commands and
 * replies use until Disconnect clears it. Handlers run inside the loop, so a slow call also holds
 * up the watchdog feeding.
 */
#include "main/debugger_service.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/json_input.h"
#include "common/log.h"
#include "corvex/clock.h"
#include "corvex/settings.h"
#include "viewmodel/row_view.h"

namespace regscope::service {

namespace bus = corvex::bus;
using common::Error;
using common::kCodeFailed;
using common::kCodeInvalid;
using common::kCodeOk;
using common::kCodeUninitialized;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

namespace {

constexpr char kBridgeName[] = "iot.bridge.mqtt";
constexpr char kBridgePath[] = "/iot/bridge/mqtt";
constexpr char kConfigName[] = "iot.dmp.configmanager";
constexpr char kConfigPath[] = "/iot/dmp/configmanager";
constexpr char kCredentialName[] = "iot.gateway.credential";
constexpr char kCredentialPath[] = "/iot/gateway/credential";
// In seconds, while the feeding period in the settings is in milliseconds: 300 here compares with
// 300000 there.
constexpr int kWatchdogCountdownS = 300;
// Limits calls to the bridge, configuration and credential services. Driver calls use
// settings_.driver_timeout_ms instead.
constexpr int kPeerTimeoutMs = 10000;
// CallDriver puts a preset into the answer before calling, so this is what the console reads when
// the driver's reply holds no string. The connection commands use the variant with the full stop.
constexpr char kPresetReply[] = "Uninitialized reply message";
constexpr char kPresetConnectionReply[] = "Uninitialized reply message.";
constexpr char kCloudRegion[] = "cn-daily";

std::string raw_text(const rapidjson::Value& v) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  v.Accept(w);
  return sb.GetString();
}

// Reads an optional string member of an object (absent or null: ""); the reason on a type
// error or when `obj` is not an object.
std::string string_member(const rapidjson::Value& obj, const char* key, std::string& out) {
  // FindMember may be used on an object only; rapidjson asserts on other types. Callers rely on
  // this test too: once string_member has succeeded on a document, they call FindMember on it
  // directly.
  if (!obj.IsObject()) return "expected a JSON object";
  auto it = obj.FindMember(key);
  // `out` is not touched here, so the caller's initial value stands for an absent member.
  if (it == obj.MemberEnd() || it->value.IsNull()) return std::string();
  if (!it->value.IsString()) return std::string("member \"") + key + "\" is not a string";
  // The explicit length keeps strings with an embedded NUL whole.
  out.assign(it->value.GetString(), it->value.GetStringLength());
  return std::string();
}

// Parses a request's parameters and reads their "identifier"; "" on success, else the reason.
std::string identifier_params(const std::string& params, rapidjson::Document& p,
                              std::string& identifier) {
  // The first failure wins: a step runs while `why` is still empty, and the handlers below chain
  // their own checks the same way. The document belongs to the caller, who reads further members
  // from it afterwards.
  std::string why = common::ParseJson(params, p);
  if (why.empty()) why = string_member(p, "identifier", identifier);
  return why;
}

// Reads a row member ("content"); the reason when it is missing or does not read as a row.
std::string row_member(const rapidjson::Value& obj, const char* key,
                       viewmodel::ModbusRowView& row) {
  // An absent or null member returns "" and leaves `row` as the caller constructed it. A caller
  // that must tell "no content" from a default row has to look the member up itself, as
  // NewProperty does with the driver's answer.
  if (!obj.IsObject()) return "expected a JSON object";
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || it->value.IsNull()) return std::string();
  Error e = row.FromJson(it->value);
  return e.failed() ? e.message : std::string();
}

ConsoleReply failure(int code, const std::string& message) {
  ConsoleReply r;
  r.code = code;
  r.message = message;
  return r;
}

// Logs `message` as a warning and answers the console with it.
ConsoleReply warned_failure(int code, const std::string& message) {
  RS_WARN("%s", message.c_str());
  return failure(code, message);
}

// The code keeps the 0 that ConsoleReply starts with. `data` must be JSON text already, or empty
// for a reply without data.
ConsoleReply success(const std::string& data = std::string()) {
  ConsoleReply r;
  r.message = "success";
  r.data = data;
  return r;
}

// Builds the pair the console expects for one row. With identifier "t1" and empty content the
// result is {"identifier":"t1","content":null}.
std::string identifier_and_content(const std::string& identifier, const std::string& content) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.StartObject();
  w.Key("identifier");
  w.String(identifier.c_str(), rapidjson::SizeType(identifier.size()));
  w.Key("content");
  if (content.empty()) {
    w.Null();
  } else {
    // RawValue copies the text without checking it, so malformed content would make the whole
    // reply malformed.
    w.RawValue(content.c_str(), content.size(), rapidjson::kObjectType);
  }
  w.EndObject();
  return sb.GetString();
}

}  // namespace

// Stops at the first bad option and returns false with `error` set; options read before that one
// are already stored in `s`.
bool ParseCommandLine(int argc, char** argv, Settings& s, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the option and advances `i`, so the loop does not read the value as
    // an option of its own.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    // Accepts a decimal number that fills the whole argument. With a minimum of 1, "12x" fails on
    // the leftover x, and "0" fails on the range. An empty string is tested separately, since
    // strtol then stops at the terminator just as it does after a good number. The upper limit
    // keeps the cast to int from changing the value where long is wider.
    auto number = [&](int& out, int min) {
      std::string v;
      if (!value(v)) return false;
      char* end = nullptr;
      const long n = strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < min || n > 0x7fffffff) {
        error = a + ": not a number of " + std::to_string(min) + " or more: " + v;
        return false;
      }
      out = int(n);
      return true;
    };
    std::string v;
    if (a == "-v") {
      s.verbose = true;
    } else if (a == "--log-port") {
      if (!number(s.log_port, 1)) return false;
    } else if (a == "--driver-timeout-ms") {
      if (!number(s.driver_timeout_ms, 1)) return false;
    } else if (a == "--watchdog-period-ms") {
      if (!number(s.watchdog_period_ms, 1)) return false;
    } else if (a == "--endpoint-cn-daily" || a == "--endpoint-cn-shanghai") {
      if (!value(v)) return false;
      if (v.compare(0, 8, "https://") != 0) {
        error = a + ": only https:// endpoints are accepted: " + v;
        return false;
      }
      // The rest of the option name is the region key: "--endpoint-cn-shanghai" sets the entry
      // "cn-shanghai". The keys have the same form as kCloudRegion.
      s.cloud.endpoints[a.substr(strlen("--endpoint-"))] = v;
    } else if (a == "--api-ca") {
      if (!value(v)) return false;
      s.cloud.extra_ca_file = corvex::run_path(v);
    } else {
      error = "unknown option " + a;
      return false;
    }
  }
  return true;
}

DebuggerService::DebuggerService(Settings settings) : settings_(std::move(settings)) {}

// Maps the console's method names, matched with exact case, to handlers. The table is built on the
// first call and shared afterwards. A new command needs an entry here and a member function with
// the common handler signature.
const std::map<std::string, DebuggerService::Command>& DebuggerService::Commands() {
  static const std::map<std::string, Command> kCommands = {
      {"connect", &DebuggerService::Connect},
      {"disconnect", &DebuggerService::Disconnect},
      {"keepAlive", &DebuggerService::KeepAlive},
      {"getState", &DebuggerService::GetState},
      {"readProperty", &DebuggerService::ReadProperty},
      {"writeProperty", &DebuggerService::WriteProperty},
      {"readPropertyWithContent", &DebuggerService::ReadPropertyWithContent},
      {"writePropertyWithContent", &DebuggerService::WritePropertyWithContent},
      {"newProperty", &DebuggerService::NewProperty},
      {"getProperty", &DebuggerService::GetProperty},
      {"editProperty", &DebuggerService::EditProperty},
      {"removeProperty", &DebuggerService::RemoveProperty},
      {"getPropertyList", &DebuggerService::GetPropertyList},
      {"getAllProperties", &DebuggerService::GetAllProperties},
      {"updatePropertyList", &DebuggerService::UpdatePropertyList},
      {"saveTslConfig", &DebuggerService::SaveTslConfig},
      {"createModelConfig", &DebuggerService::CreateModelConfig},
      {"createPropertyList", &DebuggerService::CreatePropertyList},
      {"fetchServerTslConfig", &DebuggerService::FetchServerTslConfig},
  };
  return kCommands;
}

// Start and main loop.

namespace {

DBusHandlerResult no_methods(DBusConnection*, DBusMessage*, void*) {
  // Calls are answered in the main loop's message handler; nothing reaches this.
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace

// Returns 0 after a requested stop. It returns 1 when the bus cannot be reached, the object cannot
// be exported, the service name cannot be owned, or the connection is lost in the loop. A failed
// match rule, owner watch or subscription is logged and the start goes on.
int DebuggerService::Run() {
  common::LogOptions log_options;
  log_options.echo_stdout = settings_.verbose;
  log_options.port = settings_.log_port;
  common::InitLog("DebuggerProxy", "Modbus", log_options);

  bus::Error err;
  conn_ = bus::Connection::open(err);
  if (!conn_) {
    RS_WARN("Unable to connect to DBus.");
    return 1;
  }
  static const DBusObjectPathVTable kVTable = {nullptr, no_methods, nullptr,
                                               nullptr, nullptr,    nullptr};
  bus::Error export_err;
  if (!dbus_connection_try_register_object_path(conn_.get(), "/", &kVTable, this,
                                                export_err.get())) {
    RS_WARN("Unable to export interface to DBus: %s", export_err.message());
    return 1;
  }

  // Has to come before Subscribe, which sends the request topic that is put together here.
  ReadIdentity();
  bus::Error match_err;
  // The match rule is in place before the topic is subscribed, so an event that follows the
  // subscription at once still reaches this connection.
  if (!conn_.add_match("type='signal',sender='iot.bridge.mqtt',interface='iot.bridge.mqtt',"
                       "member='subscribe_event'",
                       match_err)) {
    RS_WARN("Unable to add a match for subscribe_event: %s", match_err.message());
  }
  bus::Error owner_err;
  // OnMessage depends on this watch to tell whether an event comes from the bridge's current
  // owner.
  if (!senders_.watch(conn_, kBridgeName, owner_err)) {
    RS_WARN("Unable to follow the owner of %s: %s", kBridgeName, owner_err.message());
  }
  Subscribe();

  bus::Error name_err;
  // Without queueing, a name held by another process gives a different result code at once instead
  // of a place in line. A second instance therefore ends at the ownership test below rather than
  // running without the name.
  const int r = conn_.request_name(kServiceName, DBUS_NAME_FLAG_DO_NOT_QUEUE, name_err);
  if (r < 0) {
    RS_WARN("Unable to connect to Request welllknown name.");
    return 1;
  }
  if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    RS_WARN("Can't get PrimaryOwner of well-known name %s, did you registered before?",
            kServiceName);
    RS_WARN("Unable to connect to Request welllknown name.");
    return 1;
  }

  FeedDog();
  RS_INFO("Entering main loop.");
  // OnTimer measures idle time from this value, so it needs a real start time before the loop
  // runs.
  last_signal_ms_ = corvex::mono_ms();
  bus::stop_loop_on_signals(loop_);
  // The last argument is the first wait in milliseconds; after that, OnTimer returns how long to
  // wait next.
  const int rc = loop_.run(
      conn_, [this](const bus::Message& m) { OnMessage(m); }, [this] { return OnTimer(); },
      settings_.watchdog_period_ms);
  if (rc != 0) {
    RS_WARN("Lost the bus connection.");
    return 1;
  }
  RS_INFO("Stopped.");
  return 0;
}

// Expects a status code followed by the value. An empty string stands for any failure, so a caller
// cannot tell it from a setting that is really empty.
std::string DebuggerService::GetConfig(const std::string& key) {
  bus::Message m = bus::Message::method_call(kConfigName, kConfigPath, kConfigName, "get_config");
  if (!m.append(key)) return std::string();
  bus::Error err;
  bus::Message reply = conn_.call(m, kPeerTimeoutMs, err);
  int32_t code = -1;
  std::string value;
  bus::Reader r(reply);
  // The order of the tests matters: the reply must exist before it is read, and the code has to be
  // taken off before the string behind it.
  if (!reply || !r.next_int32(code) || !r.next_string(value) || code != kCodeOk) {
    RS_WARN("Unable to read %s from the configuration service%s%s", key.c_str(),
            err.is_set() ? ": " : "", err.message());
    return std::string();
  }
  return value;
}

// Builds both topics from the gateway's identity. Product key "a1" and device name "d1" give the
// prefix "/sys/a1/d1/", followed by the request or reply suffix. The device name is not asked for
// when there is no product key, and if either is empty the prefix becomes "/sys///".
void DebuggerService::ReadIdentity() {
  std::string pk = GetConfig("gw_system_productkey");
  std::string dn = pk.empty() ? std::string() : GetConfig("gw_system_devicename");
  if (dn.empty()) pk.clear();  // Either both or neither.
  const std::string prefix = "/sys/" + pk + "/" + dn + "/";
  request_topic_ = prefix + kRequestTopicSuffix;
  reply_topic_ = prefix + kReplyTopicSuffix;
  RS_INFO("Console requests on %s, replies on %s", request_topic_.c_str(), reply_topic_.c_str());
}

// Asks the bridge to deliver the request topic to this service's bus name. The outcome is only
// logged, and nothing here repeats a failed attempt.
void DebuggerService::Subscribe() {
  bus::Message m = bus::Message::method_call(kBridgeName, kBridgePath, kBridgeName, "subscribe");
  Error result(common::kCodeBridgeUnanswered, "unknown error");
  bus::Error err;
  bus::Message reply;
  // If the arguments cannot be appended, `reply` stays empty and the failure takes the same path
  // as a call without an answer.
  if (m.append(request_topic_, std::string(kServiceName), int32_t(0)))
    reply = conn_.call(m, kPeerTimeoutMs, err);
  std::string text;
  bus::Reader r(reply);
  if (!reply || !r.next_string(text)) {
    RS_WARN("Unable to subscribe topic on cloud: %s.", err.is_set() ? err.message() : "no reply");
    return;
  }
  if (!result.FromJson(text)) {
    RS_WARN("unable to parse reply from cloud proxy: %s, raw reply: %s", "not a JSON object",
            text.c_str());
    RS_WARN("Unable to subscribe topic on cloud: %s.", "unparsable reply");
    return;
  }
  if (result.code != kCodeOk) {
    const std::string why = "[" + std::to_string(result.code) + "] " + result.message;
    RS_WARN("unable to subscribe topic with cloud: %s, raw reply: %s", why.c_str(), text.c_str());
    RS_WARN("Unable to subscribe topic on cloud: %s.", why.c_str());
  }
}

// Called before the loop starts, for each event accepted from the bridge, and from OnTimer after
// an idle period. A failed send is only logged; the next of these occasions tries again.
void DebuggerService::FeedDog() {
  // The proxy's signal leaves from its exported object "/".
  if (bus::feed_dog(conn_, "/", kServiceName, "main_loop", kWatchdogCountdownS)) {
    RS_DEBUG("Successfully fed dog.");
  } else {
    RS_WARN("Unable to feedDog: %s", "the signal could not be sent");
  }
}

// Returns the milliseconds until the next check. With a period of 120000 and the last signal 50000
// ms ago it returns 70000 and feeds nothing; from 120000 ms on it feeds and returns the full
// period.
int DebuggerService::OnTimer() {
  // The feeding period restarts with every signal, as a wait for "a signal or 120 s" does.
  const int64_t idle = corvex::mono_ms() - last_signal_ms_;
  // The cast is lossless: the clock is monotonic, so the remainder is no larger than the period,
  // which is an int itself.
  if (idle < settings_.watchdog_period_ms) return int(settings_.watchdog_period_ms - idle);
  RS_INFO("time to feed dog,");
  FeedDog();
  RS_INFO("Next feeding time will be 2 minutes later.");
  // Feeding counts as activity too. Without this the idle time would stay above the period, and
  // each later call would feed again.
  last_signal_ms_ = corvex::mono_ms();
  return settings_.watchdog_period_ms;
}

// Sorts what the loop receives: method calls get an error reply, signals from the bridge become
// console commands, and other message types are dropped.
void DebuggerService::OnMessage(const bus::Message& m) {
  if (m.type() == DBUS_MESSAGE_TYPE_METHOD_CALL) {
    // The exported object offers no methods: commands arrive only through the bridge.
    const bool ours = m.path() == "/";
    conn_.reply_error(m, ours ? DBUS_ERROR_UNKNOWN_METHOD : DBUS_ERROR_UNKNOWN_OBJECT,
                      ours ? "No such method" : "No such object");
    return;
  }
  if (m.type() != DBUS_MESSAGE_TYPE_SIGNAL) return;
  last_signal_ms_ = corvex::mono_ms();
  // The owner watch sees signals first, because sent_by below relies on it knowing who holds the
  // bridge's name at the moment.
  if (senders_.observe(m)) return;
  if (!m.is_signal(kBridgeName, "subscribe_event")) {
    RS_DEBUG("Received signal: %s.%s", m.interface().c_str(), m.member().c_str());
    return;
  }
  // The match rule takes broadcasts from the bridge only, but any client can address the
  // signal to this service directly.
  if (!senders_.sent_by(conn_, m, kBridgeName)) {
    RS_WARN("Ignored subscribe_event from %s: not the cloud bridge", m.sender().c_str());
    return;
  }
  FeedDog();
  // The payload is the second value, whatever the first one is.
  DBusMessageIter it;
  // The iterator steps over the first argument without looking at its type. A message with a
  // single argument, or with a second one that is not a string, falls through to the warning
  // below.
  if (dbus_message_iter_init(m.get(), &it) && dbus_message_iter_next(&it) &&
      dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
    const char* payload = nullptr;
    // libdbus returns a pointer into the message, which still owns the text. ParseAndSendMessage
    // takes a std::string, so the text is copied for the call.
    dbus_message_iter_get_basic(&it, &payload);
    ParseAndSendMessage(payload ? payload : "");
    return;
  }
  // Describes the unexpected message as JSON for the log only; the console gets no answer to it.
  rapidjson::StringBuffer sb;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("member");
  w.String(m.member().c_str());
  w.Key("signature");
  w.String(m.signature().c_str());
  w.Key("sender");
  w.String(m.sender().c_str());
  w.EndObject();
  RS_WARN("Received unknown message: %s", sb.GetString());
}

// Handles one console request from payload to published reply. Parse errors are logged but do not
// end the request by themselves, since the parser keeps the members it could read. A payload that
// cannot be read at all leaves the protocol empty, and the protocol test then drops it.
void DebuggerService::ParseAndSendMessage(const std::string& payload) {
  std::string outer_error, inner_error;
  ConsoleRequest request = ParseConsoleRequest(payload, outer_error, inner_error);
  if (!outer_error.empty()) RS_WARN("Unable to get data from cloud: %s", outer_error.c_str());
  if (!inner_error.empty()) RS_WARN("Unable to parse message from cloud: %s", inner_error.c_str());
  // Requests for other protocols get no reply, and neither do unknown methods below.
  if (!IsModbusProtocol(request.protocol)) {
    RS_INFO("Ignored command protocol=%s", request.protocol.c_str());
    return;
  }
  const auto& commands = Commands();
  auto it = commands.find(request.method);
  if (it == commands.end()) {
    RS_WARN("Unable to get method from payload: %s", request.method.c_str());
    return;
  }
  RS_INFO("Console request %s (%s)", request.method.c_str(), request.requestId.c_str());
  Reply reply;
  std::string what;
  if (!bus::run_guarded([&] { reply = (this->*(it->second))(request); }, &what)) {
    // Nothing of a command may end the service; an unexpected failure is still answered.
    reply = failure(kCodeFailed, "internal error: " + what);
  }
  // An empty Reply means that nothing is published. FetchServerTslConfig returns one when it
  // cannot read the cloud's answer.
  if (!reply) return;
  // The reply names the request's device only if both parts are present; otherwise both come from
  // stored_, so the two sources are never mixed. stored_ is read after the handler has run, so a
  // successful connect is already answered with the device it has just stored.
  const bool own_device = !request.productKey.empty() && !request.deviceName.empty();
  const std::string payload_out =
      BuildReplyPayload(request, own_device ? request.productKey : stored_.productKey,
                        own_device ? request.deviceName : stored_.deviceName, *reply);
  Error e = SendReplyMessage(payload_out);
  if (e.failed()) RS_WARN("%s", e.message.c_str());
}

// Publishes on the reply topic and waits for the bridge's verdict. The answer starts as
// "unanswered", so a call that cannot be built, a time-out or a reply without a string all end in
// the error branch.
Error DebuggerService::SendReplyMessage(const std::string& payload) {
  Error answer(common::kCodeBridgeUnanswered, "unknown error");
  bus::Message m = bus::Message::method_call(kBridgeName, kBridgePath, kBridgeName, "publish");
  bus::Error err;
  bus::Message reply;
  if (m.append(reply_topic_, payload, int32_t(0))) reply = conn_.call(m, kPeerTimeoutMs, err);
  std::string text;
  bus::Reader r(reply);
  if (reply && r.next_string(text)) answer.FromJson(text);
  if (answer.code != kCodeOk) {
    return Error(kCodeFailed, "Unable to pulish message " + payload + " to cloud proxy: [" +
                                  std::to_string(answer.code) + "] " +
                                  (err.is_set() ? std::string(err.message()) : answer.message));
  }
  RS_DEBUG("successfully published %s to cloud proxy", payload.c_str());
  return Error();
}

// Driver calls.

template <typename... Args>
DebuggerService::DriverCall DebuggerService::CallDriver(const char* member, const char* preset,
                                                        const Args&... args) {
  // Makes one blocking call and records how far it got. `sent` false means there was no reply, and
  // `bus_error` says why. `sent` true with `parsed` false means a reply came but did not read as
  // an answer; `raw` then holds its text, if it had any. Callers must test `sent` before they
  // trust `answer`, which until then holds the preset.
  DriverCall c;
  c.answer = Error(kCodeUninitialized, preset);
  // The driver's members are called without an interface.
  bus::Message m = bus::Message::method_call(kDriverName, "/", nullptr, member);
  // Every call has the same time-out, "GetConnectionInfo" included: a driver that never
  // answered it would otherwise stop the console and the watchdog feeding for good.
  if (!m || !m.append(args...)) {
    c.bus_error = "unable to build the call";
    return c;
  }
  bus::Error err;
  bus::Message reply = conn_.call(m, settings_.driver_timeout_ms, err);
  if (!reply) {
    c.bus_error = err.is_set() ? std::string(err.name()) + ": " + err.message() : "no reply";
    return c;
  }
  c.sent = true;
  bus::Reader r(reply);
  // A reply without a string leaves `raw` empty, `parsed` false and the preset answer in place.
  if (r.next_string(c.raw)) c.parsed = c.answer.FromJson(c.raw);
  return c;
}

// Translates a finished driver call into a console reply. Without a reply the console gets
// kCodeFailed and the bus error; otherwise the driver's own code, message and params are passed
// on, including its failures.
ConsoleReply DebuggerService::FromDriver(const DriverCall& call, const char* what) {
  if (!call.sent) {
    RS_WARN("Unable to call %s on debugger: %s", what, call.bus_error.c_str());
    return failure(kCodeFailed, call.bus_error);
  }
  ConsoleReply r;
  r.code = call.answer.code;
  // "success" fills in only for a good code without a message. A failure with an empty message
  // stays empty.
  r.message =
      call.answer.code == kCodeOk && call.answer.message.empty() ? "success" : call.answer.message;
  r.data = call.answer.params;
  return r;
}

// Commands.

DebuggerService::Reply DebuggerService::Connect(const ConsoleRequest& req) {
  // Opens a connection in two stages. First all the input is checked: the parameters, then
  // "connection" and "deviceConfig", which are strings holding JSON of their own. Only then is the
  // driver called, to close an open connection, set up the new one and open it. Bad input
  // therefore never disturbs a connection that is already open.
  rapidjson::Document params;
  std::string why = common::ParseJson(req.params, params);
  std::string connection, device_config, product_key, device_name;
  if (why.empty()) why = string_member(params, "connection", connection);
  if (why.empty()) {
    // Calling FindMember is allowed here because string_member has just established that `params`
    // is an object.
    auto dev = params.FindMember("device");
    if (dev != params.MemberEnd() && !dev->value.IsNull()) {
      why = string_member(dev->value, "productKey", product_key);
      if (why.empty()) why = string_member(dev->value, "deviceName", device_name);
      if (why.empty()) why = string_member(dev->value, "deviceConfig", device_config);
    }
  }
  if (!why.empty()) {
    RS_WARN("Unable to parse connect command: %s, params=%s", why.c_str(), req.params.c_str());
    return failure(kCodeInvalid, why);
  }

  // The connection text is parsed to check it and the types of three members. The driver later
  // receives the original text, not a rebuilt one.
  rapidjson::Document conn_info;
  why = common::ParseJson(connection, conn_info);
  std::string server_id, name, protocol;
  if (why.empty()) why = string_member(conn_info, "serverId", server_id);
  if (why.empty()) why = string_member(conn_info, "name", name);
  if (why.empty()) why = string_member(conn_info, "protocol", protocol);
  if (!why.empty()) {
    RS_WARN("Unable to parse connection info from cloud: %s, params=%s", why.c_str(),
            req.params.c_str());
    return failure(kCodeInvalid, why);
  }

  rapidjson::Document device;
  why = common::ParseJson(device_config, device);
  // Zero lies outside the accepted range, so a configuration without "slaveId" is refused by the
  // range check below.
  int64_t slave_id = 0;
  std::string device_server_id;
  if (why.empty()) {
    if (!device.IsObject()) {
      why = "expected a JSON object";
    } else {
      auto it = device.FindMember("slaveId");
      if (it != device.MemberEnd() && !it->value.IsNull()) {
        if (!it->value.IsInt64()) {
          why = "member \"slaveId\" is not an integer";
        } else {
          slave_id = it->value.GetInt64();
        }
      }
      if (why.empty()) why = string_member(device, "serverId", device_server_id);
    }
  }
  if (!why.empty()) {
    RS_WARN("Unable to parse device info from cloud: %s, params.device.deviceConfig=%s",
            why.c_str(), device_config.c_str());
    return failure(kCodeInvalid, why);
  }
  // Modbus addresses single devices with 1 to 247; 0 is broadcast and the values above 247 are
  // reserved. The check also makes the cast to int32_t in the SetupConnection call lossless,
  // although the JSON may hold any 64-bit integer.
  if (slave_id < 1 || slave_id > 247) {
    return warned_failure(kCodeInvalid, "Received invalid slave ID : " + std::to_string(slave_id));
  }
  RS_INFO("Got Connection info: SlaveID=%lld", static_cast<long long>(slave_id));

  DriverCall opened = CallDriver("IsConnectionOpened", kPresetConnectionReply);
  if (!opened.sent) {
    return warned_failure(kCodeFailed,
                          "Failed to check connection status on o: " + opened.bus_error);
  }
  if (opened.answer.code != kCodeOk) return FromDriver(opened, "IsConnectionOpened");
  // The driver's params are compared as text, and anything other than exactly "true" counts as
  // closed.
  if (opened.answer.params == "true") {
    RS_INFO("Connection was opened before, trying to close it.");
    DriverCall closed = CallDriver("CloseConnection", kPresetConnectionReply);
    if (!closed.sent) {
      return warned_failure(
          kCodeFailed,
          "A connection was opened before, failed to call closing method on debugger: " +
              closed.bus_error);
    }
    // A connection that cannot be closed ends the command here, so SetupConnection is never called
    // on top of it. The driver's code is passed to the console.
    if (closed.answer.code != kCodeOk) {
      return warned_failure(closed.answer.code, "Unable to close connection on gateway: [" +
                                                    std::to_string(closed.answer.code) + "] " +
                                                    closed.answer.message);
    }
  }

  // Setup hands over the connection text and the slave ID; OpenConnection takes no arguments and
  // works from what was set up here.
  DriverCall setup =
      CallDriver("SetupConnection", kPresetConnectionReply, connection, int32_t(slave_id));
  if (!setup.sent) {
    return warned_failure(kCodeFailed,
                          "Unable to call SetupConnection on debugger: " + setup.bus_error);
  }
  if (setup.answer.code != kCodeOk) {
    return warned_failure(setup.answer.code, "Unable to setup connection info on gateway: [" +
                                                 std::to_string(setup.answer.code) + "] " +
                                                 setup.answer.message);
  }

  DriverCall open = CallDriver("OpenConnection", kPresetConnectionReply);
  if (!open.sent) {
    return warned_failure(kCodeFailed, "Failed to call OpenConnection on o: " + open.bus_error);
  }
  if (open.answer.code != kCodeOk) {
    return warned_failure(open.answer.code, "Debugger was failed to open connection: [" +
                                                std::to_string(open.answer.code) + "] " +
                                                open.answer.message);
  }

  // Written only after the driver has opened the connection, so a failed connect leaves the
  // earlier values. GetState reports these fields, replies fall back on them, and the TSL and
  // model commands take their product key from here.
  stored_.productKey = product_key;
  stored_.deviceName = device_name;
  stored_.deviceConfig = device_config;
  stored_.connection = connection;
  return success();
}

// Clears the stored device only once the driver has confirmed the close, so a failed disconnect
// keeps the product key for later commands. The reply is built anew, which drops any params the
// driver returned.
DebuggerService::Reply DebuggerService::Disconnect(const ConsoleRequest&) {
  DriverCall c = CallDriver("CloseConnection", kPresetConnectionReply);
  ConsoleReply r = FromDriver(c, "CloseConnection");
  if (r.code != kCodeOk) return r;
  stored_ = StoredInfo();
  return success();
}

// Sends without waiting, so this command cannot hold up the loop for the driver's time-out.
// Success means that the call was sent, not that the driver handled it.
DebuggerService::Reply DebuggerService::KeepAlive(const ConsoleRequest&) {
  bus::Message m = bus::Message::method_call(kDriverName, "/", nullptr, "KeepAlive");
  // Marks the call as needing no answer, so the driver may leave the reply out.
  if (m) dbus_message_set_no_reply(m.get(), TRUE);
  if (!m || !conn_.send(m)) {
    RS_WARN("Keepalive failed: %s", "the call could not be sent");
    return failure(kCodeFailed, "the call could not be sent");
  }
  return success();
}

// Combines two sources: the driver tells whether a connection is open and what it is, while the
// device part comes from stored_. If the driver reports no open connection, the reply holds the
// state alone.
DebuggerService::Reply DebuggerService::GetState(const ConsoleRequest&) {
  DriverCall opened = CallDriver("IsConnectionOpened", kPresetConnectionReply);
  if (!opened.sent) {
    return warned_failure(kCodeFailed, "Unable to check if connection opened: " + opened.bus_error);
  }
  if (opened.answer.code != kCodeOk) return FromDriver(opened, "IsConnectionOpened");
  if (opened.answer.params != "true") return success("{\"state\":\"disconnected\"}");

  DriverCall info = CallDriver("GetConnectionInfo", kPresetConnectionReply);
  if (!info.sent) {
    RS_WARN("Unable to get GetConnectionInfo reply from debugger: %s", info.bus_error.c_str());
    return failure(kCodeFailed, "Unable to get GetConnectionInfo reply from debugger");
  }
  if (info.answer.code != kCodeOk) return FromDriver(info, "GetConnectionInfo");
  rapidjson::StringBuffer sb;
  Writer w(sb);
  auto str = [&w](const char* key, const std::string& v) {
    w.Key(key);
    w.String(v.c_str(), rapidjson::SizeType(v.size()));
  };
  w.StartObject();
  str("state", "connected");
  // Written as a JSON string, not as nested JSON, so its quotes are escaped: {"a":1} arrives as
  // "{\"a\":1}". This is the form in which Connect takes its "connection" member.
  str("connection", info.answer.params);
  w.Key("device");
  w.StartObject();
  str("productKey", stored_.productKey);
  str("deviceName", stored_.deviceName);
  str("deviceConfig", stored_.deviceConfig);
  w.EndObject();
  w.EndObject();
  return success(sb.GetString());
}

DebuggerService::Reply DebuggerService::ReadProperty(const ConsoleRequest& req) {
  rapidjson::Document p;
  std::string identifier, value;
  std::string why = identifier_params(req.params, p, identifier);
  // Only the identifier goes to the driver, but a "value" of the wrong type still makes the
  // request invalid.
  if (why.empty()) why = string_member(p, "value", value);
  if (!why.empty()) return failure(kCodeInvalid, why);
  return FromDriver(CallDriver("Read", kPresetReply, identifier), "Read");
}

// The value has to be a JSON string: "5" is forwarded, the number 5 is refused. An absent value
// reaches the driver as an empty string.
DebuggerService::Reply DebuggerService::WriteProperty(const ConsoleRequest& req) {
  rapidjson::Document p;
  std::string identifier, value;
  std::string why = identifier_params(req.params, p, identifier);
  if (why.empty()) why = string_member(p, "value", value);
  if (!why.empty()) return failure(kCodeInvalid, why);
  return FromDriver(CallDriver("Write", kPresetReply, identifier, value), "Write");
}

// Reads with a row supplied by the console. The row passes through ModbusRowView, so the driver
// receives it as that type writes it. The request's identifier is checked but not copied into the
// row, unlike in NewProperty.
DebuggerService::Reply DebuggerService::ReadPropertyWithContent(const ConsoleRequest& req) {
  rapidjson::Document p;
  std::string identifier, value;
  viewmodel::ModbusRowView row;
  std::string why = identifier_params(req.params, p, identifier);
  if (why.empty()) why = string_member(p, "value", value);
  if (why.empty()) why = row_member(p, "content", row);
  if (!why.empty()) return failure(kCodeInvalid, why);
  return FromDriver(CallDriver("ReadPropertyWithContent", kPresetReply, row.ToJsonText()),
                    "ReadPropertyWithContent");
}

// Makes the same checks as ReadPropertyWithContent and sends the value as a second argument after
// the row.
DebuggerService::Reply DebuggerService::WritePropertyWithContent(const ConsoleRequest& req) {
  rapidjson::Document p;
  std::string identifier, value;
  viewmodel::ModbusRowView row;
  std::string why = identifier_params(req.params, p, identifier);
  if (why.empty()) why = string_member(p, "value", value);
  if (why.empty()) why = row_member(p, "content", row);
  if (!why.empty()) return failure(kCodeInvalid, why);
  return FromDriver(CallDriver("WritePropertyWithContent", kPresetReply, row.ToJsonText(), value),
                    "WritePropertyWithContent");
}

DebuggerService::Reply DebuggerService::NewProperty(const ConsoleRequest& req) {
  rapidjson::Document p;
  std::string identifier;
  viewmodel::ModbusRowView row;
  std::string why = identifier_params(req.params, p, identifier);
  if (why.empty()) why = row_member(p, "content", row);
  if (!why.empty()) return failure(kCodeInvalid, why);
  // The request's identifier replaces whatever identifier the content carried, so the row is added
  // under the name given beside it.
  row.Identifier = identifier;
  DriverCall c = CallDriver("AddRow", kPresetReply, row.ToJsonText());
  ConsoleReply r = FromDriver(c, "AddRow");
  // Without params there is nothing to reshape, and the driver's reply goes out as it is.
  if (r.code != kCodeOk || r.data.empty()) return r;
  // The driver's params are read as {"identifier","content": row}.
  rapidjson::Document answer;
  std::string answer_id;
  viewmodel::ModbusRowView answer_row;
  why = common::ParseJson(r.data, answer);
  if (why.empty()) why = string_member(answer, "identifier", answer_id);
  if (why.empty()) why = row_member(answer, "content", answer_row);
  if (!why.empty()) return failure(kCodeInvalid, why);
  // row_member accepts absent content silently, so the member is looked up again. This way the
  // console reads null when the driver sent no row, instead of a default row that does not exist.
  auto content = answer.FindMember("content");
  r.data = identifier_and_content(
      answer_id, content != answer.MemberEnd() && !content->value.IsNull() ? answer_row.ToJsonText()
                                                                           : std::string());
  return r;
}

// Wraps the driver's row together with the identifier that was asked for. If the driver answers
// well but without params, the content is null.
DebuggerService::Reply DebuggerService::GetProperty(const ConsoleRequest& req) {
  rapidjson::Document p;
  std::string identifier;
  std::string why = identifier_params(req.params, p, identifier);
  if (!why.empty()) return failure(kCodeInvalid, why);
  ConsoleReply r = FromDriver(CallDriver("GetRow", kPresetReply, identifier), "GetRow");
  if (r.code != kCodeOk) return r;
  r.data = identifier_and_content(identifier, r.data);
  return r;
}

// Passes the content on as the console wrote it, without going through ModbusRowView, so the
// driver sees just the members that were sent. Absent or null content becomes "{}".
DebuggerService::Reply DebuggerService::EditProperty(const ConsoleRequest& req) {
  rapidjson::Document p;
  std::string identifier;
  std::string why = identifier_params(req.params, p, identifier);
  std::string content = "{}";
  if (why.empty()) {
    auto it = p.FindMember("content");
    if (it != p.MemberEnd() && !it->value.IsNull()) {
      if (!it->value.IsObject()) {
        why = "member \"content\" is not an object";
      } else {
        content = raw_text(it->value);
      }
    }
  }
  if (!why.empty()) return failure(kCodeInvalid, why);
  ConsoleReply r = FromDriver(CallDriver("EditRow", kPresetReply, identifier, content), "EditRow");
  // When the driver returns no data, the reply still names the edited row, for example
  // {"identifier":"t1"}. JsonString adds the quotes and escapes the name.
  if (r.code == kCodeOk && r.data.empty())
    r.data = "{\"identifier\":" + JsonString(identifier) + "}";
  return r;
}

DebuggerService::Reply DebuggerService::RemoveProperty(const ConsoleRequest& req) {
  rapidjson::Document p;
  std::string identifier;
  std::string why = identifier_params(req.params, p, identifier);
  if (!why.empty()) return failure(kCodeInvalid, why);
  // The console's remove only looks the row up; the driver keeps it.
  ConsoleReply r = FromDriver(CallDriver("GetRow", kPresetReply, identifier), "GetRow");
  if (r.code == kCodeOk) r.message = "success";
  return r;
}

// Fetches several rows and pairs each with its identifier. The list goes to the driver as JSON
// text, after a check that it holds strings only. Without "identifiers" the driver is asked for
// "[]" and the console gets an empty array.
DebuggerService::Reply DebuggerService::GetPropertyList(const ConsoleRequest& req) {
  rapidjson::Document p;
  std::string why = common::ParseJson(req.params, p);
  size_t asked = 0;
  std::string identifiers = "[]";
  if (why.empty()) {
    if (!p.IsObject()) {
      why = "expected a JSON object";
    } else {
      auto it = p.FindMember("identifiers");
      if (it != p.MemberEnd() && !it->value.IsNull()) {
        if (!it->value.IsArray()) {
          why = "member \"identifiers\" is not an array";
        } else {
          for (const auto& v : it->value.GetArray())
            if (!v.IsString()) why = "member \"identifiers\" holds a value that is not a string";
          asked = it->value.Size();
          identifiers = raw_text(it->value);
        }
      }
    }
  }
  if (!why.empty()) return failure(kCodeInvalid, why);
  ConsoleReply r = FromDriver(CallDriver("GetRowList", kPresetReply, identifiers), "GetRowList");
  if (r.code != kCodeOk) return r;
  rapidjson::Document rows;
  // A good answer without params counts as an empty list.
  why = common::ParseJson(r.data.empty() ? "[]" : r.data, rows);
  if (why.empty() && !rows.IsArray()) why = "the driver's rows are not an array";
  if (!why.empty()) return failure(kCodeInvalid, why);
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.StartArray();
  size_t n = 0;
  for (const auto& v : rows.GetArray()) {
    // Caps the reply at the number of identifiers asked for. With two asked, n is 0 and 1 for the
    // rows written, and a third row ends the loop.
    if (n++ == asked) break;
    viewmodel::ModbusRowView row;
    // One row that cannot be read fails the whole command; the part already written is thrown
    // away.
    Error e = row.FromJson(v);
    if (e.failed()) return failure(kCodeInvalid, e.message);
    w.StartObject();
    w.Key("identifier");
    // The name comes from the row itself, not from the request, so no pairing by position with the
    // requested list is assumed.
    w.String(row.Identifier.c_str(), rapidjson::SizeType(row.Identifier.size()));
    w.Key("content");
    row.ToJson(w);
    w.EndObject();
  }
  w.EndArray();
  r.data = sb.GetString();
  return r;
}

DebuggerService::Reply DebuggerService::GetAllProperties(const ConsoleRequest&) {
  return FromDriver(CallDriver("GetAllRows", kPresetReply), "GetAllRows");
}

// Replaces the driver's whole list in one call. Here the parameters are an array, not an object.
// All entries are checked before the driver is called, so one bad entry leaves its list as it was.
// An empty array is valid and is sent as "[]".
DebuggerService::Reply DebuggerService::UpdatePropertyList(const ConsoleRequest& req) {
  rapidjson::Document p;
  std::string why = common::ParseJson(req.params, p);
  if (why.empty() && !p.IsArray()) why = "expected a JSON array";
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.StartArray();
  if (why.empty()) {
    for (const auto& entry : p.GetArray()) {
      std::string identifier;
      viewmodel::ModbusRowView row;
      why = string_member(entry, "identifier", identifier);
      if (why.empty()) why = row_member(entry, "content", row);
      if (!why.empty()) break;
      // The entry's own identifier wins over the one inside its content, as in NewProperty.
      row.Identifier = identifier;
      row.ToJson(w);
    }
  }
  // Also runs after a failed entry; the text is then discarded by the check below.
  w.EndArray();
  if (!why.empty()) return failure(kCodeInvalid, why);
  return FromDriver(CallDriver("OverwriteViewModel", kPresetReply, std::string(sb.GetString())),
                    "OverwriteViewModel");
}

// Takes its product key from the last successful connect, not from the request, whose parameters
// are ignored. CreateModelConfig does the same.
DebuggerService::Reply DebuggerService::SaveTslConfig(const ConsoleRequest&) {
  return FromDriver(CallDriver("UploadTSL", kPresetReply, stored_.productKey), "UploadTSL");
}

DebuggerService::Reply DebuggerService::CreateModelConfig(const ConsoleRequest&) {
  return FromDriver(CallDriver("CreateModelConfig", kPresetReply, stored_.productKey),
                    "CreateModelConfig");
}

DebuggerService::Reply DebuggerService::CreatePropertyList(const ConsoleRequest&) {
  return FromDriver(CallDriver("CreatePropertyList", kPresetReply), "CreatePropertyList");
}

// Gets temporary cloud keys over a bus connection of its own, opened on first use and kept. A
// returned Error without failure means that `out` is complete; after a failure `out` may be partly
// filled and must not be used.
Error DebuggerService::GetCredential(common::StsCredential& out) {
  if (!credential_conn_) {
    bus::Error err;
    bus::Connection c = bus::Connection::open(err);
    if (!c) {
      RS_WARN("Unable to connect to DBus: %s", err.message());
      return Error(kCodeFailed, "Unable to get global DBus Connection");
    }
    // The main connection owns the name already; the request only states who calls.
    bus::Error name_err;
    // Only a negative result is an error. The main connection holds the name, so the usual result
    // is that it is taken, and that is accepted.
    if (c.request_name(kServiceName, DBUS_NAME_FLAG_DO_NOT_QUEUE, name_err) < 0) {
      RS_WARN("Unable to connect to DBus: %s", name_err.message());
      return Error(kCodeFailed, "Unable to get global DBus Connection");
    }
    // Stored only after both steps have succeeded, so a failed attempt starts afresh on the next
    // call.
    credential_conn_ = std::move(c);
  }

  Error result(kCodeUninitialized, "");
  bus::Message m =
      bus::Message::method_call(kCredentialName, kCredentialPath, kCredentialName, "getCredential");
  bus::Error err;
  bus::Message reply;
  if (m.append(std::string())) reply = credential_conn_.call(m, kPeerTimeoutMs, err);
  std::string text;
  bus::Reader r(reply);
  if (!reply || !r.next_string(text)) {
    const std::string detail = std::string("Unable to get reply from credential: ") +
                               (err.is_set() ? err.message() : "no answer");
    return Error(kCodeFailed, "{\"detail\":" + JsonString(detail) + "}");
  }
  rapidjson::Document d;
  // Here `result` still has kCodeUninitialized and an empty message, so an unreadable answer
  // counts as a failure.
  if (!common::ParseJson(text, d).empty() || !d.IsObject()) {
    RS_WARN("Unable to get credential: %s", "the answer is not a JSON object");
    return result;
  }
  auto code = d.FindMember("code");
  if (code != d.MemberEnd() && code->value.IsInt()) result.code = code->value.GetInt();
  auto message = d.FindMember("message");
  // The message may be any JSON type and is kept as JSON text, so a plain string keeps its quotes.
  if (message != d.MemberEnd() && !message->value.IsNull())
    result.message = raw_text(message->value);
  if (result.code != kCodeOk) {
    RS_WARN("Unable to get credential: %s", result.message.c_str());
    return result;
  }
  auto data = d.FindMember("data");
  // `why` must be set before the next step: without a "data" member the iterator points past the
  // end and may not be dereferenced.
  std::string why = data == d.MemberEnd() ? "no data" : std::string();
  if (why.empty()) why = string_member(data->value, "accessKeyId", out.accessKeyId);
  if (why.empty()) why = string_member(data->value, "accessKeySecret", out.accessKeySecret);
  if (why.empty()) why = string_member(data->value, "securityToken", out.securityToken);
  // Both key parts are required, while an absent or empty security token is let through.
  if (why.empty() && (out.accessKeyId.empty() || out.accessKeySecret.empty()))
    why = "no access key";
  if (!why.empty()) {
    return Error(kCodeUninitialized, "incomplete answer from the credential service: " + why);
  }
  return Error();
}

// Works in order: credential, cloud client, a query for the connected product, then the driver's
// DownloadTsl. The cloud's answer acts as a gate only: its shape is checked and its text logged,
// but the console receives the driver's answer.
DebuggerService::Reply DebuggerService::FetchServerTslConfig(const ConsoleRequest&) {
  common::StsCredential credential;
  Error e = GetCredential(credential);
  if (e.failed()) return failure(e.code, e.message);

  common::NimbraHandler client;
  e = common::NewNimbraHandlerWithStsToken(kCloudRegion, credential, settings_.cloud, client);
  if (e.failed()) {
    RS_WARN("Unable to create SDK client: %s", e.message.c_str());
    return failure(e.code, "Unable to create SDK client: " + e.message);
  }
  if (stored_.productKey.empty()) {
    return failure(kCodeInvalid, "ProductKey is not set, call \"connect\" first.");
  }
  std::string body;
  e = common::CallNimbra(client, "ListProductCustomAbility", {{"ProductKey", stored_.productKey}},
                         body);
  if (e.failed()) {
    return warned_failure(e.code, "Unable to get product info from cloud: " + e.message);
  }
  RS_INFO("ListProductCustomAbility raw reply: %s", body.c_str());

  // {"RequestId","Success","Code","Data":{"AbilityInfo":[ability records]}}
  rapidjson::Document d;
  std::string why = common::ParseJson(body, d);
  if (why.empty() && !d.IsObject()) why = "expected a JSON object";
  if (why.empty()) {
    // Absent or null "Data" and "AbilityInfo" are accepted; only a wrong type stops the command
    // before the driver is called.
    auto data = d.FindMember("Data");
    if (data != d.MemberEnd() && !data->value.IsNull()) {
      if (!data->value.IsObject()) {
        why = "member \"Data\" is not an object";
      } else {
        auto info = data->value.FindMember("AbilityInfo");
        if (info != data->value.MemberEnd() && !info->value.IsNull() && !info->value.IsArray())
          why = "member \"AbilityInfo\" is not an array";
      }
    }
  }
  if (!why.empty()) {
    RS_WARN("Unable to get product info from reply message: %s, raw reply was: %s", why.c_str(),
            body.c_str());
    return std::nullopt;
  }

  DriverCall c = CallDriver("DownloadTsl", kPresetReply, stored_.productKey);
  // The log keeps the raw text because FromDriver passes on the answer's code, message and params,
  // but not `raw`.
  if (c.sent && !c.parsed)
    RS_WARN("Unable to parse reply: %s origin reply is: %s", "not a JSON object", c.raw.c_str());
  return FromDriver(c, "DownloadTsl");
}

}  // namespace regscope::service
