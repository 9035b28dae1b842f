/*
 * Answers a gateway's synchronisation messages with a reply whose code, or absence, can be
 * scripted per method. answer() derives the method from the topic, looks up its script and builds
 * the reply text; publishing it is left to the caller. The setters change scripts_, which answer()
 * only reads, so a change takes effect from the next message on.
 */
#include "upsync_sim.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace corvex::bridge {

namespace {

const char* const kMethods[] = {"thing.tag.post", "thing.deviceinfo.update",
                                "thing.deviceinfo.delete"};

// The method a synchronisation topic carries ("/sys/<pk>/<dn>/<suffix>"), "" for other topics.
std::string method_of(const std::string& topic) {
  static const std::pair<const char*, const char*> kSuffixes[] = {
      {"/thing/tag/post", "thing.tag.post"},
      {"/thing/deviceinfo/update", "thing.deviceinfo.update"},
      {"/thing/deviceinfo/delete", "thing.deviceinfo.delete"}};
  if (topic.compare(0, 5, "/sys/") != 0) return std::string();
  for (const auto& s : kSuffixes) {
    const std::string suffix = s.first;
    // The length test keeps the subtractions from wrapping and makes sure that something stands
    // between "/sys/" and the suffix.
    if (topic.size() <= 5 + suffix.size() ||
        topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // Exactly two levels, product key and device name, between "/sys/" and the suffix.
    const std::string middle = topic.substr(5, topic.size() - 5 - suffix.size());
    const size_t slash = middle.find('/');
    // "/sys/p/d/thing/tag/post" leaves "p/d" and passes; a middle part of "p", "/d", "p/" or
    // "p/d/x" is rejected.
    if (slash == std::string::npos || slash == 0 || slash + 1 == middle.size() ||
        middle.find('/', slash + 1) != std::string::npos)
      return std::string();
    return s.second;
  }
  return std::string();
}

}  // namespace

bool UpsyncSim::answer(const std::string& topic, const std::string& payload,
                       std::string& reply_topic, std::string& reply_payload) const {
  const std::string method = method_of(topic);
  if (method.empty()) return false;
  rapidjson::Document in;
  in.Parse(payload.c_str(), payload.size());
  if (in.HasParseError() || !in.IsObject() || !in.HasMember("id")) return false;
  // Works on a copy with default values, so a method that was never scripted still gets an answer
  // and the map stays unchanged.
  Script s;
  auto it = scripts_.find(method);
  if (it != scripts_.end()) s = it->second;
  if (s.silent) return false;

  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("id");
  // The id is written back with the type it came in: 7 stays a number and "7" a string.
  in["id"].Accept(w);
  w.Key("code");
  w.Int(s.code);
  w.Key("data");
  w.StartObject();
  w.EndObject();
  w.Key("message");
  w.String(s.code == 200 ? "success" : "scripted failure");
  w.Key("method");
  w.String(method.c_str());
  w.Key("version");
  w.String("1.0");
  w.EndObject();
  // The longer ending no longer fits a known suffix, so a reply passed back into answer() is not
  // answered in turn.
  reply_topic = topic + "_reply";
  reply_payload.assign(sb.GetString(), sb.GetSize());
  return true;
}

bool UpsyncSim::set_code(const std::string& method, int code) {
  bool any = false;
  for (const char* m : kMethods) {
    // An empty method selects each entry of kMethods. An unknown name matches none, so nothing
    // changes and the result is false.
    if (!method.empty() && method != m) continue;
    scripts_[m].code = code;
    any = true;
  }
  return any;
}

bool UpsyncSim::set_silent(const std::string& method, bool on) {
  bool any = false;
  for (const char* m : kMethods) {
    if (!method.empty() && method != m) continue;
    // The code is left as it was, so it applies again once the silence is lifted.
    scripts_[m].silent = on;
    any = true;
  }
  return any;
}

void UpsyncSim::reset() { scripts_.clear(); }

}  // namespace corvex::bridge
