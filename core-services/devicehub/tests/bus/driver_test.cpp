// The driver table: drivers registering, registering again, unregistering, refused requests,
// a failing data manager, and the table across a restart.
#include <gtest/gtest.h>

#include "hub_fixture.h"

namespace devicehub_test {
namespace {

// Runs the hub's driver calls over the bus and compares whole replies, put through canon, with
// expected JSON. Each test starts a hub, changes the table through registerDriver and
// unregisterDriver, then reads it back with getDriverList. The reg and list helpers wrap the
// well-formed calls, while refused or failing requests are sent directly so that their raw reply
// can be examined. Where the list shows too little, the stored table is read as well.
class HubDriverTest : public HubTest {
 protected:
  std::string reg(const std::string& id, const std::string& startup, const char* type = nullptr) {
    std::string arg = "{\"params\":{\"driverLocalId\":" + quoted(id) +
                      ",\"driverStartupTime\":" + quoted(startup);
    // The type is pasted in as raw JSON, so "5" sends the number 5. With nullptr the member is
    // left out altogether, which is how the default type gets tested.
    if (type) arg += std::string(",\"driverType\":") + type;
    return canon(tester().hub("registerDriver", arg + "}}").text);
  }
  std::string list() { return canon(tester().hub_no_arg("getDriverList").text); }
};

// Register and unregister answer "succeeded" but the list answers "success", so this constant
// cannot stand in for a list reply.
const char kSucceeded[] = R"({"code":0,"message":"succeeded","params":{}})";

TEST_F(HubDriverTest, RegisteringKeepsFirstStartTakesLastAndDefaultsTheType) {
  ASSERT_TRUE(start_hub());
  EXPECT_EQ(list(), R"({"code":0,"message":"success","params":[]})");

  EXPECT_EQ(reg("modbus", "1000", "5"), kSucceeded);
  // This is 2^64 - 1, the largest start time an unsigned 64-bit value can hold. One more is
  // refused in the next test.
  EXPECT_EQ(reg("opcua", "18446744073709551615"), kSucceeded);
  EXPECT_EQ(list(), R"({"code":0,"message":"success","params":[["modbus",5,"1000"],)"
                    R"(["opcua",2,"18446744073709551615"]]})");

  // Again without a type: the type falls back to 2, the last start moves, the first stays.
  EXPECT_EQ(reg("modbus", "2000"), kSucceeded);
  // A row holds id, type and last start only. The first start is not listed, so it has to be
  // checked in the stored table.
  EXPECT_EQ(list(), R"({"code":0,"message":"success","params":[["modbus",2,"2000"],)"
                    R"(["opcua",2,"18446744073709551615"]]})");
  // In the store both times are JSON numbers, whereas requests and list rows carry them as
  // strings.
  Json stored(sst_get("__VODA_DRV_MGMT_DRV_INFO_MAP"));
  EXPECT_EQ(stored.raw("modbus"),
            R"({"LocalId":"modbus","Type":2,"FirstRegisterEpoch":1000,"LastRegisterEpoch":2000})");

  EXPECT_EQ(canon(tester().hub("unregisterDriver", R"({"params":{"driverLocalId":"opcua"}})").text),
            kSucceeded);
  // An unknown driver is only a warning.
  EXPECT_EQ(canon(tester().hub("unregisterDriver", R"({"params":{"driverLocalId":"ghost"}})").text),
            kSucceeded);
  EXPECT_EQ(list(), R"({"code":0,"message":"success","params":[["modbus",2,"2000"]]})");

  // The stored table is what a restart lists, first and last times included.
  EXPECT_EQ(reg("bacnet", "300", "7"), kSucceeded);
  ASSERT_EQ(stop_hub(), 0);
  ASSERT_TRUE(start_hub());
  // The rows are expected in id order: bacnet comes first although it was registered last.
  EXPECT_EQ(list(),
            R"({"code":0,"message":"success","params":[["bacnet",7,"300"],["modbus",2,"2000"]]})");
  Json after(sst_get("__VODA_DRV_MGMT_DRV_INFO_MAP"));
  // 1000 dates from the very first registration, so it has outlived both the second one at 2000
  // and the restart.
  EXPECT_EQ(after.raw("modbus.FirstRegisterEpoch"), "1000");
}

TEST_F(HubDriverTest, RefusedRequestsChangeNothing) {
  ASSERT_TRUE(start_hub());
  const std::string both =
      "Key 'params' should contain keys:'driverLocalId' and 'driverStartupTime'";
  // One message covers two kinds of fault: a value of the wrong JSON type, such as 12 without
  // quotes, and a string that is not an unsigned 64-bit number, such as "-1", "12x" or 2^64.
  const std::string types = "Type of value of 'driverLocalId' and 'driverStartupTime' is illegal";
  const struct {
    const char* member;
    const char* arg;  // nullptr: no argument
    std::string message;
  } cases[] = {
      {"registerDriver", nullptr, "Unable to parse request"},
      {"registerDriver", "{\"params\":", "Request is not a valid json string"},
      {"registerDriver", "[1]", "Request should contain key 'params'"},
      {"registerDriver", "{}", "Request should contain key 'params'"},
      {"registerDriver", R"({"params":[]})", both},
      {"registerDriver", R"({"params":{"driverLocalId":"a"}})", both},
      {"registerDriver", R"({"params":{"driverLocalId":"a","driverStartupTime":12}})", types},
      {"registerDriver", R"({"params":{"driverLocalId":1,"driverStartupTime":"12"}})", types},
      {"registerDriver", R"({"params":{"driverLocalId":"a","driverStartupTime":"-1"}})", types},
      {"registerDriver", R"({"params":{"driverLocalId":"a","driverStartupTime":"12x"}})", types},
      {"registerDriver",
       R"({"params":{"driverLocalId":"a","driverStartupTime":"18446744073709551616"}})", types},
      {"registerDriver",
       R"({"params":{"driverLocalId":"a","driverStartupTime":"1","driverType":"2"}})",
       "Type of value of 'driverType' should be int"},
      {"registerDriver",
       R"({"params":{"driverLocalId":"a","driverStartupTime":"1","driverType":1.5}})",
       "Type of value of 'driverType' should be int"},
      {"unregisterDriver", nullptr, "Unable to parse request"},
      {"unregisterDriver", "x", "Request is not a valid json string"},
      {"unregisterDriver", R"({"params":{}})", "Key 'params' should contain keys:'driverLocalId'"},
      {"unregisterDriver", R"({"params":{"driverLocalId":null}})",
       "Type of value of 'driverLocalId' should be string."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + (c.arg ? c.arg : "<none>"));
    // Sending no argument is a different call from sending an empty text, so a null arg needs its
    // own helper.
    Reply r = c.arg ? tester().hub(c.member, c.arg) : tester().hub_no_arg(c.member);
    // A refusal is a normal reply carrying code 100001, not a bus error, so the call must have
    // returned before its text means anything.
    ASSERT_TRUE(r.returned) << r.error_name;
    EXPECT_EQ(canon(r.text),
              canon(R"({"code":100001,"message":)" + quoted(c.message) + R"(,"params":{}})"));
  }
  // A 1 MiB argument is only text; the service goes on answering.
  EXPECT_EQ(tester().hub("registerDriver", std::string(1 << 20, '{')).json().integer("code"),
            100001);
  // Several refused requests had a valid id and start time and failed only on the type. An empty
  // list shows that they left no partial row.
  EXPECT_EQ(list(), R"({"code":0,"message":"success","params":[]})");
}

TEST_F(HubDriverTest, AFailedStoreWriteIsReportedAndNotKept) {
  ASSERT_TRUE(start_hub());
  // Registered while the datastore is still up, so that the failed unregister below has a row to
  // leave in place.
  ASSERT_EQ(reg("modbus", "1000", "5"), kSucceeded);
  // The datastore goes away only after the hub has started, so the running hub meets the failure
  // on its next write.
  bus().stop(platform_["datastore"]);
  platform_.erase("datastore");

  Reply r = tester().hub("registerDriver",
                         R"({"params":{"driverLocalId":"opcua","driverStartupTime":"5"}})");
  EXPECT_EQ(r.json().integer("code"), 100605);
  r = tester().hub("unregisterDriver", R"({"params":{"driverLocalId":"modbus"}})");
  EXPECT_EQ(r.json().integer("code"), 100605);
  // Neither change took effect: opcua was not added and modbus was not removed. The list still
  // answers with the datastore gone.
  EXPECT_EQ(list(), R"({"code":0,"message":"success","params":[["modbus",5,"1000"]]})");
}

}  // namespace
}  // namespace devicehub_test
