/*
 * Parses and serialises JSON, reads typed values out of it and writes the reply texts. Parsing is
 * held to kMaxJsonDepth; redact_secrets parses, masks the tree in place and serialises it again.
 * The two reply forms share open_reply, which leaves the object open so that each can add its own
 * ending.
 */
#include "json_util.h"

#include <string.h>

#include "corvex/json_parse.h"

namespace voda {

namespace {

// A secret's value is replaced whatever its type, and the walk does not go inside it. For
// {"a":[{"deviceSecret":"x"}]} the walk passes depths 0, 1 and 2 and masks there.
void mask(rapidjson::Value& v, rapidjson::Document::AllocatorType& a, int depth) {
  if (depth > kMaxJsonDepth) return;
  if (v.IsObject()) {
    for (auto& m : v.GetObject()) {
      if (m.name.IsString() && strcmp(m.name.GetString(), "deviceSecret") == 0) {
        m.value.SetString("******", a);
      } else {
        mask(m.value, a, depth + 1);
      }
    }
  } else if (v.IsArray()) {
    for (auto& e : v.GetArray()) mask(e, a, depth + 1);
  }
}

}  // namespace

bool parse_json(const std::string& text, rapidjson::Document& doc) {
  return corvex::json::parse(doc, text, kMaxJsonDepth);
}

std::string to_json(const rapidjson::Value& v) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return std::string(sb.GetString(), sb.GetSize());
}

std::string json_str(const rapidjson::Value& v) {
  if (!v.IsString()) return std::string();
  return std::string(v.GetString());
}

bool string_member(const rapidjson::Value& v, const char* key, std::string& out) {
  // RapidJSON's FindMember requires an object, so the type is checked first.
  if (!v.IsObject()) return false;
  auto m = v.FindMember(key);
  if (m == v.MemberEnd() || !m->value.IsString()) return false;
  out = json_str(m->value);
  return true;
}

bool is_string_array(const rapidjson::Value& v, size_t n) {
  if (!v.IsArray() || v.Size() != n) return false;
  for (const auto& e : v.GetArray())
    if (!e.IsString()) return false;
  return true;
}

void open_reply(rapidjson::Writer<rapidjson::StringBuffer>& w, int code,
                const std::string& message) {
  w.StartObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message.c_str(), rapidjson::SizeType(message.size()));
}

std::string standard_reply(int code, const char* message) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  open_reply(w, code, message ? message : (code == 0 ? "Succeeded" : "Uninitialized reply."));
  w.Key("params");
  w.StartObject();
  w.EndObject();
  w.EndObject();
  return sb.GetString();
}

std::string standard_reply(int code, const std::string& message) {
  return standard_reply(code, message.empty() ? nullptr : message.c_str());
}

std::string code_message_reply(int code, const std::string& message) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  open_reply(w, code, message);
  w.EndObject();
  return sb.GetString();
}

std::string redact_secrets(const std::string& text) {
  rapidjson::Document d;
  // Text that fails to parse can still hold a secret, so none of it is echoed.
  if (!parse_json(text, d)) return "<" + std::to_string(text.size()) + " bytes, not JSON>";
  mask(d, d.GetAllocator(), 0);
  return to_json(d);
}

}  // namespace voda
