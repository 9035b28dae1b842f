// regscope between the console and a driver played by the test: what it sends the driver for
// each command, how it shapes the replies, and how it answers bad messages, driver errors,
// an absent or slow driver.
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sys/socket.h>

#include "console_bench.h"

namespace regscope_test {
namespace {

using Call = ScriptedService::Call;

class ConsoleProtocol : public ConsoleBench {
 protected:
  void SetUp() override {
    ConsoleBench::SetUp();
    driver_ = std::make_unique<ScriptedService>(kDriverName, [](const Call& c) {
      if (c.member == "IsConnectionOpened") return driver_answer(0, "success", "false");
      return driver_answer(0, "success", "");
    });
    ASSERT_TRUE(driver_->ok());
  }
  void TearDown() override {
    driver_.reset();
    ConsoleBench::TearDown();
  }
  void Connect() {
    ASSERT_TRUE(StartRegscope());
    Reply r = Request("connect", ConnectParams(1502, 1));
    ASSERT_EQ(r.code, "0") << r.message;
    driver_->clear_calls();
  }
  std::unique_ptr<ScriptedService> driver_;
};

TEST_F(ConsoleProtocol, ConnectClosesAnOpenConnectionThenSetsUpAndOpens) {
  ASSERT_TRUE(StartRegscope());
  driver_->answer("IsConnectionOpened", driver_answer(0, "success", "true"));
  Reply r = Request("connect", ConnectParams(1502, 17));
  EXPECT_EQ(r.code, "0");
  EXPECT_EQ(r.message, "success");
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(driver_->members(), (std::vector<std::string>{"IsConnectionOpened", "CloseConnection",
                                                          "SetupConnection", "OpenConnection"}));
  const Call setup = driver_->calls()[2];
  ASSERT_EQ(setup.args.size(), 2u);
  EXPECT_NE(setup.args[0].find("\"serverId\":\"s1\""), std::string::npos);
  EXPECT_EQ(setup.args[1], "17");
}

TEST_F(ConsoleProtocol, BadConnectParametersAreRefusedBeforeTheDriverHearsOfThem) {
  ASSERT_TRUE(StartRegscope());
  const struct {
    std::string params;
    std::string message_part;
  } cases[] = {
      {ConnectParams(1502, 0), "Received invalid slave ID : 0"},
      {ConnectParams(1502, 248), "Received invalid slave ID : 248"},
      {"{\"connection\":\"not json\",\"device\":{\"deviceConfig\":\"{\\\"slaveId\\\":1}\"}}",
       "Invalid value"},
      {"{\"connection\":\"{}\",\"device\":{\"deviceConfig\":\"{\\\"slaveId\\\":\\\"1\\\"}\"}}",
       "slaveId"},
      {"{\"connection\":7}", "connection"},
      {"[1,2]", "object"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    Reply r = Request("connect", c.params);
    ASSERT_TRUE(r.received) << c.params;
    EXPECT_EQ(r.code, "100002") << c.params;
    EXPECT_NE(r.message.find(c.message_part), std::string::npos) << r.message;
  }
  EXPECT_TRUE(driver_->calls().empty());
}

TEST_F(ConsoleProtocol, ConnectStopsAtTheFirstDriverFailureWithItsCode) {
  ASSERT_TRUE(StartRegscope());
  driver_->answer("OpenConnection", driver_answer(100009, "refused", ""));
  Reply r = Request("connect", ConnectParams(1502, 1));
  EXPECT_EQ(r.code, "100009");
  EXPECT_EQ(r.message, "Debugger was failed to open connection: [100009] refused");

  driver_->answer("SetupConnection", "not json");
  r = Request("connect", ConnectParams(1502, 1));
  EXPECT_EQ(r.code, "100001");
  EXPECT_EQ(r.message,
            "Unable to setup connection info on gateway: [100001] Uninitialized reply message.");

  // Nothing was stored: a reply to a request without device names carries empty ones.
  r = Request("getState", "", "modbus-tcp", false);
  EXPECT_EQ(r.devicePk, "");
  EXPECT_EQ(r.deviceDn, "");
}

TEST_F(ConsoleProtocol, MethodsAndProtocolsThatAreNotHandledGetNoReply) {
  ASSERT_TRUE(StartRegscope());
  SendOnly("noSuchMethod", "", "modbus-tcp", "ignored-1");
  SendOnly("getState", "", "opcua", "ignored-2");
  SendOnly("getState", "", "mod", "ignored-3");
  InjectPayload("not json at all");
  InjectPayload("{\"data\":\"{\\\"method\\\":\\\"getState\\\"}\"}");
  // Commands run in order, so the next reply shows that none of the above was answered.
  Reply r = Request("getState", "", "MODBUS-rtu");
  EXPECT_EQ(r.requestId, "req-1");
  EXPECT_EQ(r.code, "0");
  EXPECT_EQ(r.at("/state"), "disconnected");
  EXPECT_EQ(r.doc["protocol"].GetString(), std::string("MODBUS-rtu"));
  EXPECT_EQ(r.doc["version"].GetString(), std::string("1.0"));
}

TEST_F(ConsoleProtocol, AConsoleRequestSentByAClientOtherThanTheBridgeIsIgnored) {
  Connect();
  // Another client addresses the bridge's signal to the proxy itself, bypassing its match rule.
  const std::string payload = R"({"data":"{\"requestId\":\"forged-1\",\"method\":\"disconnect\",)"
                              R"(\"protocol\":\"modbus\"}"})";
  corvex::bus::Message forged =
      corvex::bus::Message::signal("/iot/bridge/mqtt", "iot.bridge.mqtt", "subscribe_event");
  ASSERT_TRUE(forged.append(
      std::string("/sys/") + kGatewayPk + "/" + kGatewayDn + "/edge/driver/debug", payload));
  ASSERT_TRUE(dbus_message_set_destination(forged.get(), kProxyName));
  ASSERT_TRUE(conn().send(forged));

  // Commands run in order, and the test's own request to the bridge leaves after the forged
  // signal: the bridge's request is the next one answered.
  SendOnly("getState", "", "modbus-tcp", "from-bridge");
  Reply r = NextReply();
  EXPECT_EQ(r.requestId, "from-bridge");
  EXPECT_EQ(r.code, "0");
  EXPECT_EQ(driver_->members(), std::vector<std::string>{"IsConnectionOpened"});

  std::string logged;
  char buf[8192];
  for (struct pollfd p = {log_fd_, POLLIN, 0}; poll(&p, 1, 0) == 1;) {
    const ssize_t n = recv(log_fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    logged.append(buf, size_t(n));
  }
  EXPECT_NE(logged.find("Ignored subscribe_event from " + conn().unique_name() +
                        ": not the cloud bridge"),
            std::string::npos);
}

TEST_F(ConsoleProtocol, TextNestedAMillionLevelsDeepIsRefusedAndServingGoesOn) {
  ASSERT_TRUE(StartRegscope());
  const std::string deep(1000000, '[');
  // From the cloud, delivered as any cloud message: nested in the envelope, then in the request.
  InjectPayload(deep);
  InjectPayload("{\"data\":\"" + deep + "\"}");
  // Commands run in order, so this reply shows that neither was answered and the proxy serves.
  Reply r = Request("getState", "");
  EXPECT_EQ(r.requestId, "req-1");
  EXPECT_EQ(r.code, "0");
  // From the driver: an answer nested as deep leaves the preset record standing.
  driver_->answer("GetAllRows", deep);
  r = Request("getAllProperties", "");
  EXPECT_EQ(r.code, "100001");
  EXPECT_EQ(r.message, "Uninitialized reply message");
}

TEST_F(ConsoleProtocol, BusCallsToTheProxyAreRefusedSinceCommandsComeThroughTheBridge) {
  ASSERT_TRUE(StartRegscope());
  const struct {
    const char* path;
    const char* member;
    const char* error;
  } cases[] = {
      {"/", "getState", DBUS_ERROR_UNKNOWN_METHOD},
      {"/", "Introspect", DBUS_ERROR_UNKNOWN_METHOD},
      {"/iot/driver/modbus/debugger/proxy", "getState", DBUS_ERROR_UNKNOWN_OBJECT},
  };
  for (const auto& c : cases) {
    std::string error;
    corvex::bus::Message r =
        corvex::test::call(conn(), kProxyName, c.path, kProxyName, c.member, 5000, &error);
    EXPECT_FALSE(r) << c.path << " " << c.member;
    EXPECT_EQ(error, c.error) << c.path << " " << c.member;
  }
  EXPECT_TRUE(driver_->calls().empty());
}

TEST_F(ConsoleProtocol, CommandsCallTheirDriverMembersWithTheRightArguments) {
  Connect();
  const std::string row =
      R"({"registerType":"holdingRegister","address":"0x01","dataType":"int16","scaling":1,)"
      R"("identifier":"other"})";
  const struct {
    std::string method;
    std::string params;
    std::string member;
    std::vector<std::string> args;
  } cases[] = {
      {"readProperty", R"({"identifier":"t","value":""})", "Read", {"t"}},
      {"writeProperty", R"({"identifier":"t","value":"12.5"})", "Write", {"t", "12.5"}},
      {"getProperty", R"({"identifier":"t"})", "GetRow", {"t"}},
      {"removeProperty", R"({"identifier":"t"})", "GetRow", {"t"}},
      {"editProperty",
       R"({"identifier":"t","content":{"scaling":0.1}})",
       "EditRow",
       {"t", R"({"scaling":0.1})"}},
      {"getPropertyList", R"({"identifiers":["a","b"]})", "GetRowList", {R"(["a","b"])"}},
      {"getAllProperties", "", "GetAllRows", {}},
      {"saveTslConfig", "", "UploadTSL", {kDevicePk}},
      {"createModelConfig", "", "CreateModelConfig", {kDevicePk}},
      {"createPropertyList", "", "CreatePropertyList", {}},
      {"disconnect", "", "CloseConnection", {}},
  };
  for (const auto& c : cases) {
    driver_->clear_calls();
    Reply r = Request(c.method, c.params);
    EXPECT_EQ(r.code, "0") << c.method << ": " << r.message;
    auto calls = driver_->calls();
    ASSERT_EQ(calls.size(), 1u) << c.method;
    EXPECT_EQ(calls[0].member, c.member) << c.method;
    EXPECT_EQ(calls[0].args, c.args) << c.method;
  }

  // Rows travel in full, the request's identifier replacing the row's for a new property.
  driver_->clear_calls();
  Reply r = Request("newProperty", R"({"identifier":"mine","content":)" + row + "}");
  auto calls = driver_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].member, "AddRow");
  EXPECT_NE(calls[0].args[0].find("\"identifier\":\"mine\""), std::string::npos);
  EXPECT_NE(calls[0].args[0].find("\"registerType\":\"holdingRegister\""), std::string::npos);

  driver_->clear_calls();
  Request("updatePropertyList", R"([{"identifier":"x","content":)" + row + "}]");
  calls = driver_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].member, "OverwriteViewModel");
  rapidjson::Document rows;
  rows.Parse(calls[0].args[0].c_str());
  ASSERT_TRUE(rows.IsArray() && rows.Size() == 1);
  EXPECT_STREQ(rows[0]["identifier"].GetString(), "x");

  driver_->clear_calls();
  Request("writePropertyWithContent", R"({"identifier":"x","value":"3","content":)" + row + "}");
  calls = driver_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].member, "WritePropertyWithContent");
  ASSERT_EQ(calls[0].args.size(), 2u);
  EXPECT_EQ(calls[0].args[1], "3");
}

TEST_F(ConsoleProtocol, RepliesAreShapedFromTheDriversParams) {
  Connect();
  const std::string row =
      R"({"currentValue":0.0,"registerType":"inputRegister","address":"0x03","dataType":"uint16",)"
      R"("name":"","unit":"","swapRegister":false,"swapByte":false,"scaling":1.0,)"
      R"("identifier":"r3","writeFunctionCode":0})";
  driver_->answer("GetRow", driver_answer(0, "success", row));
  Reply r = Request("getProperty", R"({"identifier":"asked"})");
  EXPECT_EQ(r.data, R"({"identifier":"asked","content":)" + row + "}");

  // Three identifiers asked, two rows found: two entries.
  driver_->answer("GetRowList", driver_answer(0, "success", "[" + row + "," + row + "]"));
  r = Request("getPropertyList", R"({"identifiers":["a","b","c"]})");
  ASSERT_EQ(r.code, "0") << r.message;
  EXPECT_EQ(r.data, R"([{"identifier":"r3","content":)" + row +
                        R"(},{"identifier":"r3","content":)" + row + "}]");
  // More rows than asked are cut to the number asked.
  r = Request("getPropertyList", R"({"identifiers":["a"]})");
  EXPECT_EQ(r.data, R"([{"identifier":"r3","content":)" + row + "}]");

  // An edit the driver answers without params names the edited identifier.
  r = Request("editProperty", R"({"identifier":"e1","content":{"name":"N"}})");
  EXPECT_EQ(r.data, R"({"identifier":"e1"})");

  // A driver error passes through with its code, message and params.
  driver_->answer("Read", driver_answer(100009, "Modbus read failed", R"({"why":"timeout"})"));
  r = Request("readProperty", R"({"identifier":"t"})");
  EXPECT_EQ(r.code, "100009");
  EXPECT_EQ(r.message, "Modbus read failed");
  EXPECT_EQ(r.data, R"({"why":"timeout"})");

  // An answer that is not an error record leaves the preset code and message.
  driver_->answer("GetAllRows", "[]");
  r = Request("getAllProperties", "");
  EXPECT_EQ(r.code, "100001");
  EXPECT_EQ(r.message, "Uninitialized reply message");
}

TEST_F(ConsoleProtocol, ParametersThatDoNotParseAreAnsweredWith100002) {
  Connect();
  const struct {
    const char* method;
    const char* params;
  } cases[] = {
      {"readProperty", "{\"identifier\":5}"},
      {"writeProperty", "[]"},
      {"newProperty", "{\"identifier\":\"a\",\"content\":{\"scaling\":\"big\"}}"},
      {"editProperty", "{\"identifier\":\"a\",\"content\":[1]}"},
      {"getPropertyList", "{\"identifiers\":\"a\"}"},
      {"getPropertyList", "{\"identifiers\":[1]}"},
      {"updatePropertyList", "{\"identifier\":\"a\"}"},
      {"readPropertyWithContent", "{\"content\":{\"swapByte\":\"yes\"}}"},
      {"getProperty", ""},
  };
  for (const auto& c : cases) {
    Reply r = Request(c.method, c.params);
    EXPECT_EQ(r.code, "100002") << c.method << " " << c.params;
    EXPECT_NE(r.message, "<absent>");
  }
  EXPECT_TRUE(driver_->calls().empty());
}

TEST_F(ConsoleProtocol, TheStoredDeviceNamesRepliesWithoutDeviceUntilDisconnect) {
  Connect();
  Reply r = Request("getAllProperties", "", "modbus-tcp", false);
  EXPECT_EQ(r.devicePk, kDevicePk);
  EXPECT_EQ(r.deviceDn, kDeviceDn);

  driver_->answer("IsConnectionOpened", driver_answer(0, "success", "true"));
  driver_->answer("GetConnectionInfo", driver_answer(0, "success", R"({"ip":"127.0.0.1"})"));
  r = Request("getState", "");
  EXPECT_EQ(r.at("/state"), "connected");
  EXPECT_EQ(r.at("/connection"), R"({"ip":"127.0.0.1"})");
  EXPECT_EQ(r.at("/device/productKey"), kDevicePk);
  EXPECT_EQ(r.at("/device/deviceConfig"), R"({"slaveId":1,"serverId":"s1"})");

  ASSERT_EQ(Request("disconnect", "").code, "0");
  r = Request("getAllProperties", "", "modbus-tcp", false);
  EXPECT_EQ(r.devicePk, "");
  // Before any connect the product key the driver gets is empty.
  driver_->clear_calls();
  Request("saveTslConfig", "");
  ASSERT_EQ(driver_->calls().size(), 1u);
  EXPECT_EQ(driver_->calls()[0].args, std::vector<std::string>{""});
}

TEST_F(ConsoleProtocol, KeepAliveIsSentWithoutWaitingForAnAnswer) {
  Connect();
  driver_->silence("KeepAlive");
  Reply r = Request("keepAlive", "");
  EXPECT_EQ(r.code, "0");
  EXPECT_EQ(r.message, "success");
}

TEST_F(ConsoleProtocol, ASlowDriverIsAnsweredWhenTheCallTimesOut) {
  ASSERT_TRUE(StartRegscope({"--driver-timeout-ms", "300"}));
  driver_->silence("GetAllRows");
  Reply r = Request("getAllProperties", "");
  EXPECT_EQ(r.code, "100009");
  EXPECT_NE(r.message.find("NoReply"), std::string::npos) << r.message;
  driver_->silence("IsConnectionOpened");
  r = Request("getState", "");
  EXPECT_EQ(r.code, "100009");
  EXPECT_EQ(r.message.rfind("Unable to check if connection opened: ", 0), 0u) << r.message;
  // A connection check that hangs is a bus failure of connect as well.
  r = Request("connect", ConnectParams(1502, 1));
  EXPECT_EQ(r.code, "100009");
  EXPECT_EQ(r.message.rfind("Failed to check connection status on o: ", 0), 0u) << r.message;
  // The service goes on with the next command.
  driver_->answer("IsConnectionOpened", driver_answer(0, "success", "false"));
  EXPECT_EQ(Request("getState", "").code, "0");
}

// A bench without a driver on the bus.
class ConsoleWithoutDriver : public ConsoleBench {};

TEST_F(ConsoleWithoutDriver, AnAbsentDriverIsABusFailure) {
  ASSERT_TRUE(StartRegscope());
  Reply r = Request("getAllProperties", "");
  EXPECT_EQ(r.code, "100009");
  EXPECT_NE(r.message.find("ServiceUnknown"), std::string::npos) << r.message;
  r = Request("connect", ConnectParams(1502, 1));
  EXPECT_EQ(r.code, "100009");
}

TEST_F(ConsoleProtocol, FeedsTheWatchdogAtStartAndAfterAQuietPeriod) {
  corvex::test::SignalWaiter watchdog;
  corvex::bus::Error err;
  ASSERT_EQ(
      watchdog.connection().request_name("iot.gateway.watchdog", DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  ASSERT_TRUE(StartRegscope({"--watchdog-period-ms", "200"}));
  for (int i = 0; i < 2; ++i) {
    corvex::bus::Message feed = watchdog.wait_signal("iot.gateway.watchdog", "feedDog");
    ASSERT_TRUE(feed) << "feed " << i;
    corvex::bus::Reader r(feed);
    std::string service, thread;
    int32_t countdown = 0;
    ASSERT_TRUE(r.next_string(service) && r.next_string(thread) && r.next_int32(countdown));
    EXPECT_EQ(service, kProxyName);
    EXPECT_EQ(thread, "main_loop");
    EXPECT_EQ(countdown, 300);
    EXPECT_EQ(feed.path(), "/");
  }
}

TEST_F(ConsoleProtocol, LogLinesGoToTheCollectorAsJsonRecords) {
  ASSERT_TRUE(StartRegscope());
  bool found = false;
  char buf[8192];
  for (int i = 0; i < 50 && !found; ++i) {
    struct pollfd p = {log_fd_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    const ssize_t n = recv(log_fd_, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    rapidjson::Document d;
    d.Parse(buf, size_t(n));
    ASSERT_TRUE(d.IsObject());
    if (std::string(d["content"].GetString()) != "Entering main loop.") continue;
    found = true;
    EXPECT_EQ(d["content_size"].GetInt(), 19);
    EXPECT_STREQ(d["severity"].GetString(), "INFO");
    EXPECT_STREQ(d["module_name"].GetString(), "DebuggerProxy");
    EXPECT_STREQ(d["sub_module_name"].GetString(), "");
    EXPECT_STREQ(d["msg_type"].GetString(), "log_msg");
    EXPECT_STREQ(d["version"].GetString(), "1.0");
    EXPECT_STREQ(d["request_id"].GetString(), "");
    EXPECT_STREQ(d["file"].GetString(), "debugger_service.cpp");
    EXPECT_STREQ(d["function"].GetString(), "Run");
    EXPECT_TRUE(d["pid"].IsInt() && d["line"].IsInt());
    EXPECT_EQ(std::string(d["date"].GetString()).size(), 10u);
    EXPECT_EQ(std::string(d["time"].GetString()).size(), 15u);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace regscope_test
