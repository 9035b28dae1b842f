// The console's request and reply records, the command line, the request signature and the
// log record's cut.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "common/cloud_api.h"
#include "common/log.h"
#include "main/console.h"
#include "main/debugger_service.h"

namespace regscope::service {
namespace {

TEST(ParseConsoleRequest, ReadsWhatParsesAndSaysWhatDidNot) {
  const struct {
    std::string payload;
    std::string method;
    std::string protocol;
    std::string params;
    bool outer_ok;
    bool inner_ok;
  } cases[] = {
      {R"({"data":"{\"requestId\":\"r\",\"method\":\"getState\",\"protocol\":\"modbus\",\"params\":{\"a\":[1]}}"})",
       "getState", "modbus", R"({"a":[1]})", true, true},
      {R"({"data":"{\"method\":\"connect\",\"protocol\":7}"})", "connect", "", "", true, false},
      {R"({"data":"{\"method\":\"m\",\"device\":[]}"})", "m", "", "", true, false},
      {R"({"data":"not json"})", "", "", "", true, false},
      {R"({"data":{"method":"m"}})", "", "", "", false, false},
      {R"(["data"])", "", "", "", false, false},
      {"", "", "", "", false, false},
  };
  for (const auto& c : cases) {
    std::string outer, inner;
    ConsoleRequest r = ParseConsoleRequest(c.payload, outer, inner);
    EXPECT_EQ(r.method, c.method) << c.payload;
    EXPECT_EQ(r.protocol, c.protocol) << c.payload;
    EXPECT_EQ(r.params, c.params) << c.payload;
    EXPECT_EQ(outer.empty(), c.outer_ok) << c.payload << ": " << outer;
    EXPECT_EQ(inner.empty(), c.inner_ok) << c.payload << ": " << inner;
  }
}

TEST(ParseConsoleRequest, TextNestedTooDeepIsRefusedAndTheRestStillRead) {
  const std::string deep(1000000, '[');
  std::string outer, inner;
  ParseConsoleRequest(deep, outer, inner);
  EXPECT_NE(outer.find("nested deeper than"), std::string::npos) << outer;

  ConsoleRequest r = ParseConsoleRequest(R"({"data":")" + deep + R"("})", outer, inner);
  EXPECT_EQ(outer, "");
  EXPECT_NE(inner.find("nested deeper than"), std::string::npos) << inner;
  EXPECT_EQ(r.method, "");

  // Parameters as deep as the limit allows are read whole.
  const std::string params = std::string(63, '[') + std::string(63, ']');
  r = ParseConsoleRequest(R"({"data":"{\"method\":\"m\",\"params\":)" + params + R"(}"})", outer,
                          inner);
  EXPECT_EQ(inner, "");
  EXPECT_EQ(r.params, params);

  common::Error e(7, "kept");
  EXPECT_FALSE(e.FromJson(R"({"code":1,"params":)" + deep + "}"));
  EXPECT_EQ(e.code, 7);
}

TEST(IsModbusProtocol, AnyLetterCaseOfTheModbusPrefix) {
  for (const char* yes : {"modbus", "MODBUS", "ModBus-TCP", "modbus-rtu"})
    EXPECT_TRUE(IsModbusProtocol(yes)) << yes;
  for (const char* no : {"", "modbu", " modbus", "opcua", "xmodbus"})
    EXPECT_FALSE(IsModbusProtocol(no)) << no;
}

TEST(BuildReplyPayload, EnvelopeWithTheInnerReplyAsText) {
  ConsoleRequest req;
  req.requestId = "r1";
  req.method = "readProperty";
  req.protocol = "modbus";
  ConsoleReply ok;
  ok.message = "success";
  ok.data = R"({"value":"1"})";
  EXPECT_EQ(BuildReplyPayload(req, "pk", "dn", ok),
            R"({"data":"{\"requestId\":\"r1\",\"method\":\"readProperty\",\"protocol\":\"modbus\",)"
            R"(\"version\":\"1.0\",\"code\":\"0\",\"errorMessage\":\"success\",\"data\":{\"value\":\"1\"}}",)"
            R"("device":{"productKey":"pk","deviceName":"dn"}})");
  ConsoleReply bare;
  bare.code = 100002;
  const std::string p = BuildReplyPayload(req, "", "", bare);
  EXPECT_NE(p.find(R"(\"code\":\"100002\")"), std::string::npos);
  EXPECT_EQ(p.find("errorMessage"), std::string::npos);
  EXPECT_EQ(p.find(R"(\"data\")"), std::string::npos);
}

TEST(ParseCommandLine, TakesTheSettingsAndRefusesPlainHttp) {
  Settings s;
  std::string error;
  std::vector<std::string> args = {"regscope", "-v", "--log-port", "4000", "--endpoint-cn-daily",
                                   "https://127.0.0.1:8443", "--driver-timeout-ms", "250"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  ASSERT_TRUE(ParseCommandLine(int(argv.size()), argv.data(), s, error)) << error;
  EXPECT_TRUE(s.verbose);
  EXPECT_EQ(s.log_port, 4000);
  EXPECT_EQ(s.driver_timeout_ms, 250);
  EXPECT_EQ(s.cloud.endpoints.at("cn-daily"), "https://127.0.0.1:8443");

  for (std::vector<std::string> bad : {std::vector<std::string>{"x", "--endpoint-cn-daily", "http://127.0.0.1"},
                                       {"x", "--log-port", "0"},
                                       {"x", "--log-port"},
                                       {"x", "--what"}}) {
    std::vector<char*> v;
    for (auto& a : bad) v.push_back(&a[0]);
    Settings t;
    EXPECT_FALSE(ParseCommandLine(int(v.size()), v.data(), t, error)) << bad[1];
  }
}

TEST(CloudApi, SignatureAndRegions) {
  EXPECT_EQ(common::PercentEncode("a-Z_0.~ *+/&=é"), "a-Z_0.~%20%2A%2B%2F%26%3D%C3%A9");
  // Reference value computed independently (HMAC-SHA1 keyed "secret&").
  EXPECT_EQ(common::SignParameters({{"Action", "ListProductCustomAbility"},
                                    {"ProductKey", "a1Modbus001"},
                                    {"RegionId", "cn-daily"},
                                    {"Timestamp", "2026-01-02T03:04:05Z"},
                                    {"SignatureNonce", "n 1*~"}},
                                   "secret"),
            "IAle4SO3ZjU/Mt6eCikpcZmfqSo=");

  common::CloudApiSettings settings;
  settings.endpoints["cn-daily"] = "https://127.0.0.1:1";
  settings.endpoints["cn-shanghai"] = "http://127.0.0.1:2";
  common::NimbraHandler h;
  common::Error e = common::NewNimbraHandlerWithStsToken("cn-beijing", {}, settings, h);
  EXPECT_EQ(e.code, 100002);
  EXPECT_EQ(e.message, "Region cn-beijing is not supported in this tool.");
  EXPECT_FALSE(common::NewNimbraHandlerWithStsToken("cn-daily", {}, settings, h).failed());
  EXPECT_EQ(common::NewNimbraHandlerWithStsToken("cn-shanghai", {}, settings, h).code, 100002);
}

TEST(LogRecord, ContentIsCutAtACharacterBoundary) {
  EXPECT_EQ(common::CutAtCharacter("abc", 5), "abc");
  EXPECT_EQ(common::CutAtCharacter("ab\xC3\xA9", 3), "ab");  // é is two bytes
  EXPECT_EQ(common::CutAtCharacter("\xE4\xB8\xAD\xE6\x96\x87", 5), "\xE4\xB8\xAD");
  const std::string big(4000, 'x');
  rapidjson::Document d;
  d.Parse(common::LogRecord(common::Severity::kMilestone, "/a/b/file.cpp", "Fn", 7, big).c_str());
  ASSERT_TRUE(d.IsObject());
  EXPECT_EQ(std::string(d["content"].GetString()).size(), 3584u);
  EXPECT_EQ(d["content_size"].GetInt(), 3584);
  EXPECT_STREQ(d["severity"].GetString(), "MILESTONE");
  EXPECT_STREQ(d["file"].GetString(), "file.cpp");
}

}  // namespace
}  // namespace regscope::service
