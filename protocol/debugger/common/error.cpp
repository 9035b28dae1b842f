/*
 * Converts an error record to its bracketed log text and to and from its JSON form, carrying
 * `params` both ways as raw JSON text.
 */
#include "error.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json_input.h"

namespace regscope::common {

std::string Error::Text() const { return "[" + std::to_string(code) + "] " + message; }

std::string Error::ToJson() const {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message.c_str(), rapidjson::SizeType(message.size()));
  if (!params.empty()) {
    w.Key("params");
    // Written without escaping, so `params` must already be valid JSON.
    w.RawValue(params.c_str(), params.size(), rapidjson::kObjectType);
  }
  w.EndObject();
  return sb.GetString();
}

bool Error::FromJson(const std::string& text) {
  rapidjson::Document d;
  // Both checks come before the first assignment, which is what leaves the record unchanged on
  // refused text.
  if (!ParseJson(text, d).empty() || !d.IsObject()) return false;
  auto it = d.FindMember("code");
  // A member of the wrong type counts as absent: "code":"5" keeps the present code.
  if (it != d.MemberEnd() && it->value.IsInt()) code = it->value.GetInt();
  it = d.FindMember("message");
  if (it != d.MemberEnd() && it->value.IsString())
    message.assign(it->value.GetString(), it->value.GetStringLength());
  it = d.FindMember("params");
  if (it != d.MemberEnd() && !it->value.IsNull()) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    it->value.Accept(w);
    params = sb.GetString();
  }
  return true;
}

}  // namespace regscope::common
