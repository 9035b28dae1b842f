// Request handlers of the registration module, driven directly with bus messages (no bus):
// request checks, reply shapes, authorization and state queries.
#include <gtest/gtest.h>

#include "device_register.h"
#include "unit_support.h"
#include "voda_codes.h"

namespace voda {
namespace {

using test::MemorySst;
using test::parse;
using test::request;

// Fixture that gives each test a recipient with an in-memory store behind it. Requests go in
// through call or callNoArg and come back as reply text, while the test reads and rewrites the
// stored values through data, without going through the recipient.
class Handlers : public ::testing::Test {
 protected:
  // Every test uses product keys of its own: the device database is shared by the process.
  void SetUp() override {
    // gtest builds a new fixture object for each test, so the counter has to be static to go on
    // counting. The first keys are PkHandl0000 and PkHandl0001.
    static int n = 0;
    char buf[16];
    // Seven letters and four digits take 12 bytes with the terminating NUL, so the 16-byte buffer
    // has room to spare.
    snprintf(buf, sizeof buf, "PkHandl%04d", n++);
    pk = buf;
    // The map is shared with the store, so a test can seed it before a request and see afterwards
    // what the handlers wrote.
    data = std::make_shared<std::map<std::string, std::string>>();
    auto sst = std::make_unique<MemorySst>(data);
    // The pointer has to be copied before the store is moved into reg, since sst is null after the
    // move. Through this copy a test can still switch on store failures later.
    failSets = sst->failSets;
    reg.setSst(std::move(sst));
  }
  // A true result from handleCall means only that the member was taken up. Refused requests return
  // true as well, so success or failure has to be read from the code in the reply.
  std::string call(const char* member, const std::string& arg) {
    std::string reply;
    EXPECT_TRUE(reg.handleCall(request(member, arg.c_str()), reply));
    return reply;
  }
  // Passes a null argument instead of a text. Handlers that need an argument must refuse this,
  // while getLocalDeviceState takes it as a request for all records.
  std::string callNoArg(const char* member) {
    std::string reply;
    EXPECT_TRUE(reg.handleCall(request(member, nullptr), reply));
    return reply;
  }
  void pool(const std::string& json) { (*data)[kSstPoolPrefix + pk] = json; }
  // operator[] creates an empty entry when the key is missing, so a pool that was never seeded
  // reads as an empty text, which is not the same as the empty list "[]".
  std::string poolText() { return (*data)[kSstPoolPrefix + pk]; }

  std::string pk;
  std::shared_ptr<std::map<std::string, std::string>> data;
  std::shared_ptr<int> failSets;
  VodaRegisterRecipient reg;
};

TEST_F(Handlers, RegisterDeviceChecksItsRequestInOrder) {
  const std::string neither =
      "Invalid parameter: parameter should contain deviceName or deviceLocalId, and it should be "
      "JSon string.";
  // Each row gets past the checks of the rows before it, or tries another way to fail the same
  // one: parsing, then the type of productKey, then its form, then the choice of name. The last
  // rows show that exactly one of deviceLocalId and deviceName must be given, as a string, and
  // that an empty deviceName does not count. The row of 1,048,576 open brackets must be answered
  // as illegal JSON, however deep the nesting goes.
  const struct {
    std::string arg;
    std::string message;
  } cases[] = {
      {"not json", "Invalid parameter: JSon string is not legal."},
      {std::string(1 << 20, '['), "Invalid parameter: JSon string is not legal."},
      {"{}", "Invalid parameter: \"productKey\" should be JSon string type"},
      {R"({"productKey":5})", "Invalid parameter: \"productKey\" should be JSon string type"},
      {R"({"productKey":"short","deviceLocalId":"a"})",
       "Invalid parameter: productKey is not a legal ProductKey."},
      {R"({"productKey":")" + pk + R"("})", neither},
      {R"({"productKey":")" + pk + R"(","deviceLocalId":"a","deviceName":"abcd"})", neither},
      {R"({"productKey":")" + pk + R"(","deviceName":""})", neither},
      {R"({"productKey":")" + pk + R"(","deviceLocalId":7})", neither},
  };
  for (const auto& c : cases) {
    // Both members must give the same answers, so a change to the request checks of one has to
    // hold for the other.
    for (const char* member : {"registerDevice", "connect"}) {
      auto d = parse(call(member, c.arg));
      // The argument is cut to 40 characters in the failure text, as one row is a megabyte long.
      ASSERT_TRUE(d.IsObject()) << c.arg.substr(0, 40);
      EXPECT_EQ(d["code"].GetInt(), kInvalidParam) << c.arg.substr(0, 40);
      EXPECT_EQ(std::string(d["message"].GetString()), c.message) << c.arg.substr(0, 40);
    }
  }
  // A refused request must leave no record behind, so the checks have to come before any record is
  // written.
  EXPECT_EQ(reg.recordCount(), 0u);
}

TEST_F(Handlers, UnreadableArgumentsAnswerCodeOne) {
  for (const char* member : {"registerDevice", "connect", "disconnect", "unregisterDevice",
                             "startupDevice", "shutdownDevice"}) {
    auto d = parse(callNoArg(member));
    ASSERT_TRUE(d.IsObject()) << member;
    EXPECT_EQ(d["code"].GetInt(), kBusArgs) << member;
    EXPECT_TRUE(d["message"].IsString());
  }
  // For the same missing argument these members answer kInvalidParam, not kBusArgs. Callers see
  // the difference, so the two groups must not be merged.
  for (const char* member :
       {"authorizeDevice", "unauthorizeDevice", "allocateDeviceNameAndAuthorizeAsLocalId",
        "getLocalDeviceLastSeenTime"}) {
    auto d = parse(callNoArg(member));
    EXPECT_EQ(d["code"].GetInt(), kInvalidParam) << member;
  }
}

TEST_F(Handlers, RegisterByLocalIdTakesAPoolNameAndAnswersTheCloudId) {
  pool(R"(["dev1","dev2"])");
  (*data)[kSstDeviceTrinity] = "{}";
  corvex::bus::Connection none;
  // dev1 is first in the pool and so the name this registration is expected to take. Its trinity
  // is put in place before the request, on an empty JSON object seeded under kSstDeviceTrinity.
  reg.putDeviceTrinity(none, pk, "dev1", "S3CRET");
  auto d = parse(call("registerDevice", R"({"productKey":")" + pk +
                                            R"(","deviceLocalId":"lamp","driverName":"drv"})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_STREQ(d["message"].GetString(), "Succeeded");
  // Two identifiers are in play here. The cloud id joins the product key and the name taken from
  // the pool, as in PkHandl0000_dev1, while the record is found by product key and local id, as in
  // PkHandl0000_lamp.
  EXPECT_EQ(std::string(d["params"]["deviceCloudId"].GetString()), pk + "_dev1");
  EXPECT_EQ(poolText(), R"(["dev2"])");
  DevicePtr rec = reg.findRecord(pk + "_lamp");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->driverName, "drv");
  // The one request both creates the record and authorizes it, as the pool had a name to give.
  EXPECT_EQ(rec->authorized, 1);
  EXPECT_GT(rec->lastSeenEpoch, 0);
  // Again: answered at once, nothing more taken from the pool.
  d = parse(call("registerDevice", R"({"productKey":")" + pk + R"(","deviceLocalId":"lamp"})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_EQ(poolText(), R"(["dev2"])");
}

TEST_F(Handlers, RegisterRefusalsByCase) {
  pool(R"(["dev1"])");
  // The pool holds only dev1, so a request for devZ by name is refused. A named device must be in
  // the list; no other name is given in its place.
  auto d = parse(call("registerDevice", R"({"productKey":")" + pk + R"(","deviceName":"devZ"})"));
  EXPECT_EQ(d["code"].GetInt(), kInvalidParam);
  EXPECT_EQ(std::string(d["message"].GetString()),
            "DeviceName devZ is not found in the usable list of " + pk);

  // Switches automatic authorization off while the recipient runs. It has to be on again before
  // the next case, which would otherwise stop at kAutoAuthOff and not reach the store failure.
  reg.configModifiedHandler("gw_voda_autoauth", "off");
  d = parse(call("registerDevice", R"({"productKey":")" + pk + R"(","deviceLocalId":"x1"})"));
  EXPECT_EQ(d["code"].GetInt(), kAutoAuthOff);
  EXPECT_STREQ(d["message"].GetString(), "Device auto authorization is not enabled.");
  EXPECT_TRUE(reg.findRecord(pk + "_x1"));  // the record is written all the same
  reg.configModifiedHandler("gw_voda_autoauth", "on");

  // The assignment cannot be stored: nothing is authorized and the pool keeps its name.
  *failSets = 1;
  d = parse(call("registerDevice", R"({"productKey":")" + pk + R"(","deviceLocalId":"x2"})"));
  // A failed store is reported with the same code and text as an empty pool, although dev1 is
  // still there. The caller cannot tell the two apart from the reply.
  EXPECT_EQ(d["code"].GetInt(), kPoolEmpty);
  EXPECT_STREQ(d["message"].GetString(), "No available device name to allocate.");
  // With nullptr as second argument only the result is used: whether an assignment exists, not
  // which name it holds.
  EXPECT_FALSE(reg.assignmentOf(pk + "_x2", nullptr));
  EXPECT_EQ(poolText(), R"(["dev1"])");

  pool("[]");
  // With an empty pool a request by deviceName gets a different text from the one for a name
  // missing from a filled list, and kInvalidParam where a request by local id gets kPoolEmpty.
  d = parse(call("connect", R"({"productKey":")" + pk + R"(","deviceName":"dev9"})"));
  EXPECT_EQ(d["code"].GetInt(), kInvalidParam);
  EXPECT_EQ(std::string(d["message"].GetString()), "Unable to get available device name for " + pk);
}

// isLocal is given as the string "TRUE" here and as a JSON boolean in a later test; both forms
// must mark the device as local.
TEST_F(Handlers, ConnectOfALocalDeviceAnswersAtOnceWithoutCloudJob) {
  pool(R"(["dev1"])");
  auto d = parse(
      call("connect", R"({"productKey":")" + pk + R"(","deviceLocalId":"loc","isLocal":"TRUE"})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_EQ(std::string(d["params"]["deviceCloudId"].GetString()), pk + "_dev1");
  DevicePtr rec = reg.findRecord(pk + "_loc");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->localOnline());
  EXPECT_EQ(rec->isLocal, 1);
  // Activation stays at 0, which shows that no cloud login was tried. The next test has the same
  // kind of request without isLocal and ends at -1.
  EXPECT_EQ(rec->activation, 0);
}

// The reply reports the local side only: code 0 and a device that is online locally, while the
// failed cloud login shows only in the record's activation value of -1.
TEST_F(Handlers, ConnectWhileTheCloudIsAwayAnswersAndMarksActivationFailed) {
  pool(R"(["dev1"])");
  auto d = parse(call("connect", R"({"productKey":")" + pk + R"(","deviceLocalId":"a"})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
  DevicePtr rec = reg.findRecord(pk + "_a");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->localOnline());
  EXPECT_FALSE(rec->cloudOnline());
  // onlineState holds several flags at once, and the local online state is set here too, so the
  // value is masked before it is compared.
  EXPECT_EQ(rec->onlineState & kLoginRequested, kLoginRequested);
  EXPECT_EQ(rec->activation, -1);
}

TEST_F(Handlers, AuthorizeReportsFailedIndexes) {
  // An empty list pairs kInvalidParam with the text "Succeeded" and an empty failed array, so a
  // caller has to go by the code and not the text.
  auto d = parse(call("authorizeDevice", R"({"params":[]})"));
  EXPECT_EQ(d["code"].GetInt(), kInvalidParam);
  EXPECT_STREQ(d["message"].GetString(), "Succeeded");
  EXPECT_EQ(d["params"]["failed"].Size(), 0u);

  pool(R"(["dev1"])");
  // Four entries against a pool of one name. Index 0 takes dev1, index 1 has a bad product key,
  // index 2 lacks the local id, and index 3 is well formed but finds the pool empty. The code is
  // still 0, because one entry succeeded; the failed array lists positions in the request, counted
  // from 0.
  d = parse(call("authorizeDevice", R"({"params":[[")" + pk + R"(","a"],["badpk","b"],[")" + pk +
                                        R"("],[")" + pk + R"(","c"]]})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_STREQ(d["message"].GetString(), "Failed to operate on some devices");
  ASSERT_EQ(d["params"]["failed"].Size(), 3u);
  EXPECT_EQ(d["params"]["failed"][0].GetInt(), 1);
  EXPECT_EQ(d["params"]["failed"][1].GetInt(), 2);
  EXPECT_EQ(d["params"]["failed"][2].GetInt(), 3);  // the pool ran dry
  EXPECT_EQ(reg.findRecord(pk + "_a")->deviceName, "dev1");

  // The rows follow the order of the checks: text that is not JSON, JSON that is not an object, an
  // object without params, and params that is not an array.
  const struct {
    const char* arg;
    const char* message;
  } bad[] = {{"x", "Argument is not a valid JSon string"},
             {"[]", "Parsed JSon string should be a JSon object"},
             {"{}", "Argument should contain key 'params'"},
             {R"({"params":{}})", "Value of key 'params' should be an array"}};
  for (const auto& b : bad) {
    d = parse(call("authorizeDevice", b.arg));
    EXPECT_EQ(d["code"].GetInt(), kInvalidParam);
    EXPECT_STREQ(d["message"].GetString(), b.message);
  }
}

TEST_F(Handlers, UnauthorizeReturnsTheNameToThePoolAndExplainsFailures) {
  pool(R"(["dev1"])");
  call("authorizeDevice", R"({"params":[[")" + pk + R"(","a"]]})");
  EXPECT_EQ(poolText(), "[]");
  auto d =
      parse(call("unauthorizeDevice", R"({"params":[[")" + pk + R"(","a"],5,["badpk","x"],[")" +
                                          pk + R"(","nobody"]]})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_STREQ(d["message"].GetString(), "Failed to operate on some devices");
  const auto& fm = d["params"]["failed_message"];
  // failed_message holds only the failures, so its positions differ from those of the request:
  // fm[0] tells of index 1. The first two texts name the index themselves.
  ASSERT_EQ(fm.Size(), 3u);
  EXPECT_STREQ(fm[0]["message"].GetString(), "Illegal parameter at index: 1");
  // The entry that could not be read is sent back as it came, here the number 5, so the caller can
  // match it to its request.
  EXPECT_EQ(fm[0]["params"]["device"].GetInt(), 5);
  EXPECT_STREQ(fm[1]["message"].GetString(), "Illegal ProductKey at index: 2");
  EXPECT_STREQ(fm[2]["message"].GetString(), "Can't find specified device.");
  EXPECT_EQ(poolText(), R"(["dev1"])");
  EXPECT_FALSE(reg.assignmentOf(pk + "_a", nullptr));
  // Taking back the authorization clears the name and the flag but keeps the record, so the device
  // stays known and can be authorized again.
  DevicePtr rec = reg.findRecord(pk + "_a");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->authorized, 0);
  EXPECT_TRUE(rec->deviceName.empty());
  // A known but unauthorized device is not a failure.
  d = parse(call("unauthorizeDevice", R"({"params":[[")" + pk + R"(","a"]]})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
}

TEST_F(Handlers, AllocateAssignsWhatThePoolHolds) {
  pool(R"(["dev2","dev1"])");
  // Asking for 3 names with 2 in the pool uses up both and then answers kPoolEmpty. The call is
  // not all or nothing: names assigned before the pool ran out stay assigned, although the reply
  // reports an error.
  auto d = parse(call("allocateDeviceNameAndAuthorizeAsLocalId",
                      R"({"params":{"productKey":")" + pk + R"(","driverName":"drv","count":3}})"));
  EXPECT_EQ(d["code"].GetInt(), kPoolEmpty);
  EXPECT_EQ(std::string(d["message"].GetString()), "Device name pool for " + pk + " is empty.");
  // The device name doubles as the local id here, so the assignment is found under the product key
  // joined with dev1 itself.
  EXPECT_TRUE(reg.assignmentOf(pk + "_dev1", nullptr));
  EXPECT_TRUE(reg.assignmentOf(pk + "_dev2", nullptr));

  pool(R"(["dev4","dev3"])");
  d = parse(call("allocateDeviceNameAndAuthorizeAsLocalId",
                 R"({"params":{"productKey":")" + pk + R"(","driverName":"drv","count":2}})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_STREQ(d["message"].GetString(), "success");
  ASSERT_EQ(d["params"].Size(), 2u);
  // The pool was seeded as dev4, dev3 but the reply lists dev3 first, so callers must not expect
  // the order of the pool text.
  EXPECT_STREQ(d["params"][0].GetString(), "dev3");
  EXPECT_STREQ(d["params"][1].GetString(), "dev4");

  // A count of 0 is a valid request. It succeeds with an empty array although the call before has
  // just taken both names of the pool.
  d = parse(call("allocateDeviceNameAndAuthorizeAsLocalId",
                 R"({"params":{"productKey":")" + pk + R"(","driverName":"drv","count":0}})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_EQ(d["params"].Size(), 0u);

  // This request differs from the ones above in two ways, with count as a string and no
  // driverName, and must be refused as invalid rather than as an empty pool.
  d = parse(call("allocateDeviceNameAndAuthorizeAsLocalId",
                 R"({"params":{"productKey":")" + pk + R"(","count":"2"}})"));
  EXPECT_EQ(d["code"].GetInt(), kInvalidParam);
}

TEST_F(Handlers, StateQueriesListRecordsWithoutSecrets) {
  pool(R"(["dev1"])");
  (*data)[kSstDeviceTrinity] = "{}";
  corvex::bus::Connection none;
  reg.putDeviceTrinity(none, pk, "dev1", "S3CRET");
  call("registerDevice",
       R"({"productKey":")" + pk + R"(","deviceLocalId":"a","driverName":"drv"})");

  const std::string all = callNoArg("getLocalDeviceState");
  // The raw reply is searched before parsing, so the secret would be found in whatever field or
  // depth it turned up.
  EXPECT_EQ(all.find("S3CRET"), std::string::npos);
  auto d = parse(all);
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_STREQ(d["message"].GetString(), "Succeeded.");

  d = parse(
      call("getLocalDeviceState", R"({"params":[[")" + pk + R"(","a"],[")" + pk + R"(","zz"]]})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_STREQ(d["message"].GetString(), "Succeeded but some device were not found.");
  ASSERT_EQ(d["params"]["devices"].Size(), 1u);
  const auto& e = d["params"]["devices"][0];
  // The order of the members is part of the reply's form. RapidJSON keeps members in document
  // order, so walking them checks the order as it was sent.
  const char* order[] = {"device",      "driverName",  "deviceName", "localId",
                         "localOnline", "cloudOnline", "authorized", "activation"};
  size_t i = 0;
  for (auto m = e.MemberBegin(); m != e.MemberEnd(); ++m, ++i)
    EXPECT_STREQ(m->name.GetString(), order[i]);
  // Without this count a reply that ended early would pass, as the loop compares only the members
  // that are there.
  EXPECT_EQ(i, 8u);
  EXPECT_STREQ(e["deviceName"].GetString(), "dev1");
  // Flags go out as words, not as JSON booleans or numbers. The device was registered but never
  // connected, hence "notActivated".
  EXPECT_STREQ(e["authorized"].GetString(), "True");
  EXPECT_STREQ(e["activation"].GetString(), "notActivated");

  // getDeviceState looks the device up by its device name, dev1, where getLocalDeviceState used
  // the local id. Both lead to the same record, as the localId in the reply shows.
  d = parse(call("getDeviceState", R"({"params":[[")" + pk + R"(","dev1"]]})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_STREQ(d["params"]["devices"][0]["localId"].GetString(), "a");

  // When none of the devices asked for is found the reply turns into an error, unlike the mixed
  // request above, which kept code 0.
  d = parse(call("getLocalDeviceState", R"({"params":[[")" + pk + R"(","zz"]]})"));
  EXPECT_EQ(d["code"].GetInt(), kInvalidParam);
  EXPECT_STREQ(d["message"].GetString(), "Invalid parameters: No available device was found.");

  d = parse(call("getLocalDeviceLastSeenTime", R"({"params":[[")" + pk + R"(","a"]]})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_STREQ(d["message"].GetString(), "succeeded");
  // Entries of this reply are arrays, not objects, with the local id in position 1.
  EXPECT_STREQ(d["params"]["devices"][0][1].GetString(), "a");
  d = parse(call("getLocalDeviceLastSeenTime", R"({"params":[]})"));
  EXPECT_STREQ(d["message"].GetString(), "Invalid parameter: can not find specified device.");

  // Built by hand because the argument has to be an int32. A readable message with the wrong
  // argument type must get its own text.
  auto m = corvex::bus::Message::method_call("iot.dmp.voda", "/", "iot.dmp.voda", "getDeviceState");
  m.append_int32(5);
  std::string reply;
  reg.handleCall(m, reply);
  EXPECT_STREQ(parse(reply)["message"].GetString(),
               "Invalid argument: argument should be JSon string.");
}

TEST_F(Handlers, DisconnectAndShutdownCheckTheCloudId) {
  // The cloud id may come as bare text or inside a JSON object under deviceCloudId, and the rows
  // cover both. An id of bad form and a well-formed but unknown one are refused with different
  // texts.
  const struct {
    const char* member;
    std::string arg;
    std::string message;
  } cases[] = {
      {"disconnect", "abc", "invalid parameters, illegal cloud id"},
      {"disconnect", R"({"id":1})",
       "Invalid parameter: parameters should contain key \"deviceCloudId\" and it should be JSon "
       "string."},
      {"shutdownDevice", pk + "_unknown",
       "invalid parameters, shutdownDeviceHandler can not find specified cloud id"},
      {"startupDevice", R"({"deviceCloudId":"x_y"})", "invalid parameters, illegal cloud id: x_y"},
      {"startupDevice", R"({"deviceCloudId":")" + pk + R"(_nobody"})",
       "invalid parameters, startupDeviceHandler can not find specified cloud id"},
  };
  for (const auto& c : cases) {
    const std::string reply = call(c.member, c.arg);
    auto d = parse(reply);
    EXPECT_EQ(d["code"].GetInt(), kInvalidParam) << c.member << " " << c.arg;
    EXPECT_EQ(std::string(d["message"].GetString()), c.message);
    // Refusals must not carry a params member at all, not even an empty one.
    EXPECT_FALSE(d.HasMember("params"));
  }
  // A valid but unknown identifier (bare text) is still answered as done.
  EXPECT_EQ(call("disconnect", pk + "_unknown"), R"({"code":0,"message":""})");
}

// Unregistering something that is already gone answers code 0, so a caller may repeat the request
// without getting an error.
TEST_F(Handlers, UnregisterOfAnUnknownCloudIdIsNotAnError) {
  auto d = parse(call("unregisterDevice", R"({"deviceCloudId":")" + pk + R"(_nobody"})"));
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_STREQ(d["message"].GetString(), "Specified Cloud Id doesn't exist.");
}

// Runs both ways of giving up a name, each with a working and a failing store. The rule is that a
// name is either assigned or in the pool, never both, even when the store fails halfway. If it
// were broken, two devices could end up with the same name.
TEST_F(Handlers, ANameReturnsToThePoolOnlyOnceNoAssignmentHoldsIt) {
  // The two members address the same device differently: unauthorizeDevice by its local id loc,
  // unregisterDevice by the cloud id built from dev1.
  const std::string unauthorize = R"({"params":[[")" + pk + R"(","loc"]]})";
  const std::string unregister = R"({"deviceCloudId":")" + pk + R"(_dev1"})";
  const struct {
    const char* member;
    // A reference to one of the two strings above, which must therefore outlive the table.
    const std::string& arg;
    bool storeFails;
    bool stillAssigned;
    // Text expected in the pool after the call: dev1 back again, or still empty when the
    // assignment could not be removed.
    const char* pool;
  } cases[] = {
      {"unauthorizeDevice", unauthorize, false, false, R"(["dev1"])"},
      {"unregisterDevice", unregister, false, false, R"(["dev1"])"},
      // The assignment could not be removed: the name must not become available as well.
      {"unauthorizeDevice", unauthorize, true, true, "[]"},
      {"unregisterDevice", unregister, true, true, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + (c.storeFails ? ", store fails" : ""));
    // Each case gets its own store and recipient, so that a failure switched on in one case cannot
    // reach the next.
    auto stored = std::make_shared<std::map<std::string, std::string>>();
    auto sst = std::make_unique<MemorySst>(stored);
    // Both controls are shared pointers and must be copied before sst is moved into the recipient.
    auto failKeys = sst->failKeys;
    auto onSet = sst->onSet;
    VodaRegisterRecipient r;
    r.setSst(std::move(sst));
    const std::string poolKey = kSstPoolPrefix + pk;
    (*stored)[poolKey] = R"(["dev1"])";
    std::string reply;
    // A local device never reaches the cloud: its unregistration completes at once.
    ASSERT_TRUE(r.handleCall(
        request("connect",
                (R"({"productKey":")" + pk + R"(","deviceLocalId":"loc","isLocal":true})").c_str()),
        reply));
    ASSERT_EQ(parse(reply)["code"].GetInt(), 0) << reply;
    // Makes sure that connect really took dev1. Otherwise a pool that still held the name would
    // look like a successful return below.
    ASSERT_EQ((*stored)[poolKey], "[]");

    // Whenever the name lands in the pool, another thread may take it at once: by then the
    // old assignment must be gone from the tables too.
    int freed = 0;
    *onSet = [&](const std::string& key, const std::string& value) {
      // Lets through only writes to the pool that contain dev1. Other keys, and a pool written
      // without the name, do not count as freeing it.
      if (key != poolKey || value.find("dev1") == std::string::npos) return;
      ++freed;
      // Checked inside the hook, at the moment of the write. A look after the call could not tell
      // in which order the two steps were done.
      EXPECT_FALSE(r.assignmentOf(pk + "_loc", nullptr));
    };
    // Switched on only after connect, which has to store the assignment first. Only this key
    // fails; writes to the pool would still work, so an empty pool at the end means that the
    // handler held the name back.
    if (c.storeFails) failKeys->insert(kSstRegisteredDict);
    ASSERT_TRUE(r.handleCall(request(c.member, c.arg.c_str()), reply));
    *onSet = nullptr;
    EXPECT_EQ(r.assignmentOf(pk + "_loc", nullptr), c.stillAssigned);
    EXPECT_EQ((*stored)[poolKey], c.pool);
    // A count of 1 proves that the hook ran, so its check was really made, and that the name was
    // put back just once.
    EXPECT_EQ(freed, c.stillAssigned ? 0 : 1);
  }
}

// Builds the signal a D-Bus daemon sends when a name changes hands. An empty old owner means that
// the name has appeared, an empty new owner that it has gone.
corvex::bus::Message owner_changed(const char* name, const char* oldOwner, const char* newOwner) {
  auto m = corvex::bus::Message::signal("/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameOwnerChanged");
  m.append(name, oldOwner, newOwner);
  return m;
}

TEST_F(Handlers, DevicesFollowTheirDriversBusName) {
  pool(R"(["dev1","dev2"])");
  EXPECT_TRUE(reg.handleNameOwnerChanged(owner_changed("iot.driver.modbus", "", ":1.42")));
  // The driver is known by its bus name: its devices carry its name without saying so.
  call("connect", R"({"productKey":")" + pk + R"(","deviceLocalId":"a"})");
  // Device b names another driver itself, so it must stay online when modbus goes away. It is also
  // the second to connect and so gets dev2, which the last signal relies on.
  call("connect", R"({"productKey":")" + pk + R"(","deviceLocalId":"b","driverName":"other"})");
  // The same two pointers are used after each signal, so the test also relies on the handler
  // changing these records and not replacing them.
  DevicePtr a = reg.findRecord(pk + "_a"), b = reg.findRecord(pk + "_b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->driverName, "modbus");
  EXPECT_TRUE(a->localOnline() && b->localOnline());

  // The new owner is empty, so modbus has left the bus. Only devices whose driverName is modbus
  // may go offline.
  reg.handleNameOwnerChanged(owner_changed("iot.driver.modbus", ":1.42", ""));
  EXPECT_FALSE(a->localOnline());
  EXPECT_TRUE(b->localOnline());

  // A device's own bus name going away takes only that device offline.
  reg.handleNameOwnerChanged(owner_changed(("iot.device.id" + pk + "_dev2").c_str(), ":1.50", ""));
  EXPECT_FALSE(b->localOnline());
}

// A false result leaves the message for others to answer, so claiming too much here would cut off
// other modules.
TEST_F(Handlers, MembersOfOtherModulesAreLeftAlone) {
  std::string reply;
  EXPECT_FALSE(reg.handleCall(request("getTags", nullptr), reply));
  // The member name is one that this module handles, but the interface is not; the interface has
  // to match as well.
  auto other = corvex::bus::Message::method_call("iot.dmp.voda", "/", "other.iface", "connect");
  EXPECT_FALSE(reg.handleCall(other, reply));
}

// The document is generated from the method table; it must stay the fixed one peers read.
TEST(Introspection, TheDocumentListsEveryMemberInItsFixedOrderAndForm) {
  // Compared byte for byte, so indentation, order and line ends all count. A method added to the
  // table or moved in it changes the document and needs the same change here. Five methods carry
  // the Deprecated annotation, getTags and getDriverList take no argument, and the argument of the
  // signal has no direction.
  const char* const expected =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n"
      "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
      "    <method name=\"Introspect\">\n"
      "      <arg name=\"data\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "  </interface>\n"
      "  <interface name=\"iot.dmp.voda\">\n"
      "    <method name=\"connect\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"disconnect\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"authorizeDevice\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"unauthorizeDevice\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"registerDevice\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "      <annotation name=\"org.freedesktop.DBus.Deprecated\" value=\"true\"/>\n"
      "    </method>\n"
      "    <method name=\"unregisterDevice\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "      <annotation name=\"org.freedesktop.DBus.Deprecated\" value=\"true\"/>\n"
      "    </method>\n"
      "    <method name=\"startupDevice\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "      <annotation name=\"org.freedesktop.DBus.Deprecated\" value=\"true\"/>\n"
      "    </method>\n"
      "    <method name=\"shutdownDevice\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "      <annotation name=\"org.freedesktop.DBus.Deprecated\" value=\"true\"/>\n"
      "    </method>\n"
      "    <method name=\"getDeviceProfile\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "      <annotation name=\"org.freedesktop.DBus.Deprecated\" value=\"true\"/>\n"
      "    </method>\n"
      "    <method name=\"getDeviceList\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"getLocalDeviceLastSeenTime\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"getLocalDeviceState\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"getDeviceState\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"allocateDeviceNameAndAuthorizeAsLocalId\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"getDeviceTags\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"setDeviceTags\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"appendDeviceTags\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"removeDeviceTags\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"registerDriver\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"unregisterDriver\">\n"
      "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"getTags\">\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <method name=\"getDriverList\">\n"
      "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "    <signal name=\"deviceStateChanged\">\n"
      "      <arg name=\"state\" type=\"s\"/>\n"
      "    </signal>\n"
      "  </interface>\n"
      "</node>\n";
  EXPECT_EQ(VodaRegisterRecipient::introspectionXml(), expected);
}

}  // namespace
}  // namespace voda
