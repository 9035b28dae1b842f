/*
 * Stores topic filters with their subscribers and tells whether a published topic matches one of
 * them. The constructor loads the map from the state file, add() changes it and rewrites the file
 * when something is new, and matched() tries the filters one by one. The file has the shape of the
 * map: one key per filter with an array of names.
 */
#include "subscriptions.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "state_file.h"

namespace corvex::bridge {

// Compares one level per round, with f and t at the start of the current levels. "a/+/c" matches
// "a/b/c" in three rounds.
bool topic_matches(const std::string& filter, const std::string& topic) {
  size_t f = 0, t = 0;
  while (true) {
    size_t f_end = filter.find('/', f);
    if (f_end == std::string::npos) f_end = filter.size();
    const std::string level = filter.substr(f, f_end - f);
    // "#" takes the remaining levels, but only as the last level of the filter; "a/#/b" matches
    // nothing by it.
    if (level == "#") return f_end == filter.size();
    if (t > topic.size()) return false;
    size_t t_end = topic.find('/', t);
    if (t_end == std::string::npos) t_end = topic.size();
    // "+" also accepts an empty level, so "a/+" matches "a/".
    if (level != "+" && level != topic.substr(t, t_end - t)) return false;
    const bool filter_done = f_end == filter.size();
    const bool topic_done = t_end == topic.size();
    if (filter_done || topic_done) {
      // "a/#" also matches "a" itself.
      if (topic_done && !filter_done) return filter.compare(f_end, std::string::npos, "/#") == 0;
      // Both must end together: "a/b" does not match "a/b/c".
      return filter_done && topic_done;
    }
    f = f_end + 1;
    t = t_end + 1;
  }
}

// {"<filter>":["<subscriber>",...],...}
Subscriptions::Subscriptions(std::string state_path) : state_path_(std::move(state_path)) {
  if (state_path_.empty()) return;
  rapidjson::Document d;
  if (!load_state(state_path_, d) || !d.IsObject()) return;
  for (const auto& m : d.GetObject()) {
    if (!m.value.IsArray()) continue;
    for (const auto& s : m.value.GetArray())
      if (s.IsString()) subscribers_[m.name.GetString()].insert(s.GetString());
  }
}

void Subscriptions::add(const std::string& filter, const std::string& subscriber) {
  // The set refuses duplicates, so subscribing again with the same name does not rewrite the file.
  if (subscribers_[filter].insert(subscriber).second) save();
}

void Subscriptions::save() const {
  if (state_path_.empty()) return;
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.StartObject();
  for (const auto& [filter, names] : subscribers_) {
    w.Key(filter.c_str(), static_cast<rapidjson::SizeType>(filter.size()));
    w.StartArray();
    for (const std::string& n : names)
      w.String(n.c_str(), static_cast<rapidjson::SizeType>(n.size()));
    w.EndArray();
  }
  w.EndObject();
  store_state(state_path_, std::string(b.GetString(), b.GetSize()));
}

bool Subscriptions::matched(const std::string& topic) const {
  for (const auto& entry : subscribers_)
    if (topic_matches(entry.first, topic)) return true;
  return false;
}

}  // namespace corvex::bridge
