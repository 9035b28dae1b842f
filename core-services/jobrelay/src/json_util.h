// jsoncpp helpers of the task dispatcher: parsing that reports failure instead of throwing,
// the two written forms, and typed reads that fall back instead of throwing.
#ifndef JOBRELAY_JSON_UTIL_H
#define JOBRELAY_JSON_UTIL_H

#include <json/json.h>

#include <cstdint>
#include <string>

namespace jobrelay {

// Parses `text` as one JSON value (nested at most 1000 deep); false when it is not JSON.
bool parseJson(const std::string& text, Json::Value& out);
std::string pretty(const Json::Value& v);
std::string compact(const Json::Value& v);

// Member `key` of `obj` when `obj` is an object and the member has the type; else `absent`.
std::string textOf(const Json::Value& obj, const char* key, const std::string& absent = "");
int64_t intOf(const Json::Value& obj, const char* key, int64_t absent = 0);
bool hasText(const Json::Value& obj, const char* key);
bool hasInt(const Json::Value& obj, const char* key);

// {"code": code, "message": message, "data": null}, pretty-printed.
std::string replyText(int code, const std::string& message);

}  // namespace jobrelay

#endif
