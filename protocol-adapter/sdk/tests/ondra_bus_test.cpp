// The SDK as a driver on a private bus with the real device manager, configuration service,
// cloud bridge and signal router.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "corvex/clock.h"
#include "ondra_internal.h"
#include "sdk_fixture.h"

namespace ondra_test {
namespace {

using corvex::bus::Message;

// ---- the test driver's callbacks ----

std::mutex g_mu;
// Announces changes to the state below, all of it guarded by `g_mu`: calls entering "slow", the
// gate opening, and new configuration entries.
std::condition_variable g_cv;
// Number of "slow" calls now inside the service callback, and below it the highest number seen at
// once, which shows how many workers ran in parallel.
int g_active = 0;
int g_max_active = 0;
// Gate for "slow" calls: while false they stay in the callback and keep their worker busy.
bool g_release = true;
// One entry per change, in order of arrival, written as "N key=value" with N the number of the
// callback that got it.
std::vector<std::string> g_config_calls;

// Fills in only items whose key is "temperature" and leaves others as they came. The type set here
// decides the JSON form: the text "25" as an INT appears in the answer as the number 25.
int32_t get_props(int32_t, ondra_data_item* items, int32_t n, int32_t) {
  for (int i = 0; i < n; ++i) {
    if (strcmp(items[i].key, "temperature") == 0) {
      items[i].type = ONDRA_TYPE_INT;
      strcpy(items[i].value, "25");
    }
  }
  return 0;
}

// Accepts whatever it is given, so a "set" that the tests see refused was refused by the SDK and
// not by this callback.
int32_t set_props(int32_t, ondra_data_item*, int32_t, int32_t) { return 0; }

// Behaves according to the service name: "slow" first waits at the gate, "code" returns a result
// chosen by the caller, and other names succeed. Except for "code", the outputs report the number
// of inputs and the user data given at registration, so a test can check both from the answer.
int32_t service(int32_t, const char* name, const ondra_data_item* in, int32_t n,
                ondra_data_item* out, int32_t user_data) {
  if (strcmp(name, "slow") == 0) {
    std::unique_lock<std::mutex> lock(g_mu);
    ++g_active;
    g_max_active = std::max(g_max_active, g_active);
    g_cv.notify_all();
    // The wait gives up `g_mu` while it sleeps, which lets a second worker enter and raise
    // `g_active`. Holding the lock here would make the calls run one by one.
    g_cv.wait(lock, [] { return g_release; });
    --g_active;
  }
  // A single input becomes the return code, so {"c":109005} returns 109005; any other number of
  // inputs returns -1. It returns before any output is written, so the answer's "data" is empty.
  if (strcmp(name, "code") == 0) return n == 1 ? atoi(in[0].value) : -1;
  out[0].type = ONDRA_TYPE_INT;
  strcpy(out[0].key, "inputs");
  snprintf(out[0].value, sizeof out[0].value, "%d", n);
  out[1].type = ONDRA_TYPE_INT;
  strcpy(out[1].key, "user");
  snprintf(out[1].value, sizeof out[1].value, "%d", user_data);
  return 0;
}

const ondra_device_callbacks kCallbacks = {get_props, set_props, service, 4};

// The number tells apart two callbacks of the same signature: on_config<1> records "1
// gw_driverconfig_mod1=v1".
template <int N>
int32_t on_config(const char* key, const char* value) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_config_calls.push_back(std::to_string(N) + " " + key + "=" + value);
  g_cv.notify_all();
  return 0;
}

// Builds `n` names numbered from zero with at least four digits: names("n", 2) gives "n0000" and
// "n0001".
std::vector<std::string> names(const char* prefix, int n) {
  std::vector<std::string> v;
  char buf[32];
  for (int i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "%s%04d", prefix, i);
    v.push_back(buf);
  }
  return v;
}

// Object paths allow no "-", so the cloud id goes through the path label and is not used as it is.
std::string device_path(const std::string& cloud_id) {
  return "/iot/device/id" + ondra_path_label(cloud_id);
}

// Runs the SDK as driver `kDriver` inside the test process, and talks to it over the bus from the
// test's own connection.
class OndraBusTest : public SdkBusTest {
 protected:
  // The callback state is global and outlives a single test, so it is reset for each one. Opening
  // the gate matters most: left closed by an earlier test, it would block the next "slow" call.
  void SetUp() override {
    SdkBusTest::SetUp();
    std::lock_guard<std::mutex> lock(g_mu);
    g_active = g_max_active = 0;
    g_release = true;
    g_config_calls.clear();
  }

  // Calls a member of the driver's own object, whose bus name and interface are the same dotted
  // name and whose path has the same parts with slashes.
  std::string driver_call(const std::string& member, const std::vector<std::string>& args) {
    return call(std::string("iot.driver.") + kDriver, std::string("/iot/driver/") + kDriver,
                std::string("iot.driver.") + kDriver, member, args);
  }
  // Asks the driver itself, not the device manager. "deviceState=online" and "deviceState=offline"
  // select by state; the tests expect any other text, the empty one included, to count all
  // registered devices.
  int device_count(const std::string& filter) {
    Json j(driver_call("getDeviceList", {filter}));
    return j.integer("params.devNum");
  }
  // callServices on a device from the test's own connection.
  std::string call_service(const std::string& cloud_id, const std::string& service,
                           const std::string& params) {
    // The bus name has its own label function because it may keep characters, such as "-", that
    // the path and the interface have to escape.
    return call("iot.device.id" + ondra_bus_name_label("iot.device.id", cloud_id),
                device_path(cloud_id), "iot.device.id" + ondra_path_label(cloud_id), "callServices",
                {service, params});
  }
  // Gives an empty string for a handle the SDK does not know.
  std::string cloud_id_of(int handle) {
    ondra_device_record r;
    return ondra_find_by_handle(handle, &r) ? r.cloud_id : "";
  }
};

TEST_F(OndraBusTest, DriverBringsHundredDevicesOnlineAndOffline) {
  // One name for each of the hundred devices, which register below by local id only.
  ASSERT_TRUE(seed_pool(kPk, names("n", 100)));
  ASSERT_EQ(ondra_init(kDriver, 2), 0);
  std::vector<int> handles;
  for (int i = 0; i < 100; ++i) {
    int h = ondra_register_and_online_by_local_id(kPk, ("lamp-" + std::to_string(i)).c_str(),
                                                  &kCallbacks, i);
    ASSERT_GE(h, 0) << i;
    handles.push_back(h);
  }
  // A set drops duplicates, so a size of 100 means no handle was given out twice.
  EXPECT_EQ(std::set<int>(handles.begin(), handles.end()).size(), 100u);
  // A device online already keeps its handle.
  EXPECT_EQ(ondra_register_and_online_by_local_id(kPk, "lamp-7", &kCallbacks, 7), handles[7]);
  EXPECT_EQ(ondra_get_device_handle(kPk, "lamp-42"), handles[42]);
  EXPECT_EQ(ondra_get_device_handle(kPk, "lamp-x"), -1);

  EXPECT_EQ(device_count("deviceState=online"), 100);
  EXPECT_EQ(device_count("deviceState=offline"), 0);
  // The same count as seen by the device manager. Its list is filtered by driver name, and
  // "localOnline" is the text "True", not a JSON boolean.
  Json states(hub_states());
  int online = 0;
  for (int i = 0; i < states.size("params.devices"); ++i) {
    const std::string p = "params.devices." + std::to_string(i);
    if (states.text(p + ".driverName") == kDriver && states.text(p + ".localOnline") == "True")
      ++online;
  }
  EXPECT_EQ(online, 100);

  // Going offline keeps the registration: all hundred devices are still listed, now as offline,
  // and can go online again by handle.
  for (int h : handles) ASSERT_EQ(ondra_offline(h), 0) << h;
  EXPECT_EQ(device_count("deviceState=offline"), 100);
  EXPECT_EQ(device_count("anything else"), 100);
  EXPECT_TRUE(wait_local_online("lamp-99", false));

  EXPECT_EQ(ondra_online(handles[0]), 0);
  EXPECT_EQ(device_count("deviceState=online"), 1);
  EXPECT_TRUE(wait_local_online("lamp-0", true));
  // Unregistering, unlike going offline, ends the handle: a later ondra_online refuses it, and the
  // count falls from 100 to 99.
  EXPECT_EQ(ondra_unregister(handles[1]), 0);
  EXPECT_EQ(ondra_online(handles[1]), ONDRA_ERR_INVALID_PARAM);
  EXPECT_EQ(device_count(""), 99);
}

TEST_F(OndraBusTest, NamedDeviceGoesCloudOnlineAndTheConnectResultReachesTheDriver) {
  ASSERT_TRUE(seed_pool(kPk, {"n-001"}));
  // Listens before the driver starts, so the cloudOnline signal cannot slip by between
  // registration and the wait.
  corvex::test::SignalWaiter states;
  ASSERT_TRUE(
      states.add_match("type='signal',interface='iot.dmp.voda',member='deviceStateChanged'"));
  ASSERT_EQ(ondra_init(kDriver, 1), 0);
  const int h = ondra_register_and_online_by_name(kPk, "n-001", &kCallbacks, 5);
  ASSERT_GE(h, 0);
  const std::string id = cloud_id_of(h);
  EXPECT_EQ(id, std::string(kPk) + "_n-001");
  Message cloud = states.wait(
      [](const Message& m) {
        return Json(corvex::test::first_string(m)).text("params.state") == "cloudOnline";
      },
      30000);
  ASSERT_TRUE(cloud);
  // The device manager's "connectResultNotify" reaches the driver after the log-in.
  const int64_t deadline = corvex::mono_ms() + 10000;
  // The result arrives on its own time, so the log is polled every 20 ms for up to 10 s. A timeout
  // only ends the loop; the checks after it report the failure.
  while (sdk_log().find("device connect result:") == std::string::npos &&
         corvex::mono_ms() < deadline)
    usleep(20000);
  EXPECT_NE(sdk_log().find("device connect result:"), std::string::npos);
  EXPECT_NE(sdk_log().find("login"), std::string::npos);

  // The device's bus name carries the "-" as it is; its path and interface the escaped form.
  corvex::bus::Error err;
  EXPECT_TRUE(conn().name_has_owner(("iot.device.id" + id).c_str(), err));
  Json answer(call_service(id, "echo", "{\"params\":{}}"));
  EXPECT_EQ(answer.integer("code"), 0);
  // No inputs were sent, and 5 is the user data given at registration.
  EXPECT_EQ(answer.raw("params.data"), R"({"inputs":0,"user":5})");
  const std::string doc = call("iot.device.id" + id, device_path(id),
                               "org.freedesktop.DBus.Introspectable", "Introspect", {});
  // Matched as plain text: the document names the interface with the cloud id as it is, "-"
  // included.
  EXPECT_NE(doc.find("<interface name=\"iot.device.id" + id + "\">"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<method name=\"callServices\">"), std::string::npos);

  // The driver answers a "connectResultNotify" of its own.
  Json notify(driver_call("connectResultNotify", {"{\"code\":0}"}));
  EXPECT_EQ(notify.raw(""), R"({"code":0,"message":"Ok","params":{}})");
}

TEST_F(OndraBusTest, ReportsReachTheSignalRouterAndTheCloud) {
  ASSERT_TRUE(seed_pool(kPk, {"n0001"}));
  ASSERT_EQ(ondra_init(kDriver, 1), 0);
  const int h = ondra_register_and_online_by_local_id(kPk, "meter-1", &kCallbacks, 0);
  ASSERT_GE(h, 0);
  const std::string id = cloud_id_of(h);
  corvex::test::SignalWaiter cloud;
  // The match comes before the subscription, so the first published report is already awaited.
  ASSERT_TRUE(
      cloud.add_match("type='signal',interface='iot.bridge.mqtt',member='subscribe_event'"));
  Message sub =
      Message::method_call("iot.bridge.mqtt", "/iot/bridge/mqtt", "iot.bridge.mqtt", "subscribe");
  // "#" is the MQTT wildcard for all levels below, so property and event topics under "/sys/" both
  // match.
  ASSERT_TRUE(sub.append(std::string("/sys/#"), std::string("iot.test"), int32_t(0)));
  corvex::bus::Error err;
  ASSERT_TRUE(conn().call(sub, 5000, err));

  // One item of each value type. INT and FLOAT texts must come out as bare JSON numbers, TEXT as a
  // JSON string.
  ondra_data_item props[3] = {};
  props[0] = {ONDRA_TYPE_INT, "temperature", "21"};
  props[1] = {ONDRA_TYPE_FLOAT, "humidity", "40.5"};
  props[2] = {ONDRA_TYPE_TEXT, "label", "kitchen"};
  // Taken before the report, so the time stamp in the payload can be checked to be no earlier than
  // this.
  const uint64_t before = corvex::wall_ms();
  ASSERT_EQ(ondra_report_properties(h, props, 3), 0);
  Message pub = cloud.wait_signal("iot.bridge.mqtt", "subscribe_event");
  ASSERT_TRUE(pub);
  corvex::bus::Reader rd(pub);
  std::string topic, payload;
  ASSERT_TRUE(rd.next_string(topic) && rd.next_string(payload));
  EXPECT_EQ(topic, std::string("/sys/") + kPk + "/n0001/thing/event/property/post");
  Json p(payload);
  EXPECT_EQ(p.raw("temperature.value"), "21");
  EXPECT_EQ(p.raw("humidity.value"), "40.5");
  EXPECT_EQ(p.text("label.value"), "kitchen");
  EXPECT_GE(uint64_t(cJSON_GetNumberValue(p.at("label.time"))), before);

  ondra_data_item ev = {ONDRA_TYPE_INT, "level", "3"};
  ASSERT_EQ(ondra_report_event(h, "alarm", &ev, 1), 0);
  // An event may carry no items at all; its payload then has an empty object as "value".
  ASSERT_EQ(ondra_report_event(h, "heartbeat", nullptr, 0), 0);
  // Both events are awaited before the router's list is read, so the count of three below is not
  // taken too early.
  Message e1 = cloud.wait_signal("iot.bridge.mqtt", "subscribe_event");
  Message e2 = cloud.wait_signal("iot.bridge.mqtt", "subscribe_event");
  ASSERT_TRUE(e1 && e2);
  Json router(router_signals(id));
  // One property report and two events, listed in the order they were sent.
  ASSERT_EQ(router.size("params.signals"), 3) << router.raw("");
  EXPECT_EQ(router.text("params.signals.0.member"), "propertiesChanged");
  EXPECT_EQ(router.text("params.signals.1.member"), "alarm");
  EXPECT_EQ(router.text("params.signals.1.topic"),
            std::string("/sys/") + kPk + "/n0001/thing/event/alarm/post");
  // The router holds the payload as a string of JSON, so it has to be parsed a second time.
  Json alarm(router.text("params.signals.1.payload"));
  EXPECT_EQ(alarm.raw("params.value"), R"({"level":3})");
  EXPECT_TRUE(cJSON_IsNumber(alarm.at("params.time")));
  EXPECT_EQ(Json(router.text("params.signals.2.payload")).raw("params.value"), "{}");

  // Refused reports send nothing.
  ondra_data_item unknown = {ONDRA_TYPE_UNKNOWN, "x", "1"};
  EXPECT_EQ(ondra_report_properties(h, &unknown, 1), ONDRA_ERR_NO_MEMORY);
  EXPECT_EQ(ondra_report_properties(h, props, 0), ONDRA_ERR_INVALID_PARAM);
  // The event name becomes the member name of a D-Bus signal, as "alarm" did above, and a member
  // name cannot contain "-".
  EXPECT_EQ(ondra_report_event(h, "over-heat", &ev, 1), ONDRA_ERR_INVALID_PARAM);
  ASSERT_EQ(ondra_offline(h), 0);
  EXPECT_EQ(ondra_report_properties(h, props, 3), ONDRA_ERR_OFFLINE);
  EXPECT_EQ(ondra_report_event(h, "alarm", &ev, 1), ONDRA_ERR_OFFLINE);
  // Still three, so none of the refused reports reached the router.
  EXPECT_EQ(Json(router_signals(id)).size("params.signals"), 3);
}

TEST_F(OndraBusTest, ServiceCallsAreAnsweredThroughTheWorkerPool) {
  ASSERT_TRUE(seed_pool(kPk, {"n0001"}));
  ASSERT_EQ(ondra_init(kDriver, 2), 0);
  const int h = ondra_register_and_online_by_local_id(kPk, "pump-1", &kCallbacks, 9);
  ASSERT_GE(h, 0);
  const std::string id = cloud_id_of(h);
  // A key of 64 characters is too long for an item. "set" refuses the whole call because of it,
  // while a service runs without that item and reports 0 inputs.
  const std::string k64(64, 'k');
  // Answers are compared as exact text, so key order and spacing count. A service answer repeats
  // code and message inside "params" and adds "data"; "get" and "set" answers do not. A return
  // code the SDK knows, 109005, is passed on with its message, while the unknown 12345 becomes
  // 100000.
  struct Case {
    const char* service;
    std::string params;
    std::string answer;
  } cases[] = {
      {"get", R"({"params":["temperature"]})",
       R"({"code":0,"message":"Ok","params":{"temperature":25}})"},
      {"get", R"({"params":[]})", R"({"code":100001,"message":"Invalid params","params":{}})"},
      {"get", "not json", R"({"code":100001,"message":"Invalid params","params":{}})"},
      {"set", R"({"params":{"mode":1}})", R"({"code":0,"message":"Ok","params":{}})"},
      {"set", "{\"params\":{\"" + k64 + "\":1}}",
       R"({"code":100001,"message":"Invalid params","params":{}})"},
      {"echo", "{\"params\":{\"" + k64 + "\":1}}",
       R"({"code":0,"message":"Ok","params":{"code":0,"message":"Ok","data":{"inputs":0,"user":9}}})"},
      {"echo", R"({"params":{"a":1,"b":"x"}})",
       R"({"code":0,"message":"Ok","params":{"code":0,"message":"Ok","data":{"inputs":2,"user":9}}})"},
      {"code", R"({"params":{"c":109005}})",
       R"({"code":109005,"message":"Service no exist","params":{"code":109005,"message":"Service no exist","data":{}}})"},
      {"code", R"({"params":{"c":12345}})",
       R"({"code":100000,"message":"Unknow error","params":{"code":100000,"message":"Unknow error","data":{}}})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call_service(id, c.service, c.params), c.answer) << c.service << " " << c.params;

  // More calls at once than workers: two run at a time, every one is answered.
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // With the gate closed, each "slow" call holds its worker until the test has seen both workers
    // busy.
    g_release = false;
  }
  const int kCalls = 6;
  std::vector<std::string> answers(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    // Each caller opens its own connection, so the blocking calls are truly in flight together.
    // The threads share `answers` without a lock because it already has its full size and each
    // writes only its own element.
    callers.emplace_back([&, i] {
      corvex::bus::Error err;
      corvex::bus::Connection c = corvex::bus::Connection::open(err);
      Message m = Message::method_call(("iot.device.id" + id).c_str(), device_path(id).c_str(),
                                       nullptr, "callServices");
      m.append(std::string("slow"), std::string("{\"params\":{}}"));
      // The 15 s limit is longer than the 10 s the test may wait below before it opens the gate,
      // so calls still queued do not time out first.
      answers[i] = corvex::test::first_string(c.call(m, 15000, err));
    });
  }
  {
    std::unique_lock<std::mutex> lock(g_mu);
    // While the gate is closed no call can leave, so the count climbs to two and stays there, with
    // the other four calls waiting for a worker.
    ASSERT_TRUE(g_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_active == 2; }));
    g_release = true;
    g_cv.notify_all();
  }
  for (auto& t : callers) t.join();
  // Exactly two: both workers were used, and no call ran outside them even with six pending.
  EXPECT_EQ(g_max_active, 2);
  for (const auto& a : answers) EXPECT_EQ(Json(a).integer("code"), 0) << a;
}

TEST_F(OndraBusTest, DevicesGoOfflineWhenTheirDriverLeavesTheBus) {
  // Two names for two devices, so "n0001", checked below, belongs to one of them whichever way
  // they are handed out.
  ASSERT_TRUE(seed_pool(kPk, names("n", 2)));
  ASSERT_EQ(ondra_init(kDriver, 1), 0);
  ASSERT_GE(ondra_register_and_online_by_local_id(kPk, "a-1", &kCallbacks, 0), 0);
  ASSERT_GE(ondra_register_and_online_by_local_id(kPk, "a-2", &kCallbacks, 0), 0);
  ASSERT_TRUE(wait_local_online("a-1", true));
  const std::string id = std::string(kPk) + "_n0001";
  corvex::bus::Error err;
  ASSERT_TRUE(conn().name_has_owner(("iot.device.id" + id).c_str(), err));
  // Ends the SDK without taking the devices offline first, so the device manager has to notice by
  // itself that the driver is gone.
  _ondra_teardown();
  EXPECT_TRUE(wait_local_online("a-1", false));
  EXPECT_TRUE(wait_local_online("a-2", false));
  EXPECT_FALSE(conn().name_has_owner(("iot.device.id" + id).c_str(), err));
}

TEST_F(OndraBusTest, ConfigurationReadsAndChangeCallbacks) {
  const std::string tsl = R"({"services":[]})";
  ASSERT_TRUE(set_config(std::string("gw_TSL_") + kPk, tsl));
  ASSERT_TRUE(set_config("gw_driverconfig_mod1", "{\"port\":502}"));
  ASSERT_EQ(ondra_init(kDriver, 1), 0);

  // Sizes include the terminating zero, so a caller can allocate exactly what is returned: 15
  // characters of text give 16.
  EXPECT_EQ(ondra_get_tsl_size(kPk), int32_t(tsl.size() + 1));
  // Filled with 'x' so that the string comparison passes only if the call writes the terminating
  // zero itself.
  std::vector<char> buf(tsl.size() + 1, 'x');
  // One byte short, with room for the text but not for its terminating zero, is refused.
  EXPECT_EQ(ondra_get_tsl(kPk, buf.data(), int32_t(tsl.size())), ONDRA_ERR_INVALID_PARAM);
  EXPECT_EQ(ondra_get_tsl(kPk, buf.data(), int32_t(buf.size())), 0);
  EXPECT_STREQ(buf.data(), tsl.c_str());
  EXPECT_EQ(ondra_get_config_size("mod1"), 13);
  char cfg[13];
  EXPECT_EQ(ondra_get_config("mod1", cfg, sizeof cfg), 0);
  EXPECT_STREQ(cfg, "{\"port\":502}");
  // A missing entry has size 0, while an existing one counts at least its terminating zero.
  EXPECT_EQ(ondra_get_config_size("nomodule"), 0);
  EXPECT_EQ(ondra_get_tsl_config(kPk, cfg, sizeof cfg), ONDRA_ERR_UNKNOWN);
  // Takes the full key where ondra_get_config_size takes the module name; both reach the same
  // entry of 12 characters plus the zero.
  EXPECT_EQ(ondra_inner_get_config_info_size("gw_driverconfig_mod1"), 13);

  // The first registered module whose name occurs in the key gets the change.
  ASSERT_EQ(ondra_register_config_changed_callback("mod1", on_config<1>), 0);
  // The order of registration matters, because "mod" also occurs in "gw_driverconfig_mod1". With
  // "mod1" registered first, that key goes to callback 1, and "gw_driverconfig_mod", which does
  // not contain "mod1", goes to callback 2.
  ASSERT_EQ(ondra_register_config_changed_callback("mod", on_config<2>), 0);
  ASSERT_TRUE(set_config("gw_driverconfig_mod1", "v1"));
  ASSERT_TRUE(set_config("gw_driverconfig_mod", "v2"));
  std::unique_lock<std::mutex> lock(g_mu);
  // The callbacks do not run in this thread, so the test waits for both entries; the wait releases
  // `g_mu`, which on_config needs to add them.
  ASSERT_TRUE(
      g_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_config_calls.size() >= 2; }));
  EXPECT_EQ(g_config_calls,
            (std::vector<std::string>{"1 gw_driverconfig_mod1=v1", "2 gw_driverconfig_mod=v2"}));
}

TEST_F(OndraBusTest, InitRetriesOpeningTheBusWhileTheDaemonIsAbsent) {
  const std::string address = bus().address();
  // Cuts the plain socket path out of an address such as "unix:path=/run/x,guid=1": first the
  // prefix, then everything from the comma on, if there is one.
  std::string socket = address.substr(strlen("unix:path="));
  socket = socket.substr(0, socket.find(','));
  const std::string late = bus().run_dir() + "/late.sock";
  // Points the SDK at a socket path where nothing exists yet.
  setenv("CORVEX_BUS_ADDRESS", ("unix:path=" + late).c_str(), 1);
  int rc = -1;
  // ondra_init keeps retrying until the bus appears, so it needs its own thread while this one
  // makes the bus appear.
  std::thread init([&rc] { rc = ondra_init(kDriver, 1); });
  // The bus appears once the first attempt has failed.
  const int64_t deadline = corvex::mono_ms() + 10000;
  // Waits for proof of a failed attempt. If the link were made earlier, the first attempt could
  // succeed and no retry would be tested.
  while (sdk_log().find("dbus connection failed:") == std::string::npos &&
         corvex::mono_ms() < deadline)
    usleep(20000);
  EXPECT_NE(sdk_log().find("dbus connection failed:"), std::string::npos);
  // The link makes the running daemon reachable under the late path, so the next attempt connects.
  ASSERT_EQ(symlink(socket.c_str(), late.c_str()), 0);
  // `rc` may be read only after the join. The address is also restored after it, so the
  // environment does not change while ondra_init may be reading it.
  init.join();
  setenv("CORVEX_BUS_ADDRESS", address.c_str(), 1);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(device_count(""), 0);
}

TEST_F(OndraBusTest, BadMessagesAndUnknownMembersLeaveTheDriverRunning) {
  ASSERT_TRUE(seed_pool(kPk, {"n0001"}));
  ASSERT_EQ(ondra_init(kDriver, 1), 0);
  const int h = ondra_register_and_online_by_local_id(kPk, "x-1", &kCallbacks, 0);
  ASSERT_GE(h, 0);
  const std::string id = cloud_id_of(h);
  const std::string dev = "iot.device.id" + id;
  const std::string drv = std::string("iot.driver.") + kDriver;
  const std::string drv_path = std::string("/iot/driver/") + kDriver;

  EXPECT_EQ(Json(call(dev, device_path(id), "", "frobnicate", {"x"})).integer("code"),
            ONDRA_ERR_INVALID_PARAM);
  EXPECT_EQ(Json(call(dev, device_path(id), "", "callServices", {})).integer("code"),
            ONDRA_ERR_INVALID_PARAM);
  // Broken JSON does not stop a service call: the callback runs and returns 0. A "get" with
  // unreadable parameters is refused instead.
  EXPECT_EQ(Json(call_service(id, "echo", "{\"params\":")).integer("code"), 0);
  std::string err;
  // The driver answers with an empty string and not with a D-Bus error, hence the check that `err`
  // stays empty.
  EXPECT_EQ(call(drv, drv_path, "org.freedesktop.DBus.Properties", "Get", {"a", "b"}, &err), "");
  EXPECT_EQ(err, "");
  EXPECT_NE(call(drv, drv_path, "", "Introspect", {}).find("<method name=\"getDeviceList\">"),
            std::string::npos);
  // Calls the driver does not answer, sent without waiting.
  for (auto& m :
       {Message::method_call(drv.c_str(), drv_path.c_str(), drv.c_str(), "whatever"),
        Message::method_call(drv.c_str(), drv_path.c_str(), drv.c_str(), "notify_config"),
        Message::method_call(dev.c_str(), "/iot/device/idother_x", nullptr, "callServices")}) {
    // The elements of a braced list are const, so appending an argument needs a copy.
    Message copy = m;
    // Not ASCII but valid UTF-8, which D-Bus requires of its strings.
    copy.append_string("\xc3\xa9t\xc3\xa9");
    // Marks the call as expecting no reply, so the test does not wait for answers that will not
    // come.
    dbus_message_set_no_reply(copy.get(), TRUE);
    ASSERT_TRUE(conn().send(copy));
  }
  Message sig = Message::signal(device_path(id).c_str(), "iot.test", "Noise");
  // A signal is normally broadcast; the destination sends this one, with its incomplete JSON,
  // straight to the driver's connection.
  dbus_message_set_destination(sig.get(), dev.c_str());
  sig.append_string("{");
  ASSERT_TRUE(conn().send(sig));

  // The driver has to answer this call and accept a report, which shows that it kept working after
  // the bad messages.
  EXPECT_EQ(device_count("deviceState=online"), 1);
  ondra_data_item t = {ONDRA_TYPE_INT, "t", "1"};
  EXPECT_EQ(ondra_report_properties(h, &t, 1), 0);
}

// A driver whose registration the device manager refuses can start again in the same process,
// and a refusal by the bus ends the wait at once.
TEST_F(OndraBusTest, InitWorksAgainAfterARefusedRegistration) {
  // Without the device manager the driver cannot register, so ondra_init has to fail.
  stop_hub();
  EXPECT_EQ(ondra_init(kDriver, 1), ONDRA_ERR_UNKNOWN);
  corvex::bus::Error err;
  // The failed start must also give up the driver's bus name, or the second attempt could not
  // claim it.
  EXPECT_FALSE(conn().name_has_owner((std::string("iot.driver.") + kDriver).c_str(), err));
  ASSERT_TRUE(start_hub());
  EXPECT_EQ(ondra_init(kDriver, 1), 0);
  EXPECT_TRUE(conn().name_has_owner((std::string("iot.driver.") + kDriver).c_str(), err));
  Json drivers(call(kHub, "/", kHub, "getDriverList", {}));
  EXPECT_EQ(drivers.text("params.0.0"), kDriver) << drivers.raw("");
}

TEST_F(OndraBusTest, SecondCopyOfADriverEndsItself) {
  corvex::bus::Error err;
  // The test's own connection plays the first copy. It must be the primary owner of the name, so
  // that the second copy finds it taken.
  ASSERT_EQ(conn().request_name("iot.driver.twin", DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  // EXPECT_EXIT runs the call in a child process. The second copy does not return an error but
  // ends its process with status 0, and the test process carries on.
  EXPECT_EXIT(ondra_init("twin", 1), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ondra_test
