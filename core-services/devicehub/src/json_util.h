// JSON helpers shared by the device manager's handlers (RapidJSON).
#ifndef DEVICEHUB_JSON_UTIL_H
#define DEVICEHUB_JSON_UTIL_H

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "corvex/json_parse.h"

namespace voda {

// Deepest nesting of arrays and objects accepted from outside. Deeper text is refused as not
// valid JSON, so that no recursive walk over a hostile document can exhaust the stack.
constexpr int kMaxJsonDepth = corvex::json::kMaxDepth;

// Parses `text` through corvex::json::parse, the one entry for JSON from outside the process,
// with the depth limit above. False on any parse error.
bool parse_json(const std::string& text, rapidjson::Document& doc);

// Serialises a value compactly.
std::string to_json(const rapidjson::Value& v);

// The JSON object of a map of strings (std::map, std::unordered_map), members in the map's
// order, each string whole (an embedded zero included).
template <typename Map>
std::string string_map_json(const Map& m) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  for (const auto& kv : m) {
    w.Key(kv.first.c_str(), rapidjson::SizeType(kv.first.size()));
    w.String(kv.second.c_str(), rapidjson::SizeType(kv.second.size()));
  }
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// The string of a JSON string value, cut at an embedded zero so that keys built from it
// match what the bus and the stores can carry.
std::string json_str(const rapidjson::Value& v);

// True when `v` is an object whose member `key` is a string; `out` then holds that string (as
// json_str gives it), else it is left as it was.
bool string_member(const rapidjson::Value& v, const char* key, std::string& out);

// True when `v` is an array of exactly `n` strings.
bool is_string_array(const rapidjson::Value& v, size_t n);

// Opens a reply object on `w` with its leading members "code" and "message" (the whole message,
// an embedded zero included); the caller writes the members that follow and closes the object.
void open_reply(rapidjson::Writer<rapidjson::StringBuffer>& w, int code,
                const std::string& message);

// The standard reply: {"code": code, "message": message, "params": {}}. Without a message:
// "Succeeded" for code 0, else "Uninitialized reply.".
std::string standard_reply(int code, const char* message = nullptr);
// An empty message counts as none.
std::string standard_reply(int code, const std::string& message);

// {"code": code, "message": message}, members in that order.
std::string code_message_reply(int code, const std::string& message);

// Text of a value as a JSON document with every "deviceSecret" member masked, for logging a
// reply that may carry a secret. Text that is not JSON is described by its length only.
std::string redact_secrets(const std::string& text);

}  // namespace voda

#endif
