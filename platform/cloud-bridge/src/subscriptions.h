// Topic filters subscribed through "subscribe", with MQTT matching ("+" one level, "#" the
// rest) so that a published message finds its subscribers. With a state file they outlive the
// stand-in, as a persistent MQTT session keeps a client's subscriptions at the broker: a
// service that subscribed once at its start still gets its messages after the bridge's restart.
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
  // `state_path` empty: in memory only. Otherwise the subscriptions stored there are loaded,
  // and the file is replaced (written aside, then renamed) when one is added.
  explicit Subscriptions(std::string state_path = "");
  void add(const std::string& filter, const std::string& subscriber);
  // True when some subscribed filter matches `topic`.
  bool matched(const std::string& topic) const;

 private:
  void save() const;

  std::string state_path_;
  std::map<std::string, std::set<std::string>> subscribers_;  // filter -> well-known names
};

}  // namespace corvex::bridge

#endif
