// Fixture of the function host's bus tests: a private bus, the host as a child process, the
// credential service, and the peers the host calls (job manager, signal router, one device)
// served by a thread of the test on a connection of its own.
#ifndef FNHOST_TESTS_FNHOST_FIXTURE_H
#define FNHOST_TESTS_FNHOST_FIXTURE_H

#include <cjson/cJSON.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "fnh_region.h"

// The device the test peers answer for, and a function id long enough for signal triggers.
#define PROBE_PK "a1B2c3D4e5F"
#define PROBE_DN "lamp01"

struct PublishedEvent {
  std::string path, iface, member, payload;
};

// The peers of the host, owned by the test process.
class Peers {
 public:
  ~Peers() { stop(); }
  bool start();
  void stop();
  // Waits for an "fc_event" signal sent to "iot.dmp.subscribe".
  bool wait_event(PublishedEvent* out, int timeout_ms = 10000);
  int executor_registrations() const { return registrations_.load(); }
  int device_calls() const { return device_calls_.load(); }

 private:
  void on_message(const corvex::bus::Message& m);
  corvex::bus::Connection conn_;
  corvex::bus::Loop loop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PublishedEvent> events_;
  std::atomic<int> registrations_{0};
  std::atomic<int> device_calls_{0};
};

using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;
Json parse_json(const std::string& text);
std::string json_string(const cJSON* obj, const char* key);
double json_number(const cJSON* obj, const char* key);

// A reply of "invokeFunction" with its data decoded from base64.
struct Invocation {
  int code = -1;
  std::string message;
  std::string data;     // as received
  std::string decoded;  // base64-decoded data ("" when it is not base64)
};

class FnhostTest : public corvex::test::BusFixture {
 public:
  // A "deployFunction" request for one function; `config_extra` and `item_extra` are JSON
  // members (with a leading comma) added to "config" and to the item.
  static std::string function_item(const std::string& id, const std::string& name,
                                   const std::string& runtime, const std::string& handler,
                                   const std::string& dir, const std::string& run_mode,
                                   const std::string& config_extra = "",
                                   const std::string& item_extra = "");

 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the host (fnhost -n -p <port>); false when it did not take its name.
  bool start_host(const std::string& program = "fnhost");
  int stop_host(int sig = SIGTERM);
  // The first user of this case's functions (function slot i runs as this + i when the host is
  // root).
  static uint32_t function_uid_base();
  std::string host_log();

  // Copies `src` (a directory) to <run dir>/functions/<name> and returns that path.
  std::string code_dir(const std::string& name, const std::string& src);
  // The probe test function under <run dir>.
  std::string probe_dir() { return code_dir("probe", FNH_TEST_PROBE_DIR); }

  // The example "hello" function of each runtime, with a payload and a text of its answer.
  struct HelloExample {
    const char* runtime;
    const char* handler;
    std::string src;  // its code folder; empty for the native one (the built main.so)
    std::string payload;
    std::string expect;
  };
  static std::vector<HelloExample> hello_examples();
  // The example's code under <run dir>/functions/<name>.
  std::string hello_dir(const std::string& name, const HelloExample& example);

  std::string call_host(const std::string& member, const std::string& arg, int timeout_ms = 20000);
  // Deploys `items` (function-format items joined by commas); the reply code.
  int deploy(const std::string& items, std::string* message = nullptr);
  Invocation invoke(const std::string& id, const std::string& payload, int timeout_ms = 30000);

  // A copy of the function record with this id from the status region (deployed == 0 when
  // there is none).
  fc_record_t record(const std::string& id);
  // Polls `cond` every 20 ms until it holds or `timeout_ms` passes.
  static bool eventually(const std::function<bool()>& cond, int timeout_ms = 15000);
  void write_credentials(const std::string& json);

  Peers peers_;
  // Added to the host's command line and environment by start_host.
  std::vector<std::string> host_args_;
  std::map<std::string, std::string> host_env_;
  pid_t host_ = -1;
  int port_ = 0;
  fnh_region_t* region_ = nullptr;
};

#endif
