// A driver connecting its devices: the main road, every refusal a driver can meet, and the
// cloud bridge's answers, errors and time-outs as the driver learns them.
#include <gtest/gtest.h>

#include <set>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

using corvex::test::first_string;

// Adds to HubTest the seeding that these cases share. provision() has to run before start_hub(),
// so that the service finds the pool and the secrets when it loads its state.
class HubConnectTest : public HubTest {
 protected:
  // Pool `names` of kPk, each with a secret the cloud knows too.
  void provision(const std::vector<std::string>& names, bool with_secrets = true) {
    // The ASSERT macros return from the enclosing function without a value, which is why this
    // helper is void.
    ASSERT_TRUE(seed_pool(kPk, names));
    std::map<std::string, std::string> secrets;
    if (with_secrets) {
      for (const auto& n : names) {
        // The service's table and the bridge get the same text, for n-001 "sec-n-001-7Qx", so the
        // log-in presents a secret that the bridge knows.
        secrets[cloud_id(kPk, n)] = "sec-" + n + "-7Qx";
        ASSERT_EQ(bridge_set_secret(kPk, n, "sec-" + n + "-7Qx"), 0);
      }
    }
    // Also runs with an empty map: without secrets the table is seeded empty, and each device must
    // first be registered.
    ASSERT_TRUE(seed_trinity(secrets));
  }
};

// Follows one device all the way: the reply to the driver, the two state signals, the
// notification, the bridge's calls and at last the stored state.
TEST_F(HubConnectTest, ConnectAnswersTheCloudIdThenTheDeviceGoesOnlineAndTheDriverIsNotified) {
  provision({"n-001", "n-002"});
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");
  const std::string id = cloud_id(kPk, "n-001");

  Reply r = drv->hub("connect", by_local_id(kPk, "lamp-1"));
  ASSERT_TRUE(r.returned) << r.error_name << " " << r.error_text;
  EXPECT_EQ(canon(r.text), canon(R"({"code":0,"message":"Succeeded","params":{"deviceCloudId":")" +
                                 id + R"("}})"));

  // The device's first two state changes, in their order of arrival.
  auto next_state = [&] {
    // Filters by device but not by state, so signals arriving in the wrong order fail the checks
    // below instead of being skipped.
    return tester().take(
        [&](const Message& m) {
          return m.is_signal(kHubName, "deviceStateChanged") && state_device_of(m) == id;
        },
        kCloudJobMs);
  };
  Message online = next_state();
  ASSERT_TRUE(online);
  EXPECT_EQ(state_of(online), "online");
  EXPECT_EQ(online.path(), "/iot/dmp/voda");
  // One signal can name several devices, so "devNum" must agree with the length of "devList"; here
  // both stand for one device.
  EXPECT_EQ(canon(first_string(online)),
            canon(R"({"code":0,"message":"","params":{"state":"online","devNum":1,"devList":[")" +
                  id + R"("]}})"));
  Message cloud_online = next_state();
  ASSERT_TRUE(cloud_online);
  EXPECT_EQ(state_of(cloud_online), "cloudOnline");

  Message n = drv->take_notify();
  ASSERT_TRUE(n);
  EXPECT_EQ(n.path(), "/");
  // Addressed to the driver's own unique name and not broadcast, so other drivers do not receive
  // it.
  EXPECT_EQ(n.destination(), drv->unique_name());
  Json notify(first_string(n));
  EXPECT_EQ(notify.integer("code"), 0);
  EXPECT_EQ(notify.raw("params"),
            canon(std::string(R"({"prodcutKey":")") + kPk + R"(","deviceName":"n-001"})"));
  // "message" is itself a JSON text inside the JSON and is parsed a second time. It names the last
  // step reached, so a full success reports "login" with the cloud's code 200.
  EXPECT_EQ(
      canon(notify.text("message")),
      canon(R"({"interface":"connect","step":"login","cloudCode":200,"cloudMessage":"success"})"));

  // The order matters: the device is added to the gateway's topology before it logs in. There is
  // no "register" call because its secret is already known.
  EXPECT_EQ(cloud_calls(),
            (std::vector<std::string>{std::string("addTopo ") + kPk + " n-001 <known-secret>",
                                      std::string("login ") + kPk + " n-001 <known-secret>"}));

  Json st = local_state(kPk, "lamp-1");
  // raw() gives the member as JSON text, quotes included, hence quoted(). The states further down
  // are strings such as "True", not JSON booleans.
  EXPECT_EQ(st.raw("device.0"), quoted(kPk));
  EXPECT_EQ(st.text("driverName"), "drvA");
  EXPECT_EQ(st.text("deviceName"), "n-001");
  EXPECT_EQ(st.text("localId"), "lamp-1");
  EXPECT_EQ(st.text("localOnline"), "True");
  EXPECT_EQ(st.text("cloudOnline"), "True");
  EXPECT_EQ(st.text("authorized"), "True");
  EXPECT_EQ(st.text("activation"), "activated");

  EXPECT_EQ(assignments(),
            (std::map<std::string, std::string>{{kPk + std::string("_lamp-1"), id}}));
  // "lamp-1" is not a name in the pool, so the device took n-001 and only n-002 is left.
  EXPECT_EQ(pool(kPk), std::vector<std::string>{"n-002"});

  // A second connect of the same device keeps its name and needs no new assignment.
  Reply again = drv->hub("connect", by_local_id(kPk, "lamp-1"));
  EXPECT_EQ(again.json().text("params.deviceCloudId"), id);
  EXPECT_EQ(pool(kPk), std::vector<std::string>{"n-002"});
}

// The counterpart of the road above, for a device that the table holds no secret for.
TEST_F(HubConnectTest, DeviceWithoutSecretIsRegisteredWithTheCloudBeforeItsLogIn) {
  provision({"n-010"}, /*with_secrets=*/false);
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");
  const std::string id = connect_online(*drv, by_name(kPk, "n-010"));
  ASSERT_EQ(id, cloud_id(kPk, "n-010"));

  const std::string issued = bridge_secret(kPk, "n-010");
  ASSERT_FALSE(issued.empty());
  // The log-in uses the secret issued moments before, so it has to be stored under the same cloud
  // identifier by then.
  EXPECT_EQ(trinities()[id], issued);
  EXPECT_EQ(cloud_calls(),
            (std::vector<std::string>{std::string("register ") + kPk + " n-010",
                                      std::string("addTopo ") + kPk + " n-010 <known-secret>",
                                      std::string("login ") + kPk + " n-010 <known-secret>"}));
}

// Guards the assignment of names under load: no name may be given out twice and none may be lost.
TEST_F(HubConnectTest, ManyDriversConnectingAtOnceGetDistinctNamesAndAllComeOnline) {
  constexpr int kDrivers = 3, kEach = 30;
  std::vector<std::string> names;
  // 3 * 30 + 5 makes 95 names, m-1000 to m-1094, so 90 connects leave exactly five unused.
  for (int i = 0; i < kDrivers * kEach + 5; ++i) names.push_back("m-" + std::to_string(1000 + i));
  provision(names);
  ASSERT_TRUE(start_hub());
  std::vector<std::unique_ptr<Peer>> drivers;
  std::vector<std::vector<uint32_t>> serials(kDrivers);
  for (int d = 0; d < kDrivers; ++d) drivers.push_back(driver("drv" + std::to_string(d)));
  // Every call is sent before any answer is read.
  for (int i = 0; i < kEach; ++i) {
    for (int d = 0; d < kDrivers; ++d) {
      const std::string arg = by_local_id(kPk, "d" + std::to_string(d) + "-" + std::to_string(i));
      serials[d].push_back(drivers[d]->send_hub("connect", &arg));
    }
  }
  std::set<std::string> ids;
  for (int d = 0; d < kDrivers; ++d) {
    for (uint32_t s : serials[d]) {
      Reply r = drivers[d]->take_reply(s, kCloudJobMs);
      ASSERT_EQ(r.json().integer("code"), 0) << r.text << r.error_name;
      // insert() reports false for an identifier already in the set, so a name given to two
      // devices fails here.
      EXPECT_TRUE(ids.insert(r.json().text("params.deviceCloudId")).second) << r.text;
    }
  }
  // Waits for every device before anything stored is read, as the log-ins go on after the connect
  // replies.
  for (const auto& id : ids) ASSERT_TRUE(tester().take_state("cloudOnline", id)) << id;
  for (int d = 0; d < kDrivers; ++d) {
    for (int i = 0; i < kEach; ++i) {
      Message n = drivers[d]->take_notify();
      ASSERT_TRUE(n) << "driver " << d << " notification " << i;
      EXPECT_EQ(Json(first_string(n)).integer("code"), 0);
    }
  }
  // Equal sizes rule out extra assignments, and equal sets show that the drivers were told exactly
  // the names that were stored.
  const auto stored = assignments();
  EXPECT_EQ(stored.size(), ids.size());
  std::set<std::string> assigned;
  for (const auto& kv : stored) assigned.insert(kv.second);
  EXPECT_EQ(assigned, ids);
  EXPECT_EQ(pool(kPk).size(), 5u);
  // The five names left over must not be among those handed out; a name both assigned and in the
  // pool could be given away again.
  for (const auto& n : pool(kPk)) EXPECT_EQ(ids.count(cloud_id(kPk, n)), 0u) << n;
}

// One refused request, with the code and the exact message the driver must get; `what` names the
// case in a failure trace.
struct Refusal {
  const char* what;
  std::string request;
  int code;
  std::string message;
};

// Each refusal has to happen before a name is taken or a cloud job is queued, which the checks
// after the loop prove.
TEST_F(HubConnectTest, InvalidRequestsAndMissingNamesAreRefusedWithoutCloudTraffic) {
  provision({"n-001", "n-002"});
  // An empty pool and a missing one are seeded apart, although the driver gets the same answer for
  // both.
  ASSERT_TRUE(seed_pool(kPk2, {}));  // kPk3 has no pool at all.
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");

  const std::string names_or_ids =
      "Invalid parameter: parameter should contain deviceName or deviceLocalId, and it should be "
      "JSon string.";
  const std::string pk_type = "Invalid parameter: \"productKey\" should be JSon string type";
  const std::string pk_bad = "Invalid parameter: productKey is not a legal ProductKey.";
  // Each row breaks one rule. A legal product key has 11 characters: "a1B2c3D4e5" has 10 and
  // "a1B2c3D4e5F6" has 12, while "a1B2c3D4e_F" has the right length and fails by its underscore.
  // The numeric key has 11 digits, so only its type is wrong. Without a free name, a local
  // identifier gets 100601 but a device name gets 100001.
  const std::vector<Refusal> cases = {
      {"not JSON", "{productKey", 100001, "Invalid parameter: JSon string is not legal."},
      {"no product key", R"({"deviceLocalId":"x1"})", 100001, pk_type},
      {"numeric product key", R"({"productKey":12345678901,"deviceLocalId":"x1"})", 100001,
       pk_type},
      {"10-character product key", by_local_id("a1B2c3D4e5", "x1"), 100001, pk_bad},
      {"12-character product key", by_local_id("a1B2c3D4e5F6", "x1"), 100001, pk_bad},
      {"underscore in product key", by_local_id("a1B2c3D4e_F", "x1"), 100001, pk_bad},
      {"neither id", std::string(R"({"productKey":")") + kPk + "\"}", 100001, names_or_ids},
      {"both ids",
       std::string(R"({"productKey":")") + kPk + R"(","deviceLocalId":"x1","deviceName":"n-001"})",
       100001, names_or_ids},
      {"empty local id", by_local_id(kPk, ""), 100001, names_or_ids},
      {"numeric local id", std::string(R"({"productKey":")") + kPk + R"(","deviceLocalId":7})",
       100001, names_or_ids},
      {"name not in the pool", by_name(kPk, "n-999"), 100001,
       std::string("DeviceName n-999 is not found in the usable list of ") + kPk},
      {"empty pool, by local id", by_local_id(kPk2, "x1"), 100601,
       "No available device name to allocate."},
      {"no pool, by local id", by_local_id(kPk3, "x1"), 100601,
       "No available device name to allocate."},
      {"empty pool, by name", by_name(kPk2, "n-001"), 100001,
       std::string("Unable to get available device name for ") + kPk2},
      {"no pool, by name", by_name(kPk3, "n-001"), 100001,
       std::string("Unable to get available device name for ") + kPk3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = drv->hub("connect", c.request);
    ASSERT_TRUE(r.returned) << r.error_name;
    // Refusals still carry "params", as an empty object, so a driver can read that member in any
    // reply.
    EXPECT_EQ(canon(r.text), canon("{\"code\":" + std::to_string(c.code) +
                                   ",\"message\":" + quoted(c.message) + ",\"params\":{}}"));
  }

  // A good device afterwards is the fence: whatever the refusals had queued would be ahead.
  const std::string id = connect_online(*drv, by_local_id(kPk, "ok-1"));
  // Getting n-001, the first name, shows that none of the refused requests used one up.
  EXPECT_EQ(id, cloud_id(kPk, "n-001"));
  // Looks through what the tester received but has not taken: a state signal for any other device
  // would come from a refused request.
  for (const Message& m : tester().queued()) {
    if (m.is_signal(kHubName, "deviceStateChanged")) {
      EXPECT_EQ(state_device_of(m), id) << first_string(m);
    }
  }
  // The two calls are addTopo and login of ok-1 itself, so the refusals added none.
  EXPECT_EQ(cloud_calls().size(), 2u);
  EXPECT_EQ(pool(kPk), std::vector<std::string>{"n-002"});
  EXPECT_EQ(pool(kPk2), std::vector<std::string>{});
}

// The switch stops only automatic assignment for unknown local identifiers; a driver that names a
// device from the pool is let through.
TEST_F(HubConnectTest, AutomaticAuthorizationOffRefusesNewLocalIdsButAcceptsPoolNames) {
  provision({"n-001", "n-002"});
  // Set before the service starts, so that it is in force from the first request on.
  ASSERT_TRUE(set_config("gw_voda_autoauth", "off"));
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");

  Reply r = drv->hub("connect", by_local_id(kPk, "lamp-1"));
  EXPECT_EQ(
      canon(r.text),
      canon(
          R"({"code":100602,"message":"Device auto authorization is not enabled.","params":{}})"));
  // The record exists, unauthorized.
  Json st = local_state(kPk, "lamp-1");
  EXPECT_EQ(st.text("authorized"), "False");
  EXPECT_EQ(st.text("localOnline"), "False");
  EXPECT_TRUE(assignments().empty());

  EXPECT_EQ(connect_online(*drv, by_name(kPk, "n-002")), cloud_id(kPk, "n-002"));
  // n-001 is still free: the refused request left a record behind but took no name.
  EXPECT_EQ(pool(kPk), std::vector<std::string>{"n-001"});
}

// Losing the cloud is no reason to refuse a driver: the device gets its name and goes online
// locally, and only the notification tells of the cloud.
TEST_F(HubConnectTest, DisconnectedCloudLeavesTheDeviceOnlineLocallyAndNotifies100603) {
  provision({"n-001", "n-002"});
  ASSERT_EQ(bridge_connected(false), 0);
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");
  // Empties the list so that the check for no cloud calls speaks only of the connect below.
  ASSERT_EQ(bridge_clear_calls(), 0);

  Reply r = drv->hub("connect", by_local_id(kPk, "lamp-1"));
  const std::string id = cloud_id(kPk, "n-001");
  // The reply covers the assignment alone, so its code is 0 even though the cloud cannot be
  // reached.
  EXPECT_EQ(r.json().integer("code"), 0) << r.text;
  EXPECT_EQ(r.json().text("params.deviceCloudId"), id);
  ASSERT_TRUE(tester().take_state("online", id));
  Message n = drv->take_notify();
  ASSERT_TRUE(n);
  Json notify(first_string(n));
  EXPECT_EQ(notify.integer("code"), 100603) << first_string(n);
  // The step is empty and the cloud code 0 because the job ended before any call to the bridge.
  EXPECT_EQ(canon(notify.text("message")),
            canon(R"({"interface":"connect","step":"","cloudCode":0,"cloudMessage":""})"));
  EXPECT_TRUE(cloud_calls().empty());
  EXPECT_EQ(local_state(kPk, "lamp-1").text("cloudOnline"), "False");

  // The cloud coming back lets the next connect through.
  tester().add_match("type='signal',interface='iot.bridge.mqtt',member='cloudConnectivityEvent'");
  ASSERT_EQ(bridge_connected(true), 0);
  ASSERT_TRUE(tester().take(
      [](const Message& m) { return m.is_signal("iot.bridge.mqtt", "cloudConnectivityEvent"); },
      5000));
  // The device keeps the identifier it was assigned while the cloud was away.
  EXPECT_EQ(connect_online(*drv, by_local_id(kPk, "lamp-1")), id);
}

// How the bridge is scripted for one case: a result (outer code, cloud code, message) or,
// with `whole` set, the whole reply text.
struct Script {
  const char* member;
  int outer;
  int cloud;
  std::string text;
  // When set, `text` is sent as the complete reply and `outer` and `cloud` are ignored, which
  // allows replies that are no valid result at all.
  bool whole;
};

// One scripted bridge answer and what the driver must then be told.
struct CloudCase {
  const char* what;
  Script script;
  bool needs_register;  // The device has no secret yet.
  int code;             // Of "connectResultNotify".
  const char* step;
  int cloud_code;                  // -1: not checked.
  const char* cloud_message;       // nullptr: not checked.
  std::vector<const char*> calls;  // Members the bridge receives, in order.
};

// Tables the answers that count as success and the code that each kind of failure turns into.
TEST_F(HubConnectTest, BridgeAnswersDecideTheLogInAsTheAcceptedCloudCodesSay) {
  // addTopo is accepted with 6402 or 6100 and login with 6100, but login 6101 fails, so the
  // accepted codes belong to the step. A bridge code of 1 fails even when the cloud code is 200.
  // Failed addTopo and login steps give 100604, failed registrations 100000, and no later step is
  // called after a failure.
  const std::vector<CloudCase> cases = {
      {"addTopo 6402 is accepted",
       {"addTopo", 0, 6402, "exists", false},
       false,
       0,
       "login",
       200,
       "success",
       {"addTopo", "login"}},
      {"addTopo 6100 is accepted",
       {"addTopo", 0, 6100, "", false},
       false,
       0,
       "login",
       200,
       "success",
       {"addTopo", "login"}},
      {"login 6100 is accepted",
       {"login", 0, 6100, "online already", false},
       false,
       0,
       "login",
       6100,
       "online already",
       {"addTopo", "login"}},
      {"login 6101 fails",
       {"login", 0, 6101, "denied", false},
       false,
       100604,
       "login",
       6101,
       "denied",
       {"addTopo", "login"}},
      {"addTopo 500 fails before login",
       {"addTopo", 0, 500, "busy", false},
       false,
       100604,
       "addTopo",
       500,
       "busy",
       {"addTopo"}},
      {"bridge refusing with cloud 200 fails",
       {"login", 1, 200, "", false},
       false,
       100604,
       "login",
       200,
       nullptr,
       {"addTopo", "login"}},
      {"login reply not JSON",
       {"login", 0, 0, "cloud says no", true},
       false,
       100604,
       "login",
       -1,
       nullptr,
       {"addTopo", "login"}},
      {"login reply without params",
       {"login", 0, 0, R"({"code":0})", true},
       false,
       100604,
       "login",
       -1,
       nullptr,
       {"addTopo", "login"}},
      {"login cloud code as text",
       {"login", 0, 0, R"({"code":0,"params":{"code":"200"}})", true},
       false,
       100604,
       "login",
       -1,
       nullptr,
       {"addTopo", "login"}},
      {"register cloud 500",
       {"register", 0, 500, "no", false},
       true,
       100000,
       "register",
       -1,
       nullptr,
       {"register"}},
      {"register outer code 1",
       {"register", 1, 200, "", false},
       true,
       100000,
       "register",
       -1,
       nullptr,
       {"register"}},
      {"register without a triple",
       {"register", 0, 0, R"({"code":0,"params":{"code":200,"data":[]}})", true},
       true,
       100000,
       "register",
       -1,
       nullptr,
       {"register"}},
  };

  std::vector<std::string> names;
  std::map<std::string, std::string> secrets;
  // Each case gets a device of its own, case-100 to case-111, so that no state carries over from
  // one to the next. Only those that need no registration are given a secret.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string n = "case-" + std::to_string(100 + i);
    names.push_back(n);
    if (!cases[i].needs_register) {
      secrets[cloud_id(kPk, n)] = "sec-" + n;
      ASSERT_EQ(bridge_set_secret(kPk, n, "sec-" + n), 0);
    }
  }
  ASSERT_TRUE(seed_pool(kPk, names));
  ASSERT_TRUE(seed_trinity(secrets));
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");

  for (size_t i = 0; i < cases.size(); ++i) {
    const CloudCase& c = cases[i];
    SCOPED_TRACE(c.what);
    // Clears the script of the previous case and the recorded calls, which are compared as a whole
    // list below.
    ASSERT_EQ(bridge_reset(), 0);
    const Script& sc = c.script;
    ASSERT_EQ(sc.whole ? bridge_reply(sc.member, sc.text)
                       : bridge_result(sc.member, sc.outer, sc.cloud, sc.text),
              0);
    const std::string id = cloud_id(kPk, names[i]);
    Reply r = drv->hub("connect", by_name(kPk, names[i]));
    // The connect itself succeeds in every case; the cloud's answer shows only in the
    // notification.
    ASSERT_EQ(r.json().text("params.deviceCloudId"), id) << r.text;
    // Taken before the calls and the state are read, because the notification marks the end of the
    // cloud job.
    Message n = drv->take_notify();
    ASSERT_TRUE(n);
    Json notify(first_string(n));
    EXPECT_EQ(notify.integer("code"), c.code) << first_string(n);
    Json detail(notify.text("message"));
    EXPECT_EQ(detail.text("interface"), "connect");
    EXPECT_EQ(detail.text("step"), c.step);
    if (c.cloud_code >= 0) {
      EXPECT_EQ(detail.integer("cloudCode"), c.cloud_code);
    }
    if (c.cloud_message) {
      EXPECT_EQ(detail.text("cloudMessage"), c.cloud_message);
    }

    std::vector<std::string> members;
    // Keeps the text before the first space, so "addTopo ... case-100 ..." becomes "addTopo";
    // product key, name and secret do not matter here.
    for (const auto& call : cloud_calls()) members.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(members, std::vector<std::string>(c.calls.begin(), c.calls.end()));

    Json st = local_state(kPk, names[i]);
    // The local state does not depend on the cloud: it is online even where the log-in failed.
    EXPECT_EQ(st.text("localOnline"), "True");
    EXPECT_EQ(st.text("cloudOnline"), c.code == 0 ? "True" : "False");
    EXPECT_EQ(st.text("activation"), c.code == 0 ? "activated" : "activationFailed");
    if (c.needs_register) {
      // A failed registration must not leave an entry behind, or the next connect would take the
      // device for a registered one.
      EXPECT_EQ(trinities().count(id), 0u) << "no secret may be kept";
    }
  }
  // Only the successful log-ins produced "cloudOnline".
  size_t cloud_online = 0;
  // The loop above never took state signals from the tester, so they are all still queued and can
  // be counted here.
  for (const Message& m : tester().queued()) cloud_online += state_of(m) == "cloudOnline";
  // Three are the rows with code 0: the two accepted addTopo codes and login 6100.
  EXPECT_EQ(cloud_online, 3u);
}

// A silent bridge may hold up one job for as long as its time-out, but must not block the ones
// queued behind it.
TEST_F(HubConnectTest, LogInThatTheBridgeNeverAnswersFailsAfterItsTimeOutAndLaterJobsStillRun) {
  provision({"n-001", "n-002"});
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");
  ASSERT_EQ(bridge_no_reply("login", true), 0);
  Reply r = drv->hub("connect", by_local_id(kPk, "slow-1"));
  // The reply does not wait for the log-in, so it comes at once even though the bridge stays
  // silent.
  ASSERT_EQ(r.json().integer("code"), 0) << r.text;

  Message n = drv->take_notify(kCloudJobMs);
  ASSERT_TRUE(n) << "no connectResultNotify after the log-in's time-out";
  Json notify(first_string(n));
  // No answer at all gives 100000, unlike an answer that refuses or cannot be read, which gives
  // 100604.
  EXPECT_EQ(notify.integer("code"), 100000) << first_string(n);
  EXPECT_EQ(Json(notify.text("message")).text("step"), "login");
  EXPECT_EQ(local_state(kPk, "slow-1").text("cloudOnline"), "False");

  ASSERT_EQ(bridge_reset(), 0);
  // slow-1 keeps n-001 despite its failed log-in, so the next device gets n-002.
  EXPECT_EQ(connect_online(*drv, by_local_id(kPk, "fast-1")), cloud_id(kPk, "n-002"));
}

// The reply to a disconnect says only that the request was taken; whether the cloud agreed comes
// in the notification.
TEST_F(HubConnectTest, DisconnectLogsTheDeviceOutAndAcceptsLogoutCode520) {
  provision({"n-001", "n-002", "n-003"});
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");
  const std::string a = connect_online(*drv, by_local_id(kPk, "a"));
  const std::string b = connect_online(*drv, by_local_id(kPk, "b"));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());

  // The bare cloud identifier is taken like {"deviceCloudId": ...}.
  ASSERT_EQ(bridge_result("logout", 0, 520, "gone"), 0);
  Reply r = drv->hub("disconnect", a);
  EXPECT_EQ(canon(r.text), canon(R"({"code":0,"message":""})"));
  ASSERT_TRUE(tester().take_state("offline", a));
  ASSERT_TRUE(tester().take_state("cloudOffline", a));
  Message n = drv->take_notify();
  ASSERT_TRUE(n);
  Json notify(first_string(n));
  EXPECT_EQ(notify.integer("code"), 0);
  // The accepted code is passed on as the cloud sent it, so the driver sees 520 beside the overall
  // code 0.
  EXPECT_EQ(
      canon(notify.text("message")),
      canon(R"({"interface":"disconnect","step":"logout","cloudCode":520,"cloudMessage":"gone"})"));

  // A refused log-out leaves the device in the cloud and says so.
  ASSERT_EQ(bridge_result("logout", 0, 500, "busy"), 0);
  r = drv->hub("disconnect", cloud_id_arg(b));
  EXPECT_EQ(canon(r.text), canon(R"({"code":0,"message":""})"));
  n = drv->take_notify();
  ASSERT_TRUE(n);
  EXPECT_EQ(Json(first_string(n)).integer("code"), 100604);
  // The two states part here: the driver has let go of the device, but the cloud still counts it
  // as online.
  Json st = local_state(kPk, "b");
  EXPECT_EQ(st.text("localOnline"), "False");
  EXPECT_EQ(st.text("cloudOnline"), "True");

  // An identifier nobody has is still logged out of the cloud.
  ASSERT_EQ(bridge_reset(), 0);
  r = drv->hub("disconnect", cloud_id_arg(cloud_id(kPk, "n-777")));
  EXPECT_EQ(canon(r.text), canon(R"({"code":0,"message":""})"));
  // The next job behind it is the fence for the log-out.
  EXPECT_FALSE(connect_online(*drv, by_local_id(kPk, "c")).empty());
  // Jobs run in the order they were queued, so the log-out comes ahead of the calls made for "c".
  EXPECT_EQ(cloud_calls().at(0), std::string("logout ") + kPk + " n-777");

  const std::string bad_id =
      "{\"code\":100001,\"message\":\"invalid parameters, illegal cloud id\"}";
  // "short_id" is taken as a bare identifier and fails as one, while an object whose member is a
  // number gets a message about that member. Neither reply has "params".
  EXPECT_EQ(canon(drv->hub("disconnect", "short_id").text), canon(bad_id));
  EXPECT_EQ(
      canon(drv->hub("disconnect", R"({"deviceCloudId":5})").text),
      canon(
          R"({"code":100001,"message":"Invalid parameter: parameters should contain key \"deviceCloudId\" and it should be JSon string."})"));
}

}  // namespace
}  // namespace devicehub_test
