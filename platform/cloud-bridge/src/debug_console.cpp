/*
 * Sends debugger requests to the gateway as bus signals and collects the replies that come back as
 * published messages. A request and its reply are not tied together: send_request() returns once
 * the signal is handed to the bus, and a reply arrives later through on_publish(), recognised by
 * its topic suffix alone. The replies wait in one bounded queue, which replies_json() reads
 * without emptying.
 */
#include "debug_console.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bridge_service.h"
#include "slog_macros.h"

namespace corvex::bridge {

namespace {

constexpr char kRequestSuffix[] = "/edge/driver/debug";
constexpr char kReplySuffix[] = "/edge/driver/debug_reply";
constexpr size_t kMaxReplies = 1000;

bool ends_with(const std::string& s, const std::string& suffix) {
  // The size test must come first, as the unsigned subtraction would wrap around for a string
  // shorter than the suffix.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int32_t DebugConsole::send_request(bus::Connection& conn, const std::string& product_key,
                                   const std::string& device_name, const std::string& request) {
  rapidjson::Document d;
  d.Parse(request.c_str(), request.size());
  if (product_key.empty() || device_name.empty() || d.HasParseError() || !d.IsObject())
    return kCodeInvalidParameter;
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("data");
  // The request is embedded as a JSON string, not as an object: {"a":1} is sent as
  // {"data":"{\"a\":1}"}. The parse above only validates it.
  w.String(request.c_str(), rapidjson::SizeType(request.size()));
  w.EndObject();
  const std::string topic = "/sys/" + product_key + "/" + device_name + kRequestSuffix;
  bus::Message s = bus::Message::signal(kObjectPath, kCloudInterface, "subscribe_event");
  if (!s.append(topic, std::string(sb.GetString())) || !conn.send(s)) return kCodeInternal;
  SLOG_INFO("Console request on %s\n", topic.c_str());
  return kCodeOk;
}

void DebugConsole::on_publish(bus::Connection& conn, const std::string& topic,
                              const std::string& payload) {
  if (!ends_with(topic, kReplySuffix)) return;
  replies_.push_back(Reply{topic, payload});
  // Each call adds one entry, so dropping one is enough to hold the limit.
  if (replies_.size() > kMaxReplies) replies_.pop_front();
  bus::Message s = bus::Message::signal(kObjectPath, kControlInterface, "consoleReply");
  // The reply is already stored, so a failed announcement loses only the signal.
  if (!s.append(topic, payload) || !conn.send(s)) SLOG_WARN("Unable to announce a console reply\n");
}

std::string DebugConsole::replies_json() const {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartArray();
  for (const Reply& r : replies_) {
    w.StartObject();
    w.Key("topic");
    w.String(r.topic.c_str(), rapidjson::SizeType(r.topic.size()));
    w.Key("payload");
    w.String(r.payload.c_str(), rapidjson::SizeType(r.payload.size()));
    w.EndObject();
  }
  w.EndArray();
  return sb.GetString();
}

}  // namespace corvex::bridge
