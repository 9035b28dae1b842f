// Provisioning of device trinities by "importDeviceTrinity", the two configuration entries and
// "device_config" deployments, and the authorization switches.
#include <gtest/gtest.h>
#include <signal.h>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

using corvex::test::call;
using corvex::test::first_int32;
using corvex::test::first_string;

// Feeds trinities of product key, device name and secret to devicehub and compares its answers
// with what ends up in the stored trinities, assignments, pools and undo journal. Imports and
// configuration entries add to the stored set, while a deployment replaces it and journals the old
// one so that an interrupted run can be undone at the next start. Configuration writes have no
// direct answer from devicehub, so set_notified waits for its result signal, which needs the match
// rule added in SetUp. trinity_known asks the running service instead of the store, which shows
// whether the two agree.
class HubProvisioningTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (HasFatalFailure()) return;
    // Without this rule the bus would not pass the signal on to the tester, and set_notified would
    // run into its timeout.
    ASSERT_TRUE(tester().add_match(
        "type='signal',interface='iot.dmp.configmanager',member='notifyConfigResult'"));
  }
  // Writes a configuration entry and returns the code devicehub answered its notification.
  int set_notified(const std::string& key, const std::string& value) {
    // -1 stands for a failed write, a missing signal or an unreadable one; the tests expect only 0
    // or positive codes, so it cannot pass for an answer.
    if (!set_config(key, value)) return -1;
    Message m = tester().take(
        [&](const Message& x) {
          // Sender name and key are both compared, so a result from another service or for another
          // entry is not mistaken for this one.
          if (!x.is_signal("iot.dmp.configmanager", "notifyConfigResult")) return false;
          corvex::bus::Reader rd(x);
          std::string who, k;
          return rd.next_string(who) && rd.next_string(k) && who == kHubName && k == key;
        },
        10000);
    corvex::bus::Reader rd(m);
    std::string who, k;
    int32_t code = -1;
    // The test for an empty message comes first, so nothing is read from it after a timeout.
    if (!m || !rd.next_string(who) || !rd.next_string(k) || !rd.next_int32(code)) return -1;
    return code;
  }
  std::string get_config(const std::string& key) {
    Message r = call(tester().conn(), "iot.dmp.configmanager", "/iot/dmp/configmanager",
                     "iot.dmp.configmanager", "get_config", 5000, nullptr, key);
    corvex::bus::Reader rd(r);
    int32_t code = -1;
    std::string value;
    return r && rd.next_int32(code) && code == 0 && rd.next_string(value) ? value : "<none>";
  }
  // The array goes into the request as it is, so it must already be JSON text; malformed elements
  // can be passed on purpose.
  std::string deploy(const std::string& value_array) {
    return canon(tester()
                     .hub("deployConfig", R"({"key":"device_config","value":)" + value_array + "}")
                     .text);
  }
  static std::string element(const std::string& pk, const std::string& dn,
                             const std::string& secret) {
    return "{\"productKey\":" + quoted(pk) + ",\"deviceName\":" + quoted(dn) +
           ",\"deviceSecret\":" + quoted(secret) + "}";
  }
  // "Device ... does not exist." from the tag module tells that no trinity is known.
  bool trinity_known(const std::string& id) {
    // A successful probe is not free of effects: it leaves the tag "probe" on the device.
    Reply r = tester().hub("setDeviceTags", "{\"params\":{\"devices\":[" + quoted(id) +
                                                "],\"tags\":{\"probe\":\"1\"}}}");
    return r.json().integer("code") == 0;
  }
};

// Compared directly with the output of canon(), so it has to be written in that canonical form.
const char kOk[] = R"({"code":0,"message":"Succeeded","params":{}})";

TEST_F(HubProvisioningTest, ImportAndBothConfigurationEntriesAddTrinitiesAndPoolNames) {
  const std::string pk = kPk, pk2 = kPk2;
  // The three seeds set up one case each: old-1 has a secret but no pool entry, dev-as is assigned
  // without a secret, and dev-p2 is pooled without a secret.
  ASSERT_TRUE(seed_trinity({{pk + "_old-1", "s-old"}}));
  ASSERT_TRUE(seed_assignments({{pk + "_loc-1", pk + "_dev-as"}}));
  ASSERT_TRUE(seed_pool(kPk, {"dev-p2"}));
  ASSERT_TRUE(start_hub());

  // Four usable elements followed by a bad product key and an element of numbers. The last two are
  // skipped and the rest still taken, unlike in a deployment.
  const std::string arg = "{\"params\":[[\"" + pk + "\",\"dev-p1\",\"s1\"],[\"" + pk +
                          "\",\"old-1\",\"\"],[\"" + pk + "\",\"dev-as\",\"s-as\"],[\"" + pk +
                          "\",\"dev-p2\",\"s2\"],[\"bad\",\"x\",\"y\"],[1,2,3]]}";
  EXPECT_EQ(canon(tester().hub("importDeviceTrinity", arg).text), kOk);
  // An empty secret keeps the known one; an assigned name stays out of the pool; the pool is
  // the union, each name once, in byte order.
  EXPECT_EQ(trinities(), (std::map<std::string, std::string>{{pk + "_dev-as", "s-as"},
                                                             {pk + "_dev-p1", "s1"},
                                                             {pk + "_dev-p2", "s2"},
                                                             {pk + "_old-1", "s-old"}}));
  // old-1 was neither assigned nor pooled before; naming it in the import is enough to put it in
  // the pool.
  EXPECT_EQ(pool(kPk), (std::vector<std::string>{"dev-p1", "dev-p2", "old-1"}));

  EXPECT_EQ(set_notified("gw_voda_devicetuple", "[[\"" + pk2 + "\",\"dev-q1\",\"q1\"]]"), 0);
  EXPECT_EQ(pool(kPk2), (std::vector<std::string>{"dev-q1"}));
  EXPECT_EQ(set_notified("gw_voda_devicetuple_cloud",
                         "[[\"" + pk2 + "\",\"dev-q0\",\"q0\"],[\"" + pk2 + "\",\"dev-q1\",\"\"]]"),
            0);
  // The second entry adds to what the first one brought: dev-q0 is new and sorts first, and dev-q1
  // is not doubled.
  EXPECT_EQ(pool(kPk2), (std::vector<std::string>{"dev-q0", "dev-q1"}));
  EXPECT_EQ(trinities()[pk2 + "_dev-q1"], "q1");
  // An array without one usable element is refused just like text that is not JSON.
  for (const char* bad : {"[]", "not json", "{\"a\":1}", "[[\"x\",\"y\",\"z\"]]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(set_notified("gw_voda_devicetuple", bad), 100001);
  }
  // Four trinities of the first product key plus dev-q0 and dev-q1; the refused values added none.
  EXPECT_EQ(trinities().size(), 6u);
  // The secrets of the configuration entries stay out of the log.
  ASSERT_EQ(set_notified("gw_voda_devicetuple", "[[\"" + pk2 + "\",\"dev-q7\",\"q7-Zx81sEcret\"]]"),
            0);
  EXPECT_TRUE(files_containing("q7-Zx81sEcret").empty());

  // A device named from the imported pool needs no registration with the cloud.
  auto drv = driver("drvA");
  // Cleared so that the check below sees only the calls caused by this connect.
  ASSERT_EQ(bridge_clear_calls(), 0);
  EXPECT_EQ(connect_online(*drv, by_name(kPk, "dev-p1")), cloud_id(kPk, "dev-p1"));
  for (const auto& c : cloud_calls()) EXPECT_NE(c.compare(0, 9, "register "), 0) << c;
}

TEST_F(HubProvisioningTest, ImportRefusalsAndAFailedWriteChangeNothing) {
  ASSERT_TRUE(start_hub());
  // Shared by the empty array and the array of malformed elements: an import fails only when
  // nothing usable is left in it.
  const std::string none = canon(
      R"({"code":100001,"message":"Invalid input: can not find valid device trinities from request parameter.","params":{}})");
  const struct {
    std::string arg;
    std::string reply;
  } cases[] = {
      {"x", R"({"code":100001,"message":"Argument is not a valid json string"})"},
      {"[1]", R"({"code":100001,"message":"Argument should be JSon object"})"},
      {"{}", R"({"code":100001,"message":"Argument should contain key 'params'"})"},
      {R"({"params":{}})",
       R"({"code":100001,"message":"Value of key 'params' should be an array"})"},
      {R"({"params":[]})", none},
      {R"({"params":[["abc","dev-1","s"],["a1B2c3D4e5F","ab","s"],["a1B2c3D4e5F",1,"s"],[]]})",
       none},
      {std::string(1 << 20, '['),
       R"({"code":100001,"message":"Argument is not a valid json string"})"},
  };
  // The last case is 1 << 20 opening brackets, about a million levels of nesting; the parser has
  // to refuse it with an ordinary error instead of exhausting the stack.
  for (const auto& c : cases) {
    // Cut to 80 characters because the nested case would otherwise print a megabyte on failure.
    SCOPED_TRACE(c.arg.substr(0, 80));
    EXPECT_EQ(canon(tester().hub("importDeviceTrinity", c.arg).text), canon(c.reply));
  }
  // A call without the argument is answered with code 1, not with the 100001 of a bad value.
  EXPECT_EQ(tester().hub_no_arg("importDeviceTrinity").json().integer("code"), 1);

  // With the datastore gone each write fails, which is the only way these valid requests can be
  // refused.
  bus().stop(platform_["datastore"]);
  platform_.erase("datastore");
  const std::string id = cloud_id(kPk, "dev-1");
  EXPECT_EQ(canon(tester()
                      .hub("importDeviceTrinity",
                           "{\"params\":[[\"" + std::string(kPk) + "\",\"dev-1\",\"s\"]]}")
                      .text),
            R"({"code":100605,"message":"Unable to store __VODA_DEVICE_TRINITY","params":{}})");
  // The failed write must not leave the trinity in memory either, or devicehub would know a device
  // that is gone after a restart.
  EXPECT_FALSE(trinity_known(id));
  EXPECT_EQ(set_notified("gw_voda_devicetuple", "[[\"" + std::string(kPk) + "\",\"dev-2\",\"s\"]]"),
            100605);
  EXPECT_FALSE(trinity_known(cloud_id(kPk, "dev-2")));
}

TEST_F(HubProvisioningTest, ADeploymentReplacesTheSetKeepingAssignedNames) {
  const std::string pk = kPk, pk2 = kPk2, pk3 = kPk3;
  // These three entries make up the gateway's own trinity, which a deployment adds to the new set
  // although its message does not name it.
  ASSERT_TRUE(set_config("gw_system_productkey", kPk3));
  ASSERT_TRUE(set_config("gw_system_devicename", "gw-0001"));
  ASSERT_TRUE(set_config("gw_system_devicesecret", "gws"));
  ASSERT_TRUE(seed_pool(kPk, {"dev-1", "dev-2", "dev-3"}));
  ASSERT_TRUE(seed_trinity({{pk + "_dev-1", "old1"}, {pk + "_dev-3", "old3"}}));
  ASSERT_TRUE(start_hub());
  ASSERT_EQ(tester()
                .hub("authorizeDevice", pairs({{kPk, "loc-1"}, {kPk, "dev-3"}}))
                .json()
                .integer("code"),
            0);
  // loc-1 takes the first pooled name, dev-1. The local identifier dev-3 equals a pooled name and
  // gets that one, not dev-2, which is next in line.
  ASSERT_EQ(assignments(), (std::map<std::string, std::string>{{pk + "_dev-3", pk + "_dev-3"},
                                                               {pk + "_loc-1", pk + "_dev-1"}}));

  // Pairs of request and expected message; each request gets one check further than the one before
  // it.
  const std::string structural[][2] = {
      {"x", "Invalid device config, expecting a JSON string."},
      {"[]", "Deploy message should be an object."},
      {R"({"value":[]})", "Deploy message object should contain key \"key\"."},
      {R"({"key":"tags","value":[]})",
       "value of \"key\" in Deploy message object should be \"device_config\"."},
      {R"({"key":"device_config"})", "Deploy message object should contain key \"value\"."},
      {R"({"key":"device_config","value":{}})",
       "value of \"value\" in Deploy message object should be JSON array."},
  };
  for (const auto& c : structural) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(canon(tester().hub("deployConfig", c[0]).text),
              canon("{\"code\":100001,\"message\":" + quoted(c[1]) + ",\"params\":{}}"));
  }
  // One malformed element among valid ones: nothing changes.
  const auto trinity_before = trinities();
  // Unlike an import, a deployment replaces the whole set, so skipping a bad element would
  // silently remove a device; the name "x" refuses everything.
  EXPECT_EQ(
      deploy("[" + element(pk, "dev-7", "s7") + "," + element(pk, "x", "s") + "]"),
      R"({"code":100001,"message":"Invalid input: can not find valid device trinities from device config.","params":{}})");
  EXPECT_EQ(trinities(), trinity_before);

  // Covers each fate of a name: dev-1 is assigned and kept, dev-2 pooled and kept, dev-3 assigned
  // and left out, dev-9 new, and dev-b new under another product key.
  EXPECT_EQ(deploy("[" + element(pk, "dev-1", "s1") + "," + element(pk, "dev-2", "s2") + "," +
                   element(pk, "dev-9", "s9") + "," + element(pk2, "dev-b", "sb") + "]"),
            kOk);
  EXPECT_EQ(trinities(), (std::map<std::string, std::string>{{pk3 + "_gw-0001", "gws"},
                                                             {pk + "_dev-1", "s1"},
                                                             {pk + "_dev-2", "s2"},
                                                             {pk + "_dev-9", "s9"},
                                                             {pk2 + "_dev-b", "sb"}}));
  // dev-1 stays assigned; dev-3 is no longer provisioned; the rest return to their pools.
  EXPECT_EQ(assignments(), (std::map<std::string, std::string>{{pk + "_loc-1", pk + "_dev-1"}}));
  EXPECT_EQ(pool(kPk), (std::vector<std::string>{"dev-2", "dev-9"}));
  EXPECT_EQ(pool(kPk2), (std::vector<std::string>{"dev-b"}));
  // The gateway's own name is assigned to no local device, so it lands in a pool like the others.
  EXPECT_EQ(pool(kPk3), (std::vector<std::string>{"gw-0001"}));
  // Asked of the running service: the change has to reach its memory as well as the store, without
  // a restart.
  EXPECT_EQ(local_state(kPk, "loc-1").text("authorized"), "True");
  EXPECT_TRUE(trinity_known(cloud_id(kPk, "dev-9")));
  EXPECT_FALSE(trinity_known(cloud_id(kPk, "dev-3")));

  // An empty deployment keeps only the gateway's own trinity.
  EXPECT_EQ(deploy("[]"), kOk);
  EXPECT_EQ(trinities(), (std::map<std::string, std::string>{{pk3 + "_gw-0001", "gws"}}));
  // loc-1 loses its assignment because dev-1 is no longer provisioned.
  EXPECT_TRUE(assignments().empty());
  // An empty journal marks the deployment as finished; a filled one would be rolled back at the
  // next start.
  EXPECT_EQ(sst_get("__VODA_DEPLOY_UNDO"), "{}");
}

TEST_F(HubProvisioningTest, AKilledDeploymentOfTenThousandTrinitiesIsAllOrNothing) {
  const std::string pk = kPk;
  // One old trinity against 10000 new ones lets the size of the table alone tell later which set
  // survived.
  ASSERT_TRUE(seed_trinity({{pk + "_keep-1", "k1"}}));
  ASSERT_TRUE(seed_pool(kPk, {"keep-1"}));
  ASSERT_TRUE(start_hub());
  const auto old_trinity = trinities();
  const auto old_pool = pool(kPk);
  std::string value = "[";
  std::map<std::string, std::string> new_trinity;
  for (int i = 0; i < 10000; ++i) {
    char dn[16];
    snprintf(dn, sizeof dn, "d-%05d", i);
    value += std::string(i ? "," : "") + element(pk, dn, std::string("s") + dn);
    new_trinity[pk + "_" + dn] = std::string("s") + dn;
  }
  value += "]";
  const std::string arg = R"({"key":"device_config","value":)" + value + "}";
  // Sent without waiting for the answer, so that the kill can fall into the middle of the work.
  ASSERT_NE(tester().send_hub("deployConfig", &arg), 0u);
  // Kill as soon as the deployment has begun writing, wherever it then is.
  for (int i = 0; i < 2000; ++i) {
    const std::string undo = sst_get("__VODA_DEPLOY_UNDO");
    if (!undo.empty() && undo != "{}") break;
    if (trinities().size() > 1) break;
  }
  ASSERT_EQ(stop_hub(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(start_hub());

  const auto t = trinities();
  const auto p = pool(kPk);
  // Where the kill falls is left to timing, so both outcomes are accepted, but only whole: a size
  // of 1 must be exactly the old set, and any other size must be exactly the new one, with pools
  // to match.
  if (t.size() == 1) {
    EXPECT_EQ(t, old_trinity);
    EXPECT_EQ(p, old_pool);
  } else {
    EXPECT_EQ(t, new_trinity);
    EXPECT_EQ(p.size(), 10000u);
  }
  // Whichever set survived, the start has to leave the journal empty, or a later start would roll
  // back again.
  EXPECT_EQ(sst_get("__VODA_DEPLOY_UNDO"), "{}");
  // Whatever happened, the same deployment taken whole now gives the new set.
  EXPECT_EQ(canon(tester().hub("deployConfig", arg).text), kOk);
  EXPECT_EQ(trinities(), new_trinity);
  EXPECT_EQ(pool(kPk).size(), 10000u);
}

TEST_F(HubProvisioningTest, AnInterruptedDeploymentFoundAtStartIsRolledBack) {
  const std::string pk = kPk;
  // What a kill leaves between the writes: the journal of the old keys, the new trinity table
  // and a new pool already written, the assignment table still old.
  ASSERT_TRUE(sst_set("__VODA_DEPLOY_UNDO", R"({"trinity":{")" + pk +
                                                R"(_dev-1":"s1"},"assignments":{")" + pk +
                                                R"(_loc-1":")" + pk + R"(_dev-1"},"pools":{")" +
                                                pk + R"(":["dev-2"],"Zz9Yy8Xx7Ww":null}})"));
  // From here the store holds what the deployment had written so far: dev-9 in place of dev-1, and
  // new pools under both product keys.
  ASSERT_TRUE(seed_trinity({{pk + "_dev-9", "s9"}}));
  ASSERT_TRUE(seed_pool(kPk, {"dev-9"}));
  ASSERT_TRUE(seed_pool(kPk2, {"dev-b"}));
  ASSERT_TRUE(seed_assignments({{pk + "_loc-1", pk + "_dev-1"}}));
  ASSERT_TRUE(start_hub());
  EXPECT_EQ(trinities(), (std::map<std::string, std::string>{{pk + "_dev-1", "s1"}}));
  EXPECT_EQ(pool(kPk), (std::vector<std::string>{"dev-2"}));
  // Its journal entry is null, so the rollback removes dev-b instead of restoring a list.
  EXPECT_TRUE(pool(kPk2).empty());
  EXPECT_EQ(sst_get("__VODA_DEPLOY_UNDO"), "{}");
  EXPECT_EQ(local_state(kPk, "loc-1").text("authorized"), "True");
  // The service knows dev-1 and not dev-9, so the rollback has to take place before the tables are
  // loaded into memory.
  EXPECT_TRUE(trinity_known(cloud_id(kPk, "dev-1")));
  EXPECT_FALSE(trinity_known(cloud_id(kPk, "dev-9")));
}

TEST_F(HubProvisioningTest, SwitchesTurnAutomaticAuthorizationOffAndOn) {
  ASSERT_TRUE(seed_pool(kPk, {"dev-1", "dev-2"}));
  ASSERT_TRUE(start_hub());
  // Missing switches are written back with their defaults.
  EXPECT_EQ(get_config("gw_voda_autoauth"), "on");
  EXPECT_EQ(get_config("gw_voda_dyreg"), "off");

  auto drv = driver("drvA");
  // Waiting for the result code makes sure the switch is in force before the connect is sent.
  EXPECT_EQ(set_notified("gw_voda_autoauth", "off"), 0);
  EXPECT_EQ(canon(drv->hub("connect", by_local_id(kPk, "lamp-1")).text),
            R"({"code":100602,"message":"Device auto authorization is not enabled.","params":{}})");
  EXPECT_EQ(set_notified("gw_voda_autoauth", "yes"), 100001);
  // A refused value leaves the switch as it was, here off; it does not fall back to the default.
  EXPECT_EQ(drv->hub("connect", by_local_id(kPk, "lamp-1")).json().integer("code"), 100602);
  EXPECT_EQ(set_notified("gw_voda_autoauth", "on"), 0);
  // Gets dev-1, the first name in the pool: the two refused connects used up none.
  EXPECT_EQ(connect_online(*drv, by_local_id(kPk, "lamp-1")), cloud_id(kPk, "dev-1"));

  // Refused values, the empty string among them, stand between accepted ones, so a refusal must
  // not block the next valid write.
  for (const auto& c : std::vector<std::pair<std::string, int>>{
           {"on", 0}, {"maybe", 100001}, {"", 100001}, {"off", 0}}) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(set_notified("gw_voda_dyreg", c.first), c.second);
  }
  // Dynamic registration does not change how a named device connects.
  EXPECT_EQ(connect_online(*drv, by_local_id(kPk, "lamp-2")), cloud_id(kPk, "dev-2"));
}

}  // namespace
}  // namespace devicehub_test
