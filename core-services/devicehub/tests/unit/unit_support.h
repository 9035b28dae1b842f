// Helpers of the device manager's unit tests: an in-memory SST and request builders.
#ifndef DEVICEHUB_TESTS_UNIT_SUPPORT_H
#define DEVICEHUB_TESTS_UNIT_SUPPORT_H

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "corvex/bus.h"
#include "json_util.h"
#include "sst_store.h"

namespace voda::test {

// SST kept in a map shared with the test; `failSets` makes the next writes fail, `failKeys`
// every write of the keys it names; `onSet` (when set) sees every accepted write before it
// lands.
class MemorySst : public SstStore {
 public:
  explicit MemorySst(std::shared_ptr<std::map<std::string, std::string>> data)
      : data_(std::move(data)) {}
  int get(corvex::bus::Connection&, const std::string& key, std::string& out) override {
    auto it = data_->find(key);
    if (it == data_->end()) return 100300;
    out = it->second;
    return 0;
  }
  int set(corvex::bus::Connection&, const std::string& key, const std::string& value) override {
    if (failSets && *failSets > 0) {
      --*failSets;
      return 100301;
    }
    if (failKeys->count(key)) return 100301;
    if (*onSet) (*onSet)(key, value);
    (*data_)[key] = value;
    return 0;
  }
  std::shared_ptr<int> failSets = std::make_shared<int>(0);
  std::shared_ptr<std::set<std::string>> failKeys = std::make_shared<std::set<std::string>>();
  using SetHook = std::function<void(const std::string& key, const std::string& value)>;
  std::shared_ptr<SetHook> onSet = std::make_shared<SetHook>();

 private:
  std::shared_ptr<std::map<std::string, std::string>> data_;
};

// A method call of "iot.dmp.voda" as it arrives from `sender`, with one string argument (none
// when `arg` is null).
inline corvex::bus::Message request(const char* member, const char* arg,
                                    const char* sender = ":1.42") {
  auto m = corvex::bus::Message::method_call("iot.dmp.voda", "/", "iot.dmp.voda", member);
  if (arg) m.append_string(arg);
  dbus_message_set_sender(m.get(), sender);
  // A received call carries a serial; a late reply needs it.
  dbus_message_set_serial(m.get(), 7);
  return m;
}

inline rapidjson::Document parse(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  return d;
}

}  // namespace voda::test

#endif
