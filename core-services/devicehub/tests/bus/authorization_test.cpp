// Authorization of local devices to cloud names from the pools, its reversal, and the replies
// that reach their callers later through the relay of the main connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

using corvex::test::first_string;

// Adds nothing to HubTest; it only gives these cases a suite name of their own.
class HubAuthorizationTest : public HubTest {};

// Mixes good, malformed and repeated elements in one request, to show that each is judged alone
// and that a bad one does not stop those behind it.
TEST_F(HubAuthorizationTest, AuthorizeAssignsPoolNamesAndReportsTheElementsThatFailed) {
  ASSERT_TRUE(seed_pool(kPk, {"n-001", "lamp-2"}));
  ASSERT_TRUE(start_hub());

  // "lamp-2" is in the pool, so that local identifier gets exactly that name.
  Reply r = tester().hub("authorizeDevice", std::string(R"({"params":[[")") + kPk +
                                                R"(","lamp-1"],[")" + kPk + R"(","lamp-2"],[")" +
                                                kPk + R"(","lamp-3"],["bad_key","x"],[")" + kPk +
                                                R"("],5,[")" + kPk + R"(","lamp-1"]]})");
  // Indexes count from 0. Elements 0 and 1 use up both pool names, so 2 (lamp-3) finds none left;
  // 3 has a bad product key, 4 lacks the local identifier and 5 is no array. Element 6 repeats
  // lamp-1, which already has its name, and so is not a failure.
  EXPECT_EQ(
      canon(r.text),
      canon(
          R"({"code":0,"message":"Failed to operate on some devices","params":{"failed":[2,3,4,5]}})"));
  EXPECT_EQ(assignments(), (std::map<std::string, std::string>{
                               {std::string(kPk) + "_lamp-1", cloud_id(kPk, "n-001")},
                               {std::string(kPk) + "_lamp-2", cloud_id(kPk, "lamp-2")}}));
  // lamp-1 must not take "lamp-2" from the pool, or the device of that name would lose its exact
  // match.
  EXPECT_TRUE(pool(kPk).empty());
  EXPECT_EQ(local_state(kPk, "lamp-1").text("authorized"), "True");
  EXPECT_EQ(local_state(kPk, "lamp-1").text("deviceName"), "n-001");

  // The empty list gets 100001 although its message reads "Succeeded" and no index failed, so a
  // caller has to look at the code.
  EXPECT_EQ(canon(tester().hub("authorizeDevice", R"({"params":[]})").text),
            canon(R"({"code":100001,"message":"Succeeded","params":{"failed":[]}})"));
  // With its one element failed the request as a whole gets 100001, whereas the partly successful
  // one above got 0 with the same message.
  EXPECT_EQ(
      canon(tester().hub("authorizeDevice", pairs({{kPk, "lamp-9"}})).text),
      canon(
          R"({"code":100001,"message":"Failed to operate on some devices","params":{"failed":[0]}})"));
}

// Covers the way back: the name returns to the pool, and each element that fails gets an
// explanation of its own.
TEST_F(HubAuthorizationTest, UnauthorizeReturnsNamesToThePoolAndExplainsEachFailure) {
  ASSERT_TRUE(seed_pool(kPk, {"n-001", "n-002"}));
  ASSERT_TRUE(start_hub());
  ASSERT_EQ(tester()
                .hub("authorizeDevice", pairs({{kPk, "lamp-1"}, {kPk, "lamp-2"}}))
                .json()
                .integer("code"),
            0);
  ASSERT_TRUE(pool(kPk).empty());

  // Element 0 is authorized and succeeds; 1 is a device nobody knows, 2 has an illegal product key
  // and 3 is a number instead of a pair.
  Reply r = tester().hub("unauthorizeDevice", std::string(R"({"params":[[")") + kPk +
                                                  R"(","lamp-1"],[")" + kPk +
                                                  R"(","ghost"],["bad_key","x"],7]})");
  // "failed_message" runs parallel to "failed": its first entry explains index 1, its second index
  // 2, its third index 3. "device" gives the element back as it was sent, so for index 3 it is the
  // bare number 7.
  const std::string expected =
      std::string(
          R"({"code":0,"message":"Failed to operate on some devices","params":{"failed":[1,2,3],)") +
      R"("failed_message":[)" +
      R"({"code":100001,"message":"Can't find specified device.","params":{"device":[")" + kPk +
      R"(","ghost"]}},)" +
      R"({"code":100001,"message":"Illegal ProductKey at index: 2","params":{"device":["bad_key","x"]}},)" +
      R"({"code":100001,"message":"Illegal parameter at index: 3","params":{"device":7}}]}})";
  EXPECT_EQ(canon(r.text), canon(expected));
  // Only lamp-1 loses its assignment; lamp-2 keeps n-002, which shows that the failed elements
  // changed nothing.
  EXPECT_EQ(
      assignments(),
      (std::map<std::string, std::string>{{std::string(kPk) + "_lamp-2", cloud_id(kPk, "n-002")}}));
  EXPECT_EQ(pool(kPk), std::vector<std::string>{"n-001"});
  // The record of the device outlives the authorization: it can still be queried, with its cloud
  // name emptied.
  Json st = local_state(kPk, "lamp-1");
  EXPECT_EQ(st.text("authorized"), "False");
  EXPECT_EQ(st.text("deviceName"), "");

  // Unauthorizing again is not a failure; the name is not added twice.
  r = tester().hub("unauthorizeDevice", pairs({{kPk, "lamp-1"}}));
  EXPECT_EQ(r.json().integer("code"), 0) << r.text;
  EXPECT_EQ(pool(kPk), std::vector<std::string>{"n-001"});
  EXPECT_EQ(tester().hub("unauthorizeDevice", R"({"params":[]})").json().integer("code"), 100001);
}

// Withdrawing the authorization of a connected device has to undo both of its online states as
// well as the assignment.
TEST_F(HubAuthorizationTest, UnauthorizingAnOnlineDeviceTakesItOfflineAndLogsItOut) {
  ASSERT_TRUE(seed_pool(kPk, {"n-001"}));
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");
  const std::string id = connect_online(*drv, by_local_id(kPk, "lamp-1"));
  ASSERT_FALSE(id.empty());
  // Drops the calls that connecting made, so that the log-out is the only one the list below can
  // hold.
  ASSERT_EQ(bridge_clear_calls(), 0);

  EXPECT_EQ(tester().hub("unauthorizeDevice", pairs({{kPk, "lamp-1"}})).json().integer("code"), 0);
  // Both signals are awaited before the bridge's calls and the device's state are read, so those
  // reads come after the device was reported offline on either side.
  EXPECT_TRUE(tester().take_state("offline", id));
  EXPECT_TRUE(tester().take_state("cloudOffline", id));
  EXPECT_EQ(cloud_calls(), std::vector<std::string>{std::string("logout ") + kPk + " n-001"});
  Json st = local_state(kPk, "lamp-1");
  EXPECT_EQ(st.text("activation"), "notActivated");
  EXPECT_EQ(st.text("localOnline"), "False");
  EXPECT_EQ(st.text("cloudOnline"), "False");
  EXPECT_EQ(st.text("authorized"), "False");
  EXPECT_EQ(pool(kPk), std::vector<std::string>{"n-001"});
}

// Here the service picks the names itself, and each name serves as the device's local identifier
// too.
TEST_F(HubAuthorizationTest, AllocationAssignsWhatThePoolHoldsAndReportsTheShortfall) {
  ASSERT_TRUE(seed_pool(kPk, {"n-002", "n-001"}));
  ASSERT_TRUE(start_hub());
  // Asks for three names while the pool holds two.
  const std::string req = [](int count) {
    return std::string(R"({"params":{"productKey":")") + kPk + R"(","driverName":"drvA","count":)" +
           std::to_string(count) + "}}";
  }(3);
  Reply r = tester().hub("allocateDeviceNameAndAuthorizeAsLocalId", req);
  EXPECT_EQ(canon(r.text), canon(std::string(R"({"code":100601,"message":"Device name pool for )") +
                                 kPk + R"( is empty."})"))
      << r.text;
  // The error does not undo the work: both names in the pool are assigned before the shortfall is
  // reported, and the reply does not list them. A caller that sees 100601 must therefore expect
  // new assignments.
  EXPECT_EQ(assignments(), (std::map<std::string, std::string>{
                               {std::string(kPk) + "_n-001", cloud_id(kPk, "n-001")},
                               {std::string(kPk) + "_n-002", cloud_id(kPk, "n-002")}}));
  EXPECT_TRUE(pool(kPk).empty());
  EXPECT_EQ(local_state(kPk, "n-001").text("driverName"), "drvA");

  // Refilled while the service runs, and the next request finds the new names. They are seeded in
  // reverse, yet the reply lists n-003 before n-004.
  ASSERT_TRUE(seed_pool(kPk, {"n-004", "n-003"}));
  r = tester().hub(
      "allocateDeviceNameAndAuthorizeAsLocalId",
      std::string(R"({"params":{"productKey":")") + kPk + R"(","driverName":"drvA","count":2}})");
  EXPECT_EQ(canon(r.text), canon(R"({"code":0,"message":"success","params":["n-003","n-004"]})"));
  // The pool is empty again by now, but a count of 0 needs no name and so succeeds with an empty
  // list instead of 100601.
  r = tester().hub(
      "allocateDeviceNameAndAuthorizeAsLocalId",
      std::string(R"({"params":{"productKey":")") + kPk + R"(","driverName":"drvA","count":0}})");
  EXPECT_EQ(canon(r.text), canon(R"({"code":0,"message":"success","params":[]})"));
}

// No secrets are seeded, so a first registration has to ask the cloud and its reply is deferred; a
// repeated one can be answered from what is stored.
TEST_F(HubAuthorizationTest, RegistrationThatNeedsTheCloudIsAnsweredLaterThroughTheRelay) {
  ASSERT_TRUE(seed_pool(kPk, {"n-001", "n-002"}));
  ASSERT_TRUE(start_hub());
  const std::string id = cloud_id(kPk, "n-001");

  Reply r = tester().hub("registerDevice", by_local_id(kPk, "lamp-1"));
  ASSERT_TRUE(r.returned) << r.error_name << " " << r.error_text;
  // The late reply leaves through the service's own name, like an immediate one.
  std::string err;
  // The bus stamps each message with its sender's unique name, so the owner of kHubName is looked
  // up for the comparison. A reply sent over another connection of the service would carry a
  // different unique name.
  EXPECT_EQ(r.sender,
            first_string(corvex::test::call(tester().conn(), "org.freedesktop.DBus",
                                            "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetNameOwner", 5000, &err, std::string(kHubName))));
  // The late reply's member order is code, params, message.
  EXPECT_EQ(canon(r.text), canon(R"({"code":0,"params":{"deviceCloudId":")" + id +
                                 R"("},"message":"Succeeded"})"));
  // The secret that the bridge issued must be the very one that ends up in the stored table, as
  // later log-ins depend on it.
  const std::string issued = bridge_secret(kPk, "n-001");
  ASSERT_FALSE(issued.empty());
  EXPECT_EQ(trinities()[id], issued);
  EXPECT_EQ(cloud_calls(), std::vector<std::string>{std::string("register ") + kPk + " n-001"});

  // Known now: answered at once, nothing more for the cloud.
  r = tester().hub("registerDevice", by_local_id(kPk, "lamp-1"));
  EXPECT_EQ(canon(r.text), canon(R"({"code":0,"message":"Succeeded","params":{"deviceCloudId":")" +
                                 id + R"("}})"));
  EXPECT_EQ(cloud_calls().size(), 1u);

  // The bridge itself answers with code 0 and only the cloud's code, 500, refuses; that is enough
  // to fail the registration.
  ASSERT_EQ(bridge_result("register", 0, 500, "refused"), 0);
  r = tester().hub("registerDevice", by_local_id(kPk, "lamp-2"));
  EXPECT_EQ(canon(r.text),
            canon(R"({"code":100000,"params":{},"message":"Unable to register online."})"));
  // n-002 was the one name left for lamp-2, so a secret stored in spite of the refusal would be
  // found under it.
  EXPECT_EQ(trinities().count(cloud_id(kPk, "n-002")), 0u);
}

// With the cloud disconnected the jobs are refused without a bridge call, so their answers can
// come up while the service is still handling other requests.
TEST_F(HubAuthorizationTest, RefusedCloudJobsAnsweringOnTheMainThreadDoNotHangTheService) {
  ASSERT_TRUE(seed_pool(kPk, {"n-001", "n-002", "n-003"}));
  // Set before the service starts, so that it never sees a connected cloud in this test.
  ASSERT_EQ(bridge_connected(false), 0);
  ASSERT_TRUE(start_hub());

  // Sent together, so the service meets the second while the first one's reply still waits
  // for its relay.
  std::vector<uint32_t> serials;
  for (const char* local : {"lamp-1", "lamp-2", "lamp-3"}) {
    const std::string arg = by_local_id(kPk, local);
    serials.push_back(tester().send_hub("registerDevice", &arg));
  }
  std::set<std::string> ids;
  for (uint32_t s : serials) {
    // Each reply is matched to its call by serial, with a limit of 15 s, so a service that hangs
    // fails the test instead of blocking it.
    Reply r = tester().take_reply(s, 15000);
    ASSERT_TRUE(r.returned) << r.error_name << " " << r.error_text;
    Json j = r.json();
    // 100603 comes together with a cloud identifier: the name was assigned and only the cloud step
    // was refused.
    EXPECT_EQ(j.integer("code"), 100603) << r.text;
    EXPECT_EQ(j.text("message"), "Succeeded");
    ids.insert(j.text("params.deviceCloudId"));
  }
  // Compared as a set, since what matters is that three callers got three different names, not
  // which caller got which.
  EXPECT_EQ(ids, (std::set<std::string>{cloud_id(kPk, "n-001"), cloud_id(kPk, "n-002"),
                                        cloud_id(kPk, "n-003")}));
  EXPECT_TRUE(hub_alive());
  EXPECT_TRUE(cloud_calls().empty());
}

TEST_F(HubAuthorizationTest, LateReplyToACallerThatLeftIsDroppedAndTheServiceGoesOn) {
  ASSERT_TRUE(seed_pool(kPk, {"n-001", "n-002"}));
  ASSERT_TRUE(start_hub());
  // Holds the registration back for 1.5 s, long enough for its caller to leave the bus before the
  // reply is due.
  ASSERT_EQ(bridge_delay("register", 1500), 0);
  {
    Peer gone;
    const std::string arg = by_local_id(kPk, "lamp-1");
    // A D-Bus serial is never 0, so 0 here can only mean that the call was not sent.
    ASSERT_NE(gone.send_hub("registerDevice", &arg), 0u);
    // Its call has reached devicehub once a later call of ours is answered.
    ASSERT_TRUE(tester().hub_no_arg("getDeviceState").returned);
  }
  ASSERT_EQ(bridge_delay("register", 0), 0);
  // The next job runs after the orphaned one, and its late reply still finds its caller.
  Reply r = tester().hub("registerDevice", by_local_id(kPk, "lamp-2"));
  EXPECT_EQ(r.json().integer("code"), 0) << r.text << r.error_name;
  // The secret of the orphaned registration is stored too: losing the caller drops the reply, not
  // the job's result.
  EXPECT_EQ(trinities().size(), 2u);
  EXPECT_TRUE(hub_alive());
}

// Goes through an unknown identifier, a malformed argument, a refusing cloud and at last a
// success, in that order, as the success changes the state which the earlier steps rely on.
TEST_F(HubAuthorizationTest, UnregisterDeviceRemovesItFromTheCloudAndFreesItsName) {
  ASSERT_TRUE(seed_pool(kPk, {"n-001", "n-002"}));
  ASSERT_TRUE(start_hub());
  auto drv = driver("drvA");
  const std::string id = connect_online(*drv, by_local_id(kPk, "lamp-1"));
  const std::string id2 = connect_online(*drv, by_local_id(kPk, "lamp-2"));
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(id2.empty());

  // An identifier without a device is answered with code 0, so only the message tells it from a
  // real removal.
  EXPECT_EQ(canon(tester().hub("unregisterDevice", cloud_id_arg(cloud_id(kPk, "n-777"))).text),
            canon(R"({"code":0,"message":"Specified Cloud Id doesn't exist.","params":{}})"));
  EXPECT_EQ(
      canon(tester().hub("unregisterDevice", R"({"deviceCloudId":1})").text),
      canon(
          R"({"code":100001,"message":"Invalid parameter: parameters should contain key \"deviceCloudId\" and it should be JSon string.","params":{}})"));

  // A refusing cloud keeps the assignment and passes its message on.
  ASSERT_EQ(bridge_result("deleteTopo", 0, 500, "topology locked"), 0);
  Reply r = tester().hub("unregisterDevice", cloud_id_arg(id2));
  EXPECT_EQ(canon(r.text), canon(R"({"code":100604,"message":"topology locked","params":{}})"));
  EXPECT_EQ(assignments().count(std::string(kPk) + "_lamp-2"), 1u);

  // Takes back the scripted refusal; otherwise the removal below would be refused like the one
  // before.
  ASSERT_EQ(bridge_reset(), 0);
  r = tester().hub("unregisterDevice", cloud_id_arg(id));
  ASSERT_TRUE(r.returned) << r.error_name << " " << r.error_text;
  EXPECT_EQ(r.json().integer("code"), 0) << r.text;
  EXPECT_TRUE(tester().take_state("offline", id));
  EXPECT_TRUE(tester().take_state("cloudOffline", id));
  const auto calls = cloud_calls();
  // Searched for instead of comparing the whole list, so other calls beside this one are allowed.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      std::string("deleteTopo ") + kPk + " n-001 <known-secret>"),
            calls.end())
      << ::testing::PrintToString(calls);
  // lamp-2, whose removal was refused, still holds its name, so only n-001 is back in the pool.
  EXPECT_EQ(assignments(),
            (std::map<std::string, std::string>{{std::string(kPk) + "_lamp-2", id2}}));
  EXPECT_EQ(pool(kPk), std::vector<std::string>{"n-001"});
  EXPECT_EQ(local_state(kPk, "lamp-1").text("authorized"), "False");
}

TEST_F(HubAuthorizationTest, MethodDelegateFromAnotherProcessIsRefused) {
  ASSERT_TRUE(start_hub());
  // The refusal is a D-Bus error and not a reply with a "code" member, hence the check that
  // nothing was returned.
  Reply r = tester().hub("methodDelegate", "{}", 5000);
  EXPECT_FALSE(r.returned);
  EXPECT_EQ(r.error_name, "iot.dmp.voda.methodDelegate.Error");
  EXPECT_EQ(r.error_text, "Permission denied. You're not in the white-list.");
  // Leaving out the argument gives the same error name, so the caller is turned away whatever it
  // passes.
  r = tester().hub_no_arg("methodDelegate", 5000);
  EXPECT_EQ(r.error_name, "iot.dmp.voda.methodDelegate.Error");
  EXPECT_TRUE(hub_alive());
}

}  // namespace
}  // namespace devicehub_test
