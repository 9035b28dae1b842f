// Topic filters subscribed through "subscribe", with MQTT matching ("+" one level, "#" the
// rest) so that a published message finds its subscribers.
#ifndef CLOUD_BRIDGE_SUBSCRIPTIONS_H
#define CLOUD_BRIDGE_SUBSCRIPTIONS_H

#include <map>
#include <set>
#include <string>

namespace corvex::bridge {

// True when `topic` matches the MQTT topic filter `filter`.
bool topic_matches(const std::string& filter, const std::string& topic);

class Subscriptions {
 public:
  void add(const std::string& filter, const std::string& subscriber);
  // True when some subscribed filter matches `topic`.
  bool matched(const std::string& topic) const;

 private:
  std::map<std::string, std::set<std::string>> subscribers_;  // filter -> well-known names
};

}  // namespace corvex::bridge

#endif
