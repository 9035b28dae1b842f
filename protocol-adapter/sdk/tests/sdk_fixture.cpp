/*
 * Runs the SDK against real services on a test bus, with a stub thread standing in for the job
 * manager. SetUp starts the services, then the stub and last the hub, and TearDown shuts the SDK
 * down before the things it talks to. In between, the helpers make blocking calls over the
 * fixture's own connection to prepare data or fetch state. Answers come back as strings, which
 * Json reads by dotted path.
 */
#include "sdk_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "corvex/clock.h"
#include "ondra_internal.h"
#include "slog.h"

namespace ondra_test {

using corvex::bus::Message;

// Walks one path part at a time: "params.devices.0.localOnline" takes two members, then array
// element 0, then a member. A missing step gives null and ends the walk, and an empty path gives
// the root. The node still belongs to the tree, so callers must not delete it.
const cJSON* Json::at(const std::string& path) const {
  const cJSON* cur = root_;
  std::stringstream ss(path);
  std::string part;
  while (cur && std::getline(ss, part, '.')) {
    // A number is an index only inside an array; in an object "0" is looked up as a name. The cast
    // is needed because isdigit is undefined for negative char values.
    if (cJSON_IsArray(cur) && !part.empty() && isdigit((unsigned char)part[0])) {
      cur = cJSON_GetArrayItem(cur, atoi(part.c_str()));
    } else {
      cur = cJSON_GetObjectItemCaseSensitive(cur, part.c_str());
    }
  }
  return cur;
}

// The fallback covers a value of another type as well as a missing one, so the string "5" also
// gives absent.
int Json::integer(const std::string& path, int absent) const {
  const cJSON* v = at(path);
  return cJSON_IsNumber(v) ? v->valueint : absent;
}

std::string Json::text(const std::string& path, const std::string& absent) const {
  const cJSON* v = at(path);
  return cJSON_IsString(v) ? v->valuestring : absent;
}

// "<absent>" is not valid JSON, so it can't be confused with a printed value; a JSON null prints
// as "null".
std::string Json::raw(const std::string& path) const {
  const cJSON* v = at(path);
  if (!v) return "<absent>";
  char* t = cJSON_PrintUnformatted(v);
  std::string s = t ? t : "";
  free(t);
  return s;
}

// -1 means the path is missing and 0 that the container is empty. For an object this counts its
// members.
int Json::size(const std::string& path) const {
  const cJSON* v = at(path);
  return v ? cJSON_GetArraySize(v) : -1;
}

// Without a connection or sole ownership of the name no thread is started, which is why the
// destructor tests joinable().
JobManagerStub::JobManagerStub() {
  corvex::bus::Error err;
  conn_ = corvex::bus::Connection::open(err);
  if (!conn_ || conn_.request_name("iot.job.manager", DBUS_NAME_FLAG_DO_NOT_QUEUE, err) !=
                    DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
    return;
  thread_ = std::thread([this] {
    while (!stop_ && conn_.connected()) {
      // The time-out only bounds how long a stop request waits.
      dbus_connection_read_write(conn_.get(), 100);
      // One read can bring in several messages, so the queue is emptied before the next wait.
      while (DBusMessage* raw = dbus_connection_pop_message(conn_.get())) {
        Message m = Message::adopt(raw);
        // The bus also delivers signals, such as the one for the acquired name, and these take no
        // reply.
        if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
        Message r = Message::reply_to(m);
        r.append_string("{\"code\":0,\"message\":\"Succeeded\"}");
        conn_.send(r);
      }
      conn_.flush();
    }
  });
}

// The join has to come before the members go away, because the thread uses both stop_ and conn_.
// It can take about 100 ms, the length of one read.
JobManagerStub::~JobManagerStub() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void SdkBusTest::SetUp() {
  BusFixture::SetUp();
  // A fatal assertion in the base SetUp only leaves that function, so the failure has to be looked
  // up here before the bus is used.
  if (HasFatalFailure()) return;
  // The SDK logs into this test's run folder.
  log_destroy();
  log_init("sdktest", 1, 0, 2);
  log_path_ = bus().run_dir() + "/log/sdktest.log";
  static const std::pair<const char*, const char*> kServices[] = {
      {"configmanager", "iot.dmp.configmanager"}, {"keychain", "iot.gateway.security.keychain"},
      {"datastore", "iot.dmp.datastore"},         {"watchdog", "iot.gateway.watchdog"},
      {"cloud-bridge", "iot.bridge.mqtt"},        {"signal-router", "iot.dmp.subscribe"},
  };
  for (const auto& s : kServices)
    ASSERT_GT(bus().start(s.first, s.second), 0) << s.first << ":\n" << bus().output_of(s.first);
  // The stub comes before the hub, so the job manager's name is already served when the hub
  // starts.
  jobs_ = std::make_unique<JobManagerStub>();
  ASSERT_TRUE(start_hub());
}

// The SDK goes first, while its peers still run and its log is open; the bus goes last.
void SdkBusTest::TearDown() {
  _ondra_teardown();
  jobs_.reset();
  log_destroy();
  BusFixture::TearDown();
}

bool SdkBusTest::start_hub() {
  hub_pid_ = bus().start("devicehub", kHub);
  if (hub_pid_ <= 0) return false;
  std::string err;
  // The name is taken before the modules load; the first answer shows the main loop runs.
  call(kHub, "/", kHub, "getLocalDeviceState", {}, &err, 20000);
  // Any answer without an error counts; its content is not looked at.
  return err.empty();
}

void SdkBusTest::stop_hub() {
  bus().stop(hub_pid_);
  hub_pid_ = -1;
}

// Names are put between quotes without escaping, so they must not contain quotes or backslashes.
// Two names a and b give ["a","b"].
bool SdkBusTest::seed_pool(const std::string& pk, const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? ",\"" : "\"") + names[i] + "\"";
  s += "]";
  Message m = Message::method_call("iot.dmp.datastore", "/iot/dmp/datastore", "iot.dmp.datastore",
                                   "set_data");
  // The stored bytes include the terminating zero, hence size() + 1.
  if (!m.append_string("__VODA_UnusedDeviceNamePool_" + pk) ||
      !m.append_bytes(s.c_str(), s.size() + 1))
    return false;
  corvex::bus::Error err;
  Message r = conn().call(m, 5000, err);
  return r && corvex::test::first_int32(r) == 0;
}

bool SdkBusTest::set_config(const std::string& key, const std::string& value) {
  Message m = Message::method_call("iot.dmp.configmanager", "/iot/dmp/configmanager",
                                   "iot.dmp.configmanager", "set_config");
  if (!m.append(key, value)) return false;
  corvex::bus::Error err;
  Message r = conn().call(m, 5000, err);
  return r && corvex::test::first_int32(r) == 0;
}

// An empty iface sends the call without an interface, which D-Bus permits. When error is given it
// is set in both cases: to the error's name, or to "" on success.
std::string SdkBusTest::call(const std::string& dest, const std::string& path,
                             const std::string& iface, const std::string& member,
                             const std::vector<std::string>& args, std::string* error,
                             int timeout_ms) {
  Message m = Message::method_call(dest.c_str(), path.c_str(),
                                   iface.empty() ? nullptr : iface.c_str(), member.c_str());
  for (const auto& a : args) m.append_string(a);
  corvex::bus::Error err;
  Message r = conn().call(m, timeout_ms, err);
  if (error) *error = err.is_set() ? err.name() : "";
  return corvex::test::first_string(r);
}

std::string SdkBusTest::hub_states() { return call(kHub, "/", kHub, "getLocalDeviceState", {}); }

// The signal match is added before the first query, so a change between a query and the wait is
// not lost. The signal only triggers a new query; the decision rests on the hub's answer.
bool SdkBusTest::wait_local_online(const std::string& local_id, bool want, int timeout_ms) {
  corvex::test::SignalWaiter w;
  w.add_match("type='signal',interface='iot.dmp.voda',member='deviceStateChanged'");
  // One deadline covers all rounds: with 5000 ms allowed and 3200 used, the next wait gets 1800. A
  // monotonic clock keeps it independent of changes to the system time.
  const int64_t deadline = corvex::mono_ms() + timeout_ms;
  for (;;) {
    Json st(call(kHub, "/", kHub, "getLocalDeviceState",
                 {std::string("{\"params\":[[\"") + kPk + "\",\"" + local_id + "\"]]}"}));
    // Waiting for offline needs an explicit "False"; a device missing from the answer satisfies
    // neither case.
    if (st.text("params.devices.0.localOnline") == (want ? "True" : "False")) return true;
    const int64_t left = deadline - corvex::mono_ms();
    if (left <= 0) return false;
    // Look again at the next state change.
    w.wait(nullptr, int(left));
  }
}

std::string SdkBusTest::router_signals(const std::string& key) {
  return call("iot.dmp.subscribe", "/iot/dmp/subscribe", "iot.dmp.subscribe", "getLastSignals",
              {key});
}

std::string SdkBusTest::bridge_calls() {
  return call("iot.bridge.mqtt", "/iot/bridge/mqtt", "iot.bridge.mqtt.control", "getCalls", {});
}

// Reads the whole file anew at each call, so later lines are seen; a file that can't be opened
// gives an empty string.
std::string SdkBusTest::sdk_log() {
  std::ifstream f(log_path_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace ondra_test
