/*
 * Wraps jsoncpp so that malformed text, or a member that is absent or has another type, becomes
 * false or a fallback value for the caller instead of an exception.
 */
#include "json_util.h"

#include <memory>

namespace jobrelay {

bool parseJson(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder b;
  b["collectComments"] = false;
  b["stackLimit"] = 1000;
  b["failIfExtra"] = true;
  // When a key occurs twice the last value wins.
  b["rejectDupKeys"] = false;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  // jsoncpp throws, rather than returning false, when the nesting exceeds the stack limit.
  try {
    return r->parse(text.data(), text.data() + text.size(), &out, &errs);
  } catch (const std::exception&) {
    return false;
  }
}

std::string pretty(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "\t";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

std::string textOf(const Json::Value& obj, const char* key, const std::string& absent) {
  // The test comes first because jsoncpp throws when a member is looked up in a value such as a
  // number or an array. An absent key reads as null and so gives `absent`.
  if (!obj.isObject()) return absent;
  const Json::Value& v = obj[key];
  return v.isString() ? v.asString() : absent;
}

int64_t intOf(const Json::Value& obj, const char* key, int64_t absent) {
  if (!obj.isObject()) return absent;
  const Json::Value& v = obj[key];
  // A real with a whole value, such as 3.0, passes as an integer; the text "3" does not.
  return v.isInt64() ? v.asInt64() : absent;
}

bool hasText(const Json::Value& obj, const char* key) {
  return obj.isObject() && obj.isMember(key) && obj[key].isString();
}

bool hasInt(const Json::Value& obj, const char* key) {
  return obj.isObject() && obj.isMember(key) && obj[key].isInt64();
}

std::string replyText(int code, const std::string& message) {
  Json::Value r(Json::objectValue);
  r["code"] = code;
  r["message"] = message;
  r["data"] = Json::Value::null;
  return pretty(r);
}

}  // namespace jobrelay
