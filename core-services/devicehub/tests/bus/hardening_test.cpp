// Hostile and unlucky conditions: bad input to every member, a slow cloud bridge, and device
// secrets that must stay out of logs, the local database and replies.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

using corvex::test::first_string;

class HubHardeningTest : public HubTest {};

TEST_F(HubHardeningTest, BadInputToEveryMemberIsAnsweredAndTheServiceKeepsServing) {
  ASSERT_TRUE(seed_pool(kPk, {"n-001", "n-002"}));
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");
  const std::string id = connect_online(*drv, by_local_id(kPk, "keep-1"));
  ASSERT_FALSE(id.empty());

  const std::vector<std::string> members = {"connect",
                                            "disconnect",
                                            "registerDevice",
                                            "unregisterDevice",
                                            "authorizeDevice",
                                            "unauthorizeDevice",
                                            "startupDevice",
                                            "shutdownDevice",
                                            "getDeviceState",
                                            "getLocalDeviceState",
                                            "getLocalDeviceLastSeenTime",
                                            "allocateDeviceNameAndAuthorizeAsLocalId"};
  const std::string mib(1 << 20, 'x');
  const std::string mib_json = "{\"params\":[[\"" + mib + "\",\"" + mib.substr(0, 64) + "\"]]," +
                               "\"productKey\":\"" + mib + "\",\"deviceLocalId\":\"" + mib +
                               "\",\"deviceCloudId\":\"" + mib + "\"}";
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"non-JSON", "{\"params\":[[\"a\","},
      {"empty text", ""},
      {"JSON array", "[1,2,3]"},
      {"JSON number", "42"},
      {"JSON string", "\"text\""},
      {"JSON null", "null"},
      {"empty object", "{}"},
      {"wrong member types",
       R"({"params":{"productKey":1,"driverName":[],"count":"3"},"productKey":[],"deviceLocalId":{},"deviceName":false,"deviceCloudId":12})"},
      {"params of numbers", R"({"params":[1,[2,3],[null,"x"],{"a":1}]})"},
      {"1 MiB of text", mib},
      {"1 MiB inside JSON", mib_json},
  };

  for (const auto& member : members) {
    for (size_t i = 0; i <= inputs.size(); ++i) {
      const bool no_arg = i == inputs.size();
      const std::string what = member + " with " + (no_arg ? "no argument" : inputs[i].first);
      SCOPED_TRACE(what);
      Reply r = no_arg ? tester().hub_no_arg(member, 20000)
                       : tester().hub(member, inputs[i].second, 20000);
      ASSERT_TRUE(r.returned) << r.error_name << " " << r.error_text;
      Json j = r.json();
      ASSERT_TRUE(j.ok()) << r.text.substr(0, 300);
      const int code = j.integer("code");
      // With no argument the two state queries list every device; an empty text may be
      // taken the same way.
      const bool query = member == "getDeviceState" || member == "getLocalDeviceState";
      if (query && no_arg) {
        EXPECT_EQ(code, 0);
      } else if (query && inputs[i].second.empty()) {
        EXPECT_TRUE(code == 0 || code == 100001) << r.text.substr(0, 300);
      } else if (member == "unregisterDevice" && inputs[i].second == mib_json) {
        // A well-formed request for an identifier nobody has.
        EXPECT_EQ(canon(r.text),
                  canon(R"({"code":0,"message":"Specified Cloud Id doesn't exist.","params":{}})"));
      } else {
        EXPECT_TRUE(code == 100001 || code == 1) << r.text.substr(0, 300);
      }
      EXPECT_NE(j.find("message"), nullptr);
    }
  }
  // Still serving, and the connected device is untouched.
  EXPECT_TRUE(hub_alive());
  Json st = local_state(kPk, "keep-1");
  EXPECT_EQ(st.text("localOnline"), "True");
  EXPECT_EQ(st.text("cloudOnline"), "True");
  EXPECT_EQ(pool(kPk), std::vector<std::string>{"n-002"});
}

TEST_F(HubHardeningTest, SlowBridgeDoesNotHoldUpQueries) {
  ASSERT_TRUE(seed_pool(kPk, {"n-001"}));
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");
  ASSERT_EQ(bridge_delay("login", 5000), 0);

  Reply r = drv->hub("connect", by_local_id(kPk, "slow-1"));
  ASSERT_EQ(r.json().integer("code"), 0) << r.text;
  const std::string id = r.json().text("params.deviceCloudId");
  ASSERT_TRUE(tester().take_state("online", id));

  // Queries are answered while the worker makes its way to the delayed log-in, and once it
  // waits there.
  bool login_pending = false;
  for (int i = 0; i < 1000 && !login_pending; ++i) {
    Reply q = tester().hub_no_arg("getLocalDeviceState", 4000);
    ASSERT_TRUE(q.returned) << q.error_name;
    const auto calls = cloud_calls();
    login_pending = !calls.empty() && calls.back().compare(0, 6, "login ") == 0;
  }
  ASSERT_TRUE(login_pending) << "the log-in never reached the bridge";
  Reply q = tester().hub("getLocalDeviceState", pairs({{kPk, "slow-1"}}), 4000);
  ASSERT_TRUE(q.returned) << q.error_name;
  EXPECT_EQ(q.json().text("params.devices.0.cloudOnline"), "False");
  // None of the answers waited for the log-in: it has not finished yet.
  for (const Message& m : drv->queued())
    EXPECT_FALSE(m.is_call(kHubName, "connectResultNotify")) << "log-in finished too early";

  // The worker announced the long job to the watchdog before its calls (same connection, so
  // the watchdog has that feed before our question), and the main loop feeds its own.
  std::string err;
  Json dog(first_string(corvex::test::call(tester().conn(), "iot.gateway.watchdog",
                                           "/iot/gateway/watchdog", "iot.gateway.watchdog",
                                           "getStatus", 5000, &err)));
  std::map<std::string, int> countdowns;
  for (size_t i = 0; i < dog.size("threads"); ++i) {
    const std::string t = "threads." + std::to_string(i);
    if (dog.text(t + ".service") == kHubName)
      countdowns[dog.text(t + ".thread")] = dog.integer(t + ".countdown");
  }
  EXPECT_EQ(countdowns["main_loop"], 15) << dog.raw("");
  EXPECT_EQ(countdowns["thread_worker_0"], 60) << dog.raw("");

  Message n = drv->take_notify();
  ASSERT_TRUE(n);
  EXPECT_EQ(Json(first_string(n)).integer("code"), 0);
  EXPECT_TRUE(tester().take_state("cloudOnline", id));
}

TEST_F(HubHardeningTest, DeviceSecretsStayOutOfLogsDatabaseAndReplies) {
  const std::string secret = "Zq7sEcReT0x5f3a9K2";
  ASSERT_TRUE(seed_pool(kPk, {"n-001", "n-002", "n-003"}));
  ASSERT_TRUE(seed_trinity({{cloud_id(kPk, "n-001"), secret}}));
  ASSERT_EQ(bridge_set_secret(kPk, "n-001", secret), 0);
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");

  std::vector<std::string> texts;  // Every reply, signal and call devicehub sent us.
  auto keep = [&](const Reply& r) {
    texts.push_back(r.text);
    texts.push_back(r.error_text);
  };
  Reply r = drv->hub("connect", by_name(kPk, "n-001"));
  keep(r);
  const std::string id = cloud_id(kPk, "n-001");
  ASSERT_TRUE(tester().take_state("cloudOnline", id));
  ASSERT_TRUE(drv->take_notify());
  // A second device whose secret the cloud issues.
  const std::string id2 = connect_online(*drv, by_local_id(kPk, "lamp-2"));
  ASSERT_FALSE(id2.empty());
  const std::string issued = bridge_secret(kPk, id2.substr(12));
  ASSERT_FALSE(issued.empty());

  keep(tester().hub_no_arg("getLocalDeviceState"));
  keep(tester().hub_no_arg("getDeviceState"));
  keep(tester().hub("getDeviceState", pairs({{kPk, "n-001"}})));
  keep(tester().hub("getLocalDeviceLastSeenTime", pairs({{kPk, "n-001"}, {kPk, "lamp-2"}})));
  keep(tester().hub("registerDevice", by_name(kPk, "n-001")));
  keep(tester().hub("authorizeDevice", pairs({{kPk, "n-001"}})));
  keep(drv->hub("disconnect", id));
  keep(tester().hub("unregisterDevice", cloud_id_arg(id2)));
  keep(tester().hub("unauthorizeDevice", pairs({{kPk, "n-001"}})));
  ASSERT_EQ(stop_hub(SIGTERM), 0);  // Flushes whatever devicehub buffers.

  for (const Message& m : tester().queued()) texts.push_back(first_string(m));
  for (const Message& m : drv->queued()) texts.push_back(first_string(m));
  for (const std::string& s : {secret, issued}) {
    for (const auto& t : texts) EXPECT_EQ(t.find(s), std::string::npos) << t;
    EXPECT_EQ(files_containing(s), std::vector<std::string>{});
  }
  // The secrets are kept where they belong.
  EXPECT_EQ(trinities()[id], secret);
  EXPECT_EQ(trinities()[id2], issued);
}

}  // namespace
}  // namespace devicehub_test
