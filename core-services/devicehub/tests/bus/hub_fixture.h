// Bus-level test bench of devicehub: a private bus with the real configuration service,
// keychain, data manager, watchdog and cloud bridge, devicehub started as a child, and the
// test playing drivers and the task dispatcher on connections of its own.
//
// Every helper waits on an event (a reply, a signal, a call, a name owner) with a time-out;
// nothing sleeps.
#ifndef DEVICEHUB_TESTS_BUS_HUB_FIXTURE_H
#define DEVICEHUB_TESTS_BUS_HUB_FIXTURE_H

#include <rapidjson/document.h>
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "corvex/bus.h"

namespace devicehub_test {

using corvex::bus::Message;

constexpr char kHubName[] = "iot.dmp.voda";
constexpr char kBridgeName[] = "iot.bridge.mqtt";
constexpr char kBridgePath[] = "/iot/bridge/mqtt";
constexpr char kBridgeControl[] = "iot.bridge.mqtt.control";
constexpr char kDatastoreName[] = "iot.dmp.datastore";

// Product keys: exactly 11 letters or digits.
constexpr char kPk[] = "a1B2c3D4e5F";
constexpr char kPk2[] = "Zz9Yy8Xx7Ww";
constexpr char kPk3[] = "Qq1Rr2Ss3Tt";

// Slow enough for a cloud job that runs into the bridge's 20 s time-out.
constexpr int kCloudJobMs = 30000;

// ---- JSON ----

// Compact text of `json` with its members in their original order; "<not JSON: ...>" when it
// does not parse. Comparing canonical texts checks values and member order at once.
std::string canon(const std::string& json);
// JSON string literal of `s`.
std::string quoted(const std::string& s);

// A parsed JSON text with safe look-ups by a dotted path of member names and array indexes
// ("params.devices.0.localOnline"). Absent or mistyped values give the stated defaults.
class Json {
 public:
  explicit Json(const std::string& text);
  bool ok() const { return ok_; }
  const rapidjson::Value* find(const std::string& path) const;
  int integer(const std::string& path, int absent = -999999) const;
  std::string text(const std::string& path, const std::string& absent = "<absent>") const;
  // Canonical text of the value at `path`, "<absent>" when there is none.
  std::string raw(const std::string& path) const;
  size_t size(const std::string& path) const;
  // Member names of the object at `path`, in their order.
  std::vector<std::string> keys(const std::string& path) const;

 private:
  rapidjson::Document doc_;
  bool ok_ = false;
};

// ---- Bus peers ----

// The answer to a method call.
struct Reply {
  bool returned = false;  // A method return arrived (not an error, not a time-out).
  std::string text;       // Its first string argument.
  std::string error_name;
  std::string error_text;
  std::string sender;
  Json json() const { return Json(text); }
};

// A client of the test with its own connection. Everything it receives stays queued in
// arrival order until a take() picks it, so a driver can wait for its reply while the
// device manager's calls to it pile up behind.
class Peer {
 public:
  Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return conn_.connected(); }
  corvex::bus::Connection& conn() { return conn_; }
  std::string unique_name() const { return conn_.unique_name(); }
  bool own(const std::string& name);
  bool release(const std::string& name);
  bool add_match(const std::string& rule);
  void close() { conn_.close(); }

  // Sends `m`; returns its serial, 0 on failure.
  uint32_t send(Message m);
  // Sends a call of devicehub's member with one string argument (none when `arg` is null).
  uint32_t send_hub(const std::string& member, const std::string* arg);
  // The first queued or arriving message for which `pred` holds; empty on time-out.
  Message take(const std::function<bool(const Message&)>& pred, int timeout_ms);
  Reply take_reply(uint32_t serial, int timeout_ms);
  // Calls devicehub and waits for the answer.
  Reply hub(const std::string& member, const std::string& arg, int timeout_ms = kCloudJobMs);
  Reply hub_no_arg(const std::string& member, int timeout_ms = kCloudJobMs);
  // The next "deviceStateChanged" of `state` for `cloud_id` (needs the signal match).
  Message take_state(const std::string& state, const std::string& cloud_id,
                     int timeout_ms = kCloudJobMs);
  // The next "connectResultNotify" call received (the peer must be the caller of "connect").
  Message take_notify(int timeout_ms = kCloudJobMs);
  // Messages received up to now, still queued, without waiting.
  std::vector<Message> queued();

 private:
  void pump(int timeout_ms);
  corvex::bus::Connection conn_;
  std::deque<Message> inbox_;
};

// Request text of "connect" / "registerDevice" by local identifier or by device name.
std::string by_local_id(const std::string& pk, const std::string& local_id);
std::string by_name(const std::string& pk, const std::string& name);
// {"params":[[pk, id], ...]}
std::string pairs(const std::vector<std::pair<std::string, std::string>>& items);
// {"deviceCloudId": id}
std::string cloud_id_arg(const std::string& cloud_id);
std::string cloud_id(const std::string& pk, const std::string& name);

// The state name carried by a "deviceStateChanged" signal and its first cloud identifier.
std::string state_of(const Message& signal);
std::string state_device_of(const Message& signal);

// Answers the task dispatcher's "registerParser" so devicehub registers at once.
class JobManagerStub {
 public:
  JobManagerStub();
  ~JobManagerStub();
  bool ok() const { return ok_; }

 private:
  void serve();
  corvex::bus::Connection conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool ok_ = false;
};

// ---- The fixture ----

class HubTest : public corvex::test::BusFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the services devicehub talks to (not devicehub).
  void start_platform();
  void stop_platform();
  // Starts devicehub and waits until it answers a query. Returns false when it did not.
  bool start_hub();
  // Stops devicehub with `sig`; returns its exit status (see TestBus::stop). After SIGTERM or
  // SIGINT, expects no backtrace in its output.
  int stop_hub(int sig = SIGTERM);
  pid_t hub_pid() const { return hub_pid_; }
  bool hub_alive();

  Peer& tester() { return *tester_; }
  // A driver: a peer owning "iot.driver." + name.
  std::unique_ptr<Peer> driver(const std::string& name);

  // Data manager keys of devicehub.
  bool sst_set(const std::string& key, const std::string& text);
  // Stored text without its terminating zero; `present` false when the key has no value.
  std::string sst_get(const std::string& key, bool* present = nullptr);
  bool seed_pool(const std::string& pk, const std::vector<std::string>& names);
  bool seed_trinity(const std::map<std::string, std::string>& cloud_id_to_secret);
  bool seed_assignments(const std::map<std::string, std::string>& local_key_to_cloud_id);
  std::vector<std::string> pool(const std::string& pk);
  std::map<std::string, std::string> assignments();
  std::map<std::string, std::string> trinities();

  bool set_config(const std::string& key, const std::string& value);

  // Control of the cloud bridge; each returns the control member's code (0 = done).
  int bridge_result(const std::string& member, int outer, int cloud, const std::string& msg);
  int bridge_reply(const std::string& member, const std::string& json);
  int bridge_delay(const std::string& member, int ms);
  int bridge_no_reply(const std::string& member, bool on);
  int bridge_connected(bool on);
  int bridge_reset();
  int bridge_clear_calls();
  int bridge_set_secret(const std::string& pk, const std::string& dn, const std::string& secret);
  std::string bridge_secret(const std::string& pk, const std::string& dn);
  // Device calls the bridge received, oldest first, as "member arg arg ..." (secrets shown
  // as the bridge records them).
  std::vector<std::string> cloud_calls();

  // Drives "connect" from `drv` and waits for the device to come online in the cloud; returns
  // the cloud identifier ("" on failure, with a test failure recorded).
  std::string connect_online(Peer& drv, const std::string& request);

  // The "getLocalDeviceState" entry of one device (pk, local id), as JSON text.
  Json local_state(const std::string& pk, const std::string& local_id);

  // Every file under <run dir>/log and <run dir>/voda that contains `needle`.
  std::vector<std::string> files_containing(const std::string& needle);

  std::unique_ptr<Peer> tester_;
  std::unique_ptr<JobManagerStub> jobs_;
  pid_t hub_pid_ = -1;
  std::map<std::string, pid_t> platform_;
};

}  // namespace devicehub_test

#endif
