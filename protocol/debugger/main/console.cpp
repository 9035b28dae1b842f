/*
 * Unwraps console requests and wraps the replies. Both directions use two layers: an outer JSON
 * object whose "data" member is a string that itself holds JSON text. ParseConsoleRequest reports
 * errors of each layer separately and returns whatever it could read, and BuildReplyPayload
 * repeats the request's id, method and protocol from that result.
 */
#include "console.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <strings.h>

#include "common/json_input.h"

namespace regscope::service {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Takes a string member; a member of another type is noted in `error`.
void take(const rapidjson::Value& obj, const char* key, std::string& out, std::string& error) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || it->value.IsNull()) return;
  if (!it->value.IsString()) {
    // Only the first error is kept; later ones do not overwrite it.
    if (error.empty()) error = std::string("member \"") + key + "\" is not a string";
    return;
  }
  out.assign(it->value.GetString(), it->value.GetStringLength());
}

// Writes the value anew as compact JSON, so the spacing of the source text is lost.
std::string raw_text(const rapidjson::Value& v) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  v.Accept(w);
  return sb.GetString();
}

void put(Writer& w, const char* key, const std::string& v) {
  w.Key(key);
  w.String(v.c_str(), rapidjson::SizeType(v.size()));
}

}  // namespace

ConsoleRequest ParseConsoleRequest(const std::string& payload, std::string& outer_error,
                                   std::string& inner_error) {
  ConsoleRequest r;
  outer_error.clear();
  inner_error.clear();
  std::string data;
  rapidjson::Document outer;
  outer_error = common::ParseJson(payload, outer);
  if (outer_error.empty() && !outer.IsObject()) outer_error = "the message is not a JSON object";
  if (outer_error.empty()) take(outer, "data", data, outer_error);

  rapidjson::Document inner;
  // Runs even after an outer error. `data` is then empty, which is not valid JSON, so inner_error
  // is set as well and the request comes back with empty fields.
  inner_error = common::ParseJson(data, inner);
  if (!inner_error.empty()) return r;
  if (!inner.IsObject()) {
    inner_error = "the request is not a JSON object";
    return r;
  }
  // A member of the wrong type does not stop the reading; the remaining fields are still filled,
  // while inner_error tells of the problem.
  take(inner, "requestId", r.requestId, inner_error);
  take(inner, "version", r.version, inner_error);
  take(inner, "method", r.method, inner_error);
  take(inner, "protocol", r.protocol, inner_error);
  auto dev = inner.FindMember("device");
  if (dev != inner.MemberEnd() && dev->value.IsObject()) {
    take(dev->value, "productKey", r.productKey, inner_error);
    take(dev->value, "deviceName", r.deviceName, inner_error);
  } else if (dev != inner.MemberEnd() && !dev->value.IsNull() && inner_error.empty()) {
    inner_error = "member \"device\" is not an object";
  }
  auto params = inner.FindMember("params");
  // Kept as JSON text, to be parsed again by whoever needs it; absent or null leaves it as it was.
  if (params != inner.MemberEnd() && !params->value.IsNull()) r.params = raw_text(params->value);
  return r;
}

bool IsModbusProtocol(const std::string& protocol) {
  // Compares only the first six characters, without regard to case: "Modbus-TCP" passes, "modbu"
  // does not.
  return protocol.size() >= 6 && strncasecmp(protocol.c_str(), "modbus", 6) == 0;
}

std::string BuildReplyPayload(const ConsoleRequest& request, const std::string& product_key,
                              const std::string& device_name, const ConsoleReply& reply) {
  rapidjson::StringBuffer inner;
  {
    Writer w(inner);
    w.StartObject();
    put(w, "requestId", request.requestId);
    put(w, "method", request.method);
    put(w, "protocol", request.protocol);
    put(w, "version", "1.0");
    // The code goes out as a string, so 0 becomes "0".
    put(w, "code", std::to_string(reply.code));
    if (!reply.message.empty()) put(w, "errorMessage", reply.message);
    if (!reply.data.empty()) {
      w.Key("data");
      // Inserted without escaping, so reply.data must already be valid JSON.
      w.RawValue(reply.data.c_str(), reply.data.size(), rapidjson::kObjectType);
    }
    w.EndObject();
  }
  rapidjson::StringBuffer outer;
  Writer w(outer);
  w.StartObject();
  // Writing the inner text as a string escapes its quotes: {"code":"0"} travels as
  // "{\"code\":\"0\"}".
  put(w, "data", inner.GetString());
  w.Key("device");
  w.StartObject();
  // The device comes from the arguments, not from the request's own fields.
  put(w, "productKey", product_key);
  put(w, "deviceName", device_name);
  w.EndObject();
  w.EndObject();
  return outer.GetString();
}

// The result includes the surrounding quotes, so it can be placed directly into JSON text.
std::string JsonString(const std::string& s) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.String(s.c_str(), rapidjson::SizeType(s.size()));
  return sb.GetString();
}

}  // namespace regscope::service
