#include "subscriptions.h"

namespace corvex::bridge {

bool topic_matches(const std::string& filter, const std::string& topic) {
  size_t f = 0, t = 0;
  while (true) {
    size_t f_end = filter.find('/', f);
    if (f_end == std::string::npos) f_end = filter.size();
    const std::string level = filter.substr(f, f_end - f);
    if (level == "#") return f_end == filter.size();
    if (t > topic.size()) return false;
    size_t t_end = topic.find('/', t);
    if (t_end == std::string::npos) t_end = topic.size();
    if (level != "+" && level != topic.substr(t, t_end - t)) return false;
    const bool filter_done = f_end == filter.size();
    const bool topic_done = t_end == topic.size();
    if (filter_done || topic_done) {
      // "a/#" also matches "a" itself.
      if (topic_done && !filter_done) return filter.compare(f_end, std::string::npos, "/#") == 0;
      return filter_done && topic_done;
    }
    f = f_end + 1;
    t = t_end + 1;
  }
}

void Subscriptions::add(const std::string& filter, const std::string& subscriber) {
  subscribers_[filter].insert(subscriber);
}

bool Subscriptions::matched(const std::string& topic) const {
  for (const auto& entry : subscribers_)
    if (topic_matches(entry.first, topic)) return true;
  return false;
}

}  // namespace corvex::bridge
