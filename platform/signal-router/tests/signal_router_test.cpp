// Where the signal router files a signal and which topic it publishes it on, and the bounds of
// what it keeps.
#include "signal_router.h"

#include <gtest/gtest.h>

namespace signal_router {
namespace {

using corvex::bus::Message;

// The rows pair a signal's path and member with the key and topic route_of must give. For
// "/iot/device/ida1B2c3D4e5F_n001" the key is the path's last element without "id", and the topic
// splits that key into "a1B2c3D4e5F/n001".
TEST(SignalRouter, KeysAndTopicsOfSignals) {
  struct Case {
    const char* path;
    const char* member;
    bool taken;
    const char* key;
    const char* topic;
  } cases[] = {
      {"/iot/device/ida1B2c3D4e5F_n001", "propertiesChanged", true, "a1B2c3D4e5F_n001",
       "/sys/a1B2c3D4e5F/n001/thing/event/property/post"},
      {"/iot/device/ida1B2c3D4e5F_n001", "alarm", true, "a1B2c3D4e5F_n001",
       "/sys/a1B2c3D4e5F/n001/thing/event/alarm/post"},
      // The escaped form of a cloud id with a '-' is undone.
      {"/iot/device/id_a1B2c3D4e5F_5flamp_2d1", "propertiesChanged", true, "a1B2c3D4e5F_lamp-1",
       "/sys/a1B2c3D4e5F/lamp-1/thing/event/property/post"},
      {"/my/topic", "fc_event", true, "/my/topic", "/my/topic"},
      {"/iot/device/idnounderscore", "alarm", false, "", ""},
      {"/iot/device/id_bad_zz", "alarm", false, "", ""},
      {"/org/freedesktop/DBus", "NameAcquired", false, "", ""},
  };
  for (const Case& c : cases) {
    Message m = Message::signal(c.path, "iot.test", c.member);
    std::string key, topic;
    EXPECT_EQ(route_of(m, key, topic), c.taken) << c.path;
    // A refused signal is judged by the return value alone, so the test sets no rule for what key
    // and topic hold then.
    if (!c.taken) continue;
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(topic, c.topic);
  }
}

TEST(SignalRouter, KeepsTheLastSignalsPerKey) {
  SignalLog log;
  // Adds 37 entries, m0 to m36, against a bound of 32, so m0 to m4 must drop out and m5 is the
  // oldest one left.
  for (size_t i = 0; i < SignalLog::kPerKey + 5; ++i)
    log.add("dev", Entry{"m" + std::to_string(i), "{}", "/t", ":1.1", i});
  const std::string text = log.last_json("dev");
  EXPECT_EQ(text.find("\"m4\""), std::string::npos);
  EXPECT_NE(text.find("\"m5\""), std::string::npos);
  EXPECT_NE(text.find("\"m36\""), std::string::npos);
  // An unknown key is answered as a success with an empty list, not as an error.
  EXPECT_EQ(log.last_json("none"),
            R"({"code":0,"message":"success","params":{"key":"none","signals":[]}})");
  // "dev" is the oldest key, so 4097 newer ones against a bound of 4096 must push it out.
  for (size_t i = 0; i < SignalLog::kKeys + 1; ++i) log.add("k" + std::to_string(i), Entry{});
  EXPECT_EQ(log.keys_json().find("\"dev\""), std::string::npos);
}

}  // namespace
}  // namespace signal_router
