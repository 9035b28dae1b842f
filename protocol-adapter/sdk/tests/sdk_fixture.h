// Bus-level test bench of the driver SDK: a private bus with the real configuration service,
// keychain, data manager, watchdog, cloud bridge, signal router and device manager as child
// processes, and the SDK itself in the test process as the driver. Helpers wait on events (a
// reply, a signal, a name owner) with a time-out.
#ifndef ONDRA_TESTS_SDK_FIXTURE_H
#define ONDRA_TESTS_SDK_FIXTURE_H

#include <cjson/cJSON.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "corvex/bus.h"

namespace ondra_test {

constexpr char kPk[] = "a1B2c3D4e5F";
constexpr char kHub[] = "iot.dmp.voda";
constexpr char kDriver[] = "sdktest";

// A parsed JSON text; `at` walks a dotted path of members and indexes ("params.devList.0").
class Json {
 public:
  explicit Json(const std::string& text) : root_(cJSON_Parse(text.c_str())) {}
  ~Json() { cJSON_Delete(root_); }
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
  bool ok() const { return root_ != nullptr; }
  const cJSON* at(const std::string& path) const;
  int integer(const std::string& path, int absent = -999999) const;
  std::string text(const std::string& path, const std::string& absent = "<absent>") const;
  // Compact JSON of the value at `path`, "<absent>" when there is none.
  std::string raw(const std::string& path) const;
  int size(const std::string& path) const;

 private:
  cJSON* root_;
};

// Answers the task dispatcher's "registerParser" so that the device manager starts at once.
class JobManagerStub {
 public:
  JobManagerStub();
  ~JobManagerStub();

 private:
  corvex::bus::Connection conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SdkBusTest : public corvex::test::BusFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the device manager and waits until it answers.
  bool start_hub();
  void stop_hub();

  // Device manager's name pool of a product.
  bool seed_pool(const std::string& pk, const std::vector<std::string>& names);
  // Configuration entry through the configuration service.
  bool set_config(const std::string& key, const std::string& value);

  // A method call of the test with one or two string arguments (none when empty); the first
  // string of the answer, "" on a bus error (its name in `error`).
  std::string call(const std::string& dest, const std::string& path, const std::string& iface,
                   const std::string& member, const std::vector<std::string>& args,
                   std::string* error = nullptr, int timeout_ms = 15000);
  // "getLocalDeviceState" of the device manager for every device.
  std::string hub_states();
  // Waits until the device manager lists (pk, local id) with "localOnline" == want.
  bool wait_local_online(const std::string& local_id, bool want, int timeout_ms = 15000);
  // The signal router's last signals of `key`.
  std::string router_signals(const std::string& key);
  // The cloud bridge's recorded calls (JSON array text).
  std::string bridge_calls();
  // Whole text of the SDK's log of this test.
  std::string sdk_log();

  pid_t hub_pid_ = -1;
  std::unique_ptr<JobManagerStub> jobs_;
  std::string log_path_;
};

}  // namespace ondra_test

#endif
