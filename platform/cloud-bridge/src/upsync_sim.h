// The cloud's side of the device synchronisation messages: a message published on a device
// information or tag topic ("/sys/<pk>/<dn>/thing/deviceinfo/update", ".../deviceinfo/delete",
// ".../thing/tag/post") is answered on the same topic with "_reply" appended, carrying the
// message's "id" and, by default, code 200. Tests script failures and silence per method.
#ifndef CLOUD_BRIDGE_UPSYNC_SIM_H
#define CLOUD_BRIDGE_UPSYNC_SIM_H

#include <map>
#include <string>

namespace corvex::bridge {

class UpsyncSim {
 public:
  // The answer to a message published on `topic`: true with the reply topic and payload when
  // the topic is a synchronisation topic, the payload a JSON object with an "id", and the
  // method is not silenced.
  bool answer(const std::string& topic, const std::string& payload, std::string& reply_topic,
              std::string& reply_payload) const;

  // `method` is "thing.tag.post", "thing.deviceinfo.update", "thing.deviceinfo.delete" or ""
  // (all three). False for any other method.
  bool set_code(const std::string& method, int code);
  bool set_silent(const std::string& method, bool on);
  void reset();

 private:
  struct Script {
    int code = 200;
    bool silent = false;
  };
  std::map<std::string, Script> scripts_;  // by method
};

}  // namespace corvex::bridge

#endif
