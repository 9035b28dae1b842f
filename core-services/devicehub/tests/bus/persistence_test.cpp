// Assignments, secrets and pools across restarts of devicehub and of the whole gateway,
// orderly or by kill -9.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

class HubPersistenceTest : public HubTest {
 protected:
  // No name may be both assigned and in the pool, and none of `all_names` may be lost.
  void expect_consistent(const std::vector<std::string>& all_names) {
    std::set<std::string> assigned;
    for (const auto& kv : assignments()) {
      EXPECT_EQ(kv.second.compare(0, 12, std::string(kPk) + "_"), 0) << kv.second;
      EXPECT_TRUE(assigned.insert(kv.second.substr(12)).second)
          << kv.second << " is assigned twice";
    }
    std::set<std::string> pooled;
    for (const auto& n : pool(kPk)) {
      EXPECT_EQ(assigned.count(n), 0u) << n << " is both assigned and in the pool";
      EXPECT_TRUE(pooled.insert(n).second) << n << " is twice in the pool";
    }
    for (const auto& n : all_names)
      EXPECT_TRUE(assigned.count(n) || pooled.count(n)) << n << " was lost";
  }
};

TEST_F(HubPersistenceTest, RestartsKeepAssignmentsSecretsAndPoolsConsistent) {
  const std::vector<std::string> names = {"n-001", "n-002", "n-003", "n-004", "n-005"};
  // A stale store: "n-002" is assigned and still pooled.
  ASSERT_TRUE(seed_pool(kPk, names));
  ASSERT_TRUE(seed_assignments({{std::string(kPk) + "_old", cloud_id(kPk, "n-002")}}));
  ASSERT_TRUE(seed_trinity({{cloud_id(kPk, "n-002"), "sec-n-002"}}));
  ASSERT_TRUE(start_hub());
  EXPECT_EQ(pool(kPk), (std::vector<std::string>{"n-001", "n-003", "n-004", "n-005"}));
  EXPECT_EQ(local_state(kPk, "old").text("authorized"), "True");

  auto drv = driver("drvA");
  ASSERT_EQ(tester()
                .hub("authorizeDevice", pairs({{kPk, "a"}, {kPk, "b"}, {kPk, "c"}}))
                .json()
                .integer("code"),
            0);
  const std::string d = connect_online(*drv, by_local_id(kPk, "d"));  // Registers a secret.
  ASSERT_FALSE(d.empty());
  ASSERT_EQ(tester().hub("unauthorizeDevice", pairs({{kPk, "b"}})).json().integer("code"), 0);
  const auto assigned_before = assignments();
  const auto secrets_before = trinities();
  const auto pool_before = pool(kPk);
  ASSERT_EQ(assigned_before.size(), 4u);  // old, a, c, d
  expect_consistent(names);

  ASSERT_EQ(stop_hub(SIGTERM), 0);
  ASSERT_TRUE(start_hub());
  EXPECT_EQ(assignments(), assigned_before);
  EXPECT_EQ(trinities(), secrets_before);
  EXPECT_EQ(pool(kPk), pool_before);
  for (const auto& kv : assigned_before) {
    const std::string local = kv.first.substr(12);
    Json st = local_state(kPk, local);
    EXPECT_EQ(st.text("authorized"), "True") << local;
    EXPECT_EQ(cloud_id(kPk, st.text("deviceName")), kv.second) << local;
  }
  // The same device gets the same name back, and its known secret needs no registration.
  ASSERT_EQ(bridge_clear_calls(), 0);
  EXPECT_EQ(connect_online(*drv, by_local_id(kPk, "d")), d);
  for (const auto& c : cloud_calls()) EXPECT_NE(c.compare(0, 9, "register "), 0) << c;

  // The whole gateway: every service stops and starts again on the same run directory.
  drv.reset();
  ASSERT_EQ(stop_hub(SIGTERM), 0);
  stop_platform();
  start_platform();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(start_hub());
  EXPECT_EQ(assignments(), assigned_before);
  EXPECT_EQ(trinities(), secrets_before);
  EXPECT_EQ(pool(kPk), pool_before);
  EXPECT_EQ(local_state(kPk, "d").text("deviceName"), d.substr(12));
  expect_consistent(names);
}

TEST_F(HubPersistenceTest, KillNineLosesNoAcknowledgedAuthorization) {
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) names.push_back("n-" + std::to_string(100 + i));
  ASSERT_TRUE(seed_pool(kPk, names));
  ASSERT_TRUE(start_hub());

  std::map<std::string, std::string> acknowledged;  // Local key -> cloud identifier.
  int next = 0;
  // Each round sends a burst and kills devicehub after a growing number of answers, with the
  // rest still in flight.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::pair<uint32_t, std::string>> sent;
    for (int i = 0; i < 6; ++i) {
      const std::string local = "dev-" + std::to_string(next++);
      const std::string arg = pairs({{kPk, local}});
      sent.emplace_back(tester().send_hub("authorizeDevice", &arg), local);
    }
    for (int i = 0; i <= round * 2; ++i) {
      Reply r = tester().take_reply(sent[i].first, 10000);
      ASSERT_TRUE(r.returned) << r.error_name;
      ASSERT_EQ(r.json().integer("code"), 0) << r.text;
      acknowledged[std::string(kPk) + "_" + sent[i].second] = "";
    }
    ASSERT_EQ(stop_hub(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(start_hub());

    const auto stored = assignments();
    for (auto& kv : acknowledged) {
      auto it = stored.find(kv.first);
      ASSERT_NE(it, stored.end()) << kv.first << " was acknowledged and is lost";
      if (kv.second.empty()) kv.second = it->second;
      EXPECT_EQ(it->second, kv.second) << kv.first << " changed its name";
    }
    expect_consistent(names);
  }
  // Whatever was stored is what devicehub knows after the restart.
  for (const auto& kv : assignments()) {
    Json st = local_state(kPk, kv.first.substr(12));
    EXPECT_EQ(st.text("authorized"), "True") << kv.first;
    EXPECT_EQ(cloud_id(kPk, st.text("deviceName")), kv.second) << kv.first;
  }
}

TEST_F(HubPersistenceTest, ParallelFirstConnectsAreStoredWholeBeforeTheyAreAnswered) {
  constexpr int kDrivers = 8;
  std::vector<std::string> names;
  for (int i = 0; i < kDrivers + 2; ++i) names.push_back("p-" + std::to_string(100 + i));
  ASSERT_TRUE(seed_pool(kPk, names));
  ASSERT_TRUE(start_hub());
  std::vector<std::unique_ptr<Peer>> drivers;
  std::vector<uint32_t> serials;
  for (int d = 0; d < kDrivers; ++d) drivers.push_back(driver("par" + std::to_string(d)));
  // Every connect is sent before any answer is read; every other device is a local one.
  for (int d = 0; d < kDrivers; ++d) {
    const std::string arg = std::string("{\"productKey\":\"") + kPk + "\",\"deviceLocalId\":\"p" +
                            std::to_string(d) + "\",\"isLocal\":" + (d % 2 ? "true" : "false") +
                            "}";
    serials.push_back(drivers[size_t(d)]->send_hub("connect", &arg));
  }
  std::map<std::string, std::string> answered;  // Local identifier -> cloud identifier.
  std::set<std::string> distinct;
  for (int d = 0; d < kDrivers; ++d) {
    Reply r = drivers[size_t(d)]->take_reply(serials[size_t(d)], kCloudJobMs);
    ASSERT_EQ(r.json().integer("code"), 0) << r.text << r.error_name;
    const std::string id = r.json().text("params.deviceCloudId");
    EXPECT_TRUE(distinct.insert(id).second) << id << " was given twice";
    answered["p" + std::to_string(d)] = id;
  }
  // Killed right after the last answer: what was answered is on disk.
  ASSERT_EQ(stop_hub(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(start_hub());
  const auto stored = assignments();
  for (const auto& kv : answered) {
    auto it = stored.find(std::string(kPk) + "_" + kv.first);
    ASSERT_NE(it, stored.end()) << kv.first << " was answered and is lost";
    EXPECT_EQ(it->second, kv.second);
    // The device's row came back from the database too.
    Json st = local_state(kPk, kv.first);
    EXPECT_EQ(st.text("driverName"), "par" + kv.first.substr(1)) << kv.first;
    EXPECT_EQ(cloud_id(kPk, st.text("deviceName")), kv.second) << kv.first;
  }
  expect_consistent(names);
  EXPECT_EQ(pool(kPk).size(), 2u);
}

TEST_F(HubPersistenceTest, TheDeviceDatabaseKeepsAWriteAheadLog) {
  ASSERT_TRUE(start_hub());
  std::ifstream f(bus().run_dir() + "/voda/VODA_OVERALL_V2.db", std::ios::binary);
  char header[20] = {};
  ASSERT_TRUE(f.read(header, sizeof header));
  // Bytes 18 and 19 of an SQLite file: its write and read format, 2 with a write-ahead log.
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
}

TEST_F(HubPersistenceTest, DamagedStoredTablesAreSurvivedAndReplacedByTheNextWrite) {
  ASSERT_TRUE(sst_set("__VODA_registered_dict", "{\"broken"));
  ASSERT_TRUE(sst_set("__VODA_DEVICE_TRINITY", "[1,2,{\"x\":null}]"));
  ASSERT_TRUE(sst_set(std::string("__VODA_UnusedDeviceNamePool_") + kPk, "{\"not\":\"a list\"}"));
  ASSERT_TRUE(seed_pool(kPk2, {"n-001"}));
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");

  Reply r = drv->hub("connect", by_local_id(kPk, "a"));
  EXPECT_EQ(r.json().integer("code"), 100601) << r.text;
  EXPECT_EQ(connect_online(*drv, by_local_id(kPk2, "b")), cloud_id(kPk2, "n-001"));
  EXPECT_EQ(
      assignments(),
      (std::map<std::string, std::string>{{std::string(kPk2) + "_b", cloud_id(kPk2, "n-001")}}));
  EXPECT_EQ(trinities().count(cloud_id(kPk2, "n-001")), 1u);
  EXPECT_TRUE(hub_alive());
}

}  // namespace
}  // namespace devicehub_test
