// A console session end to end: regscope, the Modbus debugging driver (libmodbus) and a real
// Modbus TCP slave, with the cloud bridge playing the console.
#include <gtest/gtest.h>

#include "console_bench.h"
#include "modbus_slave.h"

namespace regscope_test {
namespace {

class ModbusSession : public ConsoleBench {
 protected:
  void SetUp() override {
    ConsoleBench::SetUp();
    std::string error;
    ASSERT_GT(slave_.Start("127.0.0.1", 0, error), 0) << error;
    ASSERT_GT(bus().start("modbus-debugger", kDriverName), 0);
    ASSERT_TRUE(StartRegscope());
    Reply r = Request("connect", ConnectParams(slave_.port(), 1));
    ASSERT_EQ(r.code, "0") << r.message;
  }

  // Adds a property from a row; returns the reply's code.
  std::string Add(const std::string& id, const std::string& row) {
    Reply r = Request("newProperty", R"({"identifier":")" + id + R"(","content":)" + row + "}");
    EXPECT_EQ(r.code, "0") << id << ": " << r.message;
    return r.code;
  }
  std::string Read(const std::string& id) {
    Reply r = Request("readProperty", R"({"identifier":")" + id + R"(","value":""})");
    return r.code == "0" ? r.at("/value") : "error " + r.code + ": " + r.message;
  }
  Reply Write(const std::string& id, const std::string& value) {
    return Request("writeProperty", R"({"identifier":")" + id + R"(","value":")" + value + "\"}");
  }

  corvex::modbus_slave::ModbusSlave slave_;
};

TEST_F(ModbusSession, ReadsAndWritesEveryRegisterKind) {
  const struct {
    const char* id;
    const char* row;
    const char* initial;
    const char* written;  // nullptr: read-only
  } props[] = {
      {"coil", R"({"registerType":"coilStatus","address":"0x02","dataType":"bool"})", "1", "0"},
      {"input", R"({"registerType":"inputStatus","address":"0x01","dataType":"bool"})", "1",
       nullptr},
      {"level",
       R"({"registerType":"holdingRegister","address":"0x00","dataType":"uint16","scaling":1,"writeFunctionCode":6})",
       "258", "65535"},
      {"count",
       R"({"registerType":"holdingRegister","address":"0x01","dataType":"int32","scaling":1,"writeFunctionCode":16})",
       "305419896", "-7"},
      {"flow",
       R"({"registerType":"holdingRegister","address":"0x04","dataType":"float","scaling":1,"writeFunctionCode":16})",
       "1.5", "-2.25"},
      {"total",
       R"({"registerType":"holdingRegister","address":"0x08","dataType":"double","scaling":2})",
       "3", "10"},
      {"temp",
       R"({"registerType":"holdingRegister","address":"0x0c","dataType":"int16","scaling":0.1})",
       "-0.2", "-12.3"},
      {"raw",
       R"({"registerType":"inputRegister","address":"0x00","dataType":"uint16","scaling":1})",
       "255", nullptr},
      {"big",
       R"({"registerType":"inputRegister","address":"0x02","dataType":"uint32","scaling":1,"swapRegister":true})",
       "1", nullptr},
  };
  for (const auto& p : props) Add(p.id, p.row);
  for (const auto& p : props) EXPECT_EQ(Read(p.id), p.initial) << p.id;
  for (const auto& p : props) {
    Reply r = Write(p.id, p.written ? p.written : "1");
    if (!p.written) {
      EXPECT_EQ(r.code, "100002") << p.id;
      continue;
    }
    EXPECT_EQ(r.code, "0") << p.id << ": " << r.message;
    EXPECT_EQ(Read(p.id), p.written) << p.id;
  }
  // A value the type cannot hold is refused by the property model, and nothing is written.
  Reply r = Write("level", "65536");
  EXPECT_EQ(r.code, "100002");
  EXPECT_EQ(r.message, "无法用数据类型 uint16 保存 65536");
  EXPECT_EQ(Read("level"), "65535");
}

TEST_F(ModbusSession, EditsThePropertyTable) {
  Add("level",
      R"({"registerType":"holdingRegister","address":"0x00","dataType":"uint16","scaling":1,"name":"Level","unit":"cm"})");
  Add("count",
      R"({"registerType":"holdingRegister","address":"0x01","dataType":"int32","scaling":1})");

  // A duplicate and an invalid configuration are refused; the table is unchanged.
  Reply r =
      Request("newProperty",
              R"({"identifier":"level","content":{"registerType":"coilStatus","address":"0x01"}})");
  EXPECT_EQ(r.code, "100002");
  r = Request(
      "newProperty",
      R"({"identifier":"bad","content":{"registerType":"holdingRegister","address":"0x01","dataType":"int32","writeFunctionCode":6}})");
  EXPECT_EQ(r.code, "100002");
  EXPECT_EQ(r.message.rfind("配置不正确:\n属性", 0), 0u) << r.message;

  r = Request("editProperty", R"({"identifier":"level","content":{"scaling":0.01,"unit":"m"}})");
  ASSERT_EQ(r.code, "0") << r.message;
  EXPECT_EQ(r.at("/content/unit"), "m");
  EXPECT_EQ(Read("level"), "2.58");
  r = Request("editProperty", R"({"identifier":"level","content":{"address":"0xZZ"}})");
  EXPECT_EQ(r.code, "100002");
  EXPECT_EQ(Read("level"), "2.58");

  r = Request("getProperty", R"({"identifier":"level"})");
  EXPECT_EQ(r.at("/identifier"), "level");
  EXPECT_EQ(r.at("/content/name"), "Level");
  EXPECT_EQ(r.at("/content/scaling"), "0.01");

  r = Request("getPropertyList", R"({"identifiers":["count","nothing","level"]})");
  EXPECT_EQ(r.at("/0/identifier"), "count");
  EXPECT_EQ(r.at("/1/identifier"), "level");
  EXPECT_EQ(r.at("/2"), "<absent>");

  r = Request(
      "updatePropertyList",
      R"([{"identifier":"only","content":{"registerType":"inputRegister","address":"0x01","dataType":"int16","scaling":1}}])");
  ASSERT_EQ(r.code, "0") << r.message;
  r = Request("getAllProperties", "");
  EXPECT_EQ(r.at("/0/identifier"), "only");
  EXPECT_EQ(r.at("/1"), "<absent>");
  EXPECT_EQ(Read("only"), "-1");
  EXPECT_EQ(Read("level").rfind("error 100001", 0), 0u);

  // Reading a row the console only describes leaves the table alone.
  r = Request(
      "readPropertyWithContent",
      R"({"identifier":"x","content":{"registerType":"holdingRegister","address":"0x00","dataType":"int16","scaling":10}})");
  EXPECT_EQ(r.at("/value"), "2580");
}

TEST_F(ModbusSession, SavesAndReadsBackTheProductTables) {
  Add("level",
      R"({"registerType":"holdingRegister","address":"0x00","dataType":"uint16","scaling":1,"name":"Level"})");
  EXPECT_EQ(Request("saveTslConfig", "").code, "0");
  Reply r = Request("createModelConfig", "");
  EXPECT_EQ(r.code, "0");
  EXPECT_EQ(r.at("/properties"), "1");
  r = Request("createPropertyList", "");
  EXPECT_EQ(r.at("/0/identifier"), "level");
  EXPECT_EQ(r.at("/0/dataType/specs/max"), "65535");

  // The saved tables come back after the table was replaced.
  ASSERT_EQ(Request("updatePropertyList", "[]").code, "0");
  auto download = [this](const std::string& pk) {
    corvex::bus::Message m =
        corvex::test::call(conn(), kDriverName, "/", kDriverName, "DownloadTsl", 5000, nullptr, pk);
    return corvex::test::first_string(m);
  };
  EXPECT_NE(download(kDevicePk).find(R"("name":"Level")"), std::string::npos);
  EXPECT_EQ(Read("level"), "258");
  // A product key names a file: anything but 11 letters or digits is refused.
  for (const char* bad : {"../../etc/x", "a1Modbus00/", "", "a1Modbus0012"})
    EXPECT_NE(download(bad).find("\"code\":100001"), std::string::npos) << bad;
}

TEST_F(ModbusSession, ASlaveGoneInTheMiddleOfASessionIsReportedAndTheConnectionCloses) {
  Add("level",
      R"({"registerType":"holdingRegister","address":"0x00","dataType":"uint16","scaling":1})");
  EXPECT_EQ(Read("level"), "258");
  Reply r = Request("getState", "");
  EXPECT_EQ(r.at("/state"), "connected");

  slave_.Stop();
  r = Request("readProperty", R"({"identifier":"level"})");
  EXPECT_EQ(r.code, "100009");
  EXPECT_NE(r.message.find("Modbus read failed"), std::string::npos) << r.message;
  r = Request("getState", "");
  EXPECT_EQ(r.at("/state"), "disconnected");
  r = Request("readProperty", R"({"identifier":"level"})");
  EXPECT_EQ(r.message, "Connection is not opened.");
  // Connecting again to the gone slave fails with the driver's code.
  r = Request("connect", ConnectParams(slave_.port(), 1));
  EXPECT_EQ(r.code, "100009");
  EXPECT_EQ(r.message.rfind("Debugger was failed to open connection: [100009]", 0), 0u);

  // A new slave brings the session back; the table is still there.
  std::string error;
  corvex::modbus_slave::ModbusSlave again;
  ASSERT_GT(again.Start("127.0.0.1", 0, error), 0) << error;
  ASSERT_EQ(Request("connect", ConnectParams(again.port(), 1)).code, "0");
  EXPECT_EQ(Read("level"), "258");
  EXPECT_EQ(Request("disconnect", "").code, "0");
  EXPECT_EQ(Request("getState", "").at("/state"), "disconnected");
}

}  // namespace
}  // namespace regscope_test
