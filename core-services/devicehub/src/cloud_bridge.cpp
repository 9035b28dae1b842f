/*
 * Sends topology, login and registration requests over the bus and turns the bridge's JSON text
 * replies into result codes. addTopo, login, logout and deleteTopo share one path: simple_call
 * sends through bridge_call, then cc_bridge_result parses the text and decides which cloud codes
 * count as success. Registration has its own path, because its reply carries a device trinity:
 * cc_bridge_register makes the call and cc_bridge_parse_register reads the text. Both parsers work
 * on plain text and need no connection. Nothing is kept between calls; results leave through the
 * return code and the caller's output objects.
 */
#include "cloud_bridge.h"

#include <initializer_list>

#include "json_util.h"
#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

using corvex::bus::Connection;
using corvex::bus::Error;
using corvex::bus::Message;

namespace {

// The member `key` of the object `obj`; null when it is absent.
const rapidjson::Value* member_of(const rapidjson::Value& obj, const char* key) {
  auto m = obj.FindMember(key);
  return m == obj.MemberEnd() ? nullptr : &m->value;
}

bool accepted(int cloudCode, std::initializer_list<int> codes) {
  for (int c : codes)
    if (c == cloudCode) return true;
  return false;
}

// Sends one bridge call and reads the reply's string. 0, 100000 (no reply, bus error or a call
// that could not be built) or `unreadable` when the reply carries no string.
int bridge_call(Connection& conn, const char* member, std::initializer_list<std::string> args,
                int timeout_ms, int unreadable, std::string& text) {
  Message m = Message::method_call(kBridgeName, kBridgePath, kBridgeInterface, member);
  if (!m) return kInternal;
  // The arguments go out as strings in list order, so the order in each cc_bridge_* wrapper is the
  // order the bridge receives.
  for (const std::string& a : args)
    if (!m.append_string(a)) return kInternal;
  Error err;
  Message r = conn.call(m, timeout_ms, err);
  // The bus error is looked at before the reply, so that its name and text reach the log; the null
  // check below then covers a missing reply that came without an error.
  if (err.is_set()) {
    SLOG_ERROR("%s: %s\n", err.name(), err.message());
    return kInternal;
  }
  if (!r) return kInternal;
  corvex::bus::Reader rd(r);
  if (!rd.next_string(text)) return unreadable;
  return kOk;
}

// Joins the bus call and the reply check. A bus failure returns before `answer` is touched, so the
// caller can tell it from a cloud refusal by the code still being unset. `unreadable` covers only
// a reply without a string; text that is no valid JSON gets its code from the parser.
int simple_call(Connection& conn, const char* member, std::initializer_list<std::string> args,
                int timeout_ms, CloudAnswer& answer, int unreadable = kInternal) {
  std::string text;
  int rc = bridge_call(conn, member, args, timeout_ms, unreadable, text);
  if (rc != kOk) return rc;
  if (std::string(member) == "deleteTopo")
    SLOG_INFO("deleteTopo: received reply: %s", redact_secrets(text).c_str());
  return cc_bridge_result(member, text, answer);
}

}  // namespace

int cc_bridge_parse_reply(const std::string& reply, int expected, const char* action,
                          CloudAnswer& answer) {
  // Bridge replies are logged without any secret they might echo.
  rapidjson::Document d;
  // The order of these tests matters: HasMember needs an object, and operator[] needs a member
  // that exists, so each test guards the next one.
  if (!parse_json(reply, d) || !d.IsObject() || !d.HasMember("code") || !d["code"].IsInt()) {
    SLOG_ERROR("Unrecognized reply message from cloud: %s\n", redact_secrets(reply).c_str());
    return kBridgeReplyUnreadable;
  }
  auto p = d.FindMember("params");
  if (p == d.MemberEnd() || !p->value.IsObject()) {
    SLOG_ERROR("Can't %s online, reply from local proxy should contain key 'params': %s", action,
               redact_secrets(reply).c_str());
    return kBridgeReplyUnreadable;
  }
  auto c = p->value.FindMember("code");
  if (c == p->value.MemberEnd() || !c->value.IsInt()) {
    SLOG_ERROR("Can't %s online, reply from Cloud should contain: 'code', and it should be int: %s",
               action, redact_secrets(reply).c_str());
    return kBridgeReplyUnreadable;
  }
  // Stored before it is compared, because cc_bridge_result reads the code after this function has
  // reported failure. The earlier returns leave `answer` as the caller passed it.
  answer.code = c->value.GetInt();
  auto msg = p->value.FindMember("message");
  // The message is optional: when it is absent or not a string, the old value stays and the result
  // is unaffected.
  if (msg != p->value.MemberEnd() && msg->value.IsString()) answer.message = json_str(msg->value);
  if (answer.code == expected) {
    // The cloud code alone is not enough here. With {"code": 5, "params": {"code": 200}} the cloud
    // code matches, but the outer 5 still makes the result 100604.
    const int outer = d["code"].GetInt();
    if (outer == 0) return kOk;
    SLOG_ERROR("Unable to %s, local proxy replies: %d, origin reply: %s\n", action, outer,
               redact_secrets(reply).c_str());
    return kBridgeReplyUnreadable;
  }
  SLOG_ERROR("Can't %s online, cloud reply code: %d, it should be %d: %s", action, answer.code,
             expected, redact_secrets(reply).c_str());
  return kBridgeReplyUnreadable;
}

// Pass a fresh `answer`: its code 0 is in none of the lists below, so a reply that could not be
// parsed stays a failure. A code left over from an earlier call could be mistaken for this
// reply's.
int cc_bridge_result(const char* member, const std::string& reply, CloudAnswer& answer) {
  const std::string m = member ? member : "";
  int rc = cc_bridge_parse_reply(reply, 200, m.c_str(), answer);
  if (rc == kOk) return rc;
  // For {"code": 0, "params": {"code": 6402}} the parser logs an error and returns 100604 with
  // answer.code 6402; addTopo turns that into 0, while login, whose list holds only 6100, keeps
  // 100604. The log line therefore appears even for a code that is accepted here.
  if (m == "addTopo" && accepted(answer.code, {6402, 6100})) return kOk;
  if (m == "login" && accepted(answer.code, {6100})) return kOk;
  if (m == "logout" && accepted(answer.code, {520, 6100})) return kOk;
  return rc;
}

int cc_bridge_addTopo(Connection& conn, const std::string& productKey,
                      const std::string& deviceName, const std::string& deviceSecret,
                      int timeout_ms, CloudAnswer& answer) {
  return simple_call(conn, "addTopo", {productKey, deviceName, deviceSecret}, timeout_ms, answer);
}

int cc_bridge_login(Connection& conn, const std::string& productKey, const std::string& deviceName,
                    const std::string& deviceSecret, int timeout_ms, CloudAnswer& answer) {
  return simple_call(conn, "login", {productKey, deviceName, deviceSecret}, timeout_ms, answer);
}

int cc_bridge_logout(Connection& conn, const std::string& productKey, const std::string& deviceName,
                     int timeout_ms, CloudAnswer& answer) {
  return simple_call(conn, "logout", {productKey, deviceName}, timeout_ms, answer);
}

int cc_bridge_deleteTopo(Connection& conn, const std::string& productKey,
                         const std::string& deviceName, const std::string& deviceSecret,
                         int timeout_ms, CloudAnswer& answer) {
  // Unlike the other three members, a deleteTopo reply without a string gives 100604 instead of
  // 100000. It also has no list of extra codes in cc_bridge_result, so only cloud code 200
  // succeeds.
  return simple_call(conn, "deleteTopo", {productKey, deviceName, deviceSecret}, timeout_ms, answer,
                     kBridgeReplyUnreadable);
}

// Checks the reply from the outside in: outer code, "params", then the first entry of "data".
// `triple` is written only after every check has passed, so a failure leaves it unchanged.
// Failures return 100000, not the 100604 of cc_bridge_parse_reply.
int cc_bridge_parse_register(const std::string& reply, const std::string& productKey,
                             const std::string& localId, CloudTriple& triple) {
  // Redacted once at the start, because a reply to this request can hold a device secret and every
  // log line below prints it.
  const std::string shown = redact_secrets(reply);
  rapidjson::Document d;
  if (!parse_json(reply, d) || !d.IsObject() || !d.HasMember("code") || !d["code"].IsInt()) {
    SLOG_ERROR("Unrecognized reply message from cloud: %s\n", shown.c_str());
    return kInternal;
  }
  if (d["code"].GetInt() != 0) {
    SLOG_ERROR("Unable to register device: with ProductKey: %s, LocalId: %s, cloud reply: %d: %s\n",
               productKey.c_str(), localId.c_str(), d["code"].GetInt(), shown.c_str());
    return kInternal;
  }
  // The checks of "params" run in this order and the first that fails is the one logged.
  const rapidjson::Value* p = member_of(d, "params");
  const bool params_ok = p && p->IsObject();
  // These lookups yield null when "params" is not usable, so the chain below can test them in turn
  // without dereferencing a missing value.
  const rapidjson::Value* c = params_ok ? member_of(*p, "code") : nullptr;
  const rapidjson::Value* data = params_ok ? member_of(*p, "data") : nullptr;
  const char* fault = nullptr;
  if (!params_ok)
    fault = "Cloud response didn't include key 'params'";
  else if (!c)
    fault = "Cloud response didn't include key 'code'";
  else if (!c->IsNumber())
    fault = "Cloud return code should be a number";
  else if (!c->IsInt() || c->GetInt() != 200)
    fault = "Cloud failed to execute registration";
  else if (!data)
    fault = "Cloud response didn't include key 'data'";
  else if (!data->IsArray())
    fault = "Cloud response ['params']['data'] should be array";
  if (fault) {
    SLOG_ERROR("%s: %s.\n", fault, shown.c_str());
    return kInternal;
  }
  // Indexing an empty array is not allowed in RapidJSON, so the emptiness test comes first.
  // Entries after the first are ignored.
  const rapidjson::Value* first = data->Empty() ? nullptr : &(*data)[0];
  if (!first || !first->IsObject() || !first->HasMember("productKey") ||
      !first->HasMember("deviceName") || !first->HasMember("deviceSecret")) {
    SLOG_ERROR(
        "Cloud response data should include keys: 'productKey', 'deviceName', "
        "'deviceSecret': %s\n",
        shown.c_str());
    return kInternal;
  }
  const rapidjson::Value& e = *first;
  if (!e["productKey"].IsString() || !e["deviceName"].IsString() || !e["deviceSecret"].IsString()) {
    SLOG_ERROR(
        "Cloud response data in keys: 'productKey', 'deviceName', 'deviceSecret' should "
        "be string: %s\n",
        shown.c_str());
    return kInternal;
  }
  triple.productKey = json_str(e["productKey"]);
  triple.deviceName = json_str(e["deviceName"]);
  triple.deviceSecret = json_str(e["deviceSecret"]);
  return kOk;
}

// Makes its own bus call instead of using bridge_call, since a message that cannot be created
// gives 100002 here and a reply without a string is logged. The outer and cloud codes are not
// handed out; the caller sees only the return code.
int cc_bridge_register(Connection& conn, const std::string& productKey, const std::string& name,
                       const std::string& localId, int timeout_ms, CloudTriple* triple) {
  if (!triple) {
    SLOG_ERROR("cc_bridge_register: no output for the device trinity.");
    return kInternal;
  }
  Message m = Message::method_call(kBridgeName, kBridgePath, kBridgeInterface, "register");
  if (!m) return kNoMemory;
  if (!m.append(productKey, name)) return kInternal;
  Error err;
  Message r = conn.call(m, timeout_ms, err);
  if (err.is_set()) {
    SLOG_ERROR("%s: %s\n", err.name(), err.message());
    return kInternal;
  }
  if (!r) return kInternal;
  std::string text;
  corvex::bus::Reader rd(r);
  if (!rd.next_string(text)) {
    SLOG_ERROR("Unrecognized reply message from cloud: %s\n", "<no string>");
    return kInternal;
  }
  // `localId` was not part of the call; it is passed on for the parser's log line only.
  return cc_bridge_parse_register(text, productKey, localId, *triple);
}

}  // namespace voda
