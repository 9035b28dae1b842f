// Console rows: building properties from rows, binding, and reading rows from JSON.
#include "viewmodel/row_view.h"

#include <gtest/gtest.h>

namespace regscope::viewmodel {
namespace {

// Parses a row from JSON text. Members left out keep the defaults of ModbusRowView, so a test
// names only what it needs.
ModbusRowView Row(const std::string& json) {
  rapidjson::Document d;
  d.Parse(json.c_str());
  ModbusRowView r;
  EXPECT_FALSE(r.FromJson(d).failed()) << json;
  return r;
}

TEST(NewPropertyFromRow, CopiesTheRowIntoAProperty) {
  ModbusRowView row =
      Row(R"({"registerType":"holdingRegister","address":"0x1F","dataType":"int32","name":"Flow",)"
          R"("unit":"m3/h","swapRegister":true,"swapByte":false,"scaling":0.1,"identifier":"flow",)"
          R"("writeFunctionCode":16})");
  ModbusThingModelProperty p;
  ASSERT_FALSE(NewPropertyFromRow(row, p).failed());
  EXPECT_EQ(p.Identifier, "flow");
  EXPECT_EQ(p.BasicProperty.identifier, "flow");
  // The address is parsed and printed again, which turns 0x1F into 0x1f.
  EXPECT_EQ(p.RegisterAddress, "0x1f");
  // The row has swapRegister true and swapByte false, so mixing up the two switches would fail
  // here.
  EXPECT_EQ(p.OriginalDataType.specs.reverseRegister, 1);
  EXPECT_EQ(p.OriginalDataType.specs.swap16, 0);
  EXPECT_EQ(p.WriteFunctionCode, 16);
  EXPECT_DOUBLE_EQ(p.Scaling, 0.1);
  EXPECT_EQ(p.BasicProperty.name, "Flow");
  EXPECT_EQ(p.BasicProperty.SpecString("unit"), "m3/h");

  // Without an identifier of its own, the row gets the one generated from register type and
  // address.
  row.Identifier.clear();
  ASSERT_FALSE(NewPropertyFromRow(row, p).failed());
  EXPECT_EQ(p.Identifier, "holdingRegister_0x1f");
}

TEST(NewPropertyFromRow, RefusesBadAddressTypeAndConfiguration) {
  struct Case {
    const char* row;
    const char* message_start;
  } cases[] = {
      {R"({"registerType":"holdingRegister","address":"0xZZ","dataType":"int16"})",
       "Unable to parse address [0xZZ]: "},
      {R"({"registerType":"holdingRegister","address":"0x10000","dataType":"int16"})",
       "Unable to parse address [0x10000]: "},
      {R"({"registerType":"register","address":"0x01","dataType":"int16"})",
       "[100002] Not a valid OperateType"},
      {R"({"registerType":"inputRegister","address":"0x01","dataType":"int8"})",
       "[100002] Not a vlid OriginalDataType"},
      {R"({"registerType":"holdingRegister","address":"0x01","dataType":"float","writeFunctionCode":6})",
       "配置不正确:\n"},
  };
  for (const auto& c : cases) {
    ModbusThingModelProperty p;
    // Each row is well-formed JSON with correct member types, so the error comes from building the
    // property. The "[100002]" in two messages is the inner error's code, wrapped as text; the
    // float row needs two registers and fails validation with function 6.
    Error e = NewPropertyFromRow(Row(c.row), p);
    EXPECT_EQ(e.code, 100002) << c.row;
    EXPECT_EQ(e.message.rfind(c.message_start, 0), 0u) << e.message;
  }
}

TEST(ModbusRowView, BindingKeepsThePreviousModelOnFailure) {
  ModbusRowView row;
  // A new row has no model, so there is nothing to copy from.
  EXPECT_EQ(row.UpdateViewModel().code, 100009);
  EXPECT_EQ(row.UpdateViewModel().message, "No bound model.");

  row = Row(R"({"registerType":"holdingRegister","address":"0x02","dataType":"uint16",)"
            R"("name":"Level","unit":"cm","scaling":1,"swapByte":true})");
  ASSERT_FALSE(row.UpdateBoundModel().failed());
  // The failed update leaves address 0x02 bound, and the next UpdateViewModel replaces "nothex" in
  // the row with it.
  row.Address = "nothex";
  EXPECT_EQ(row.UpdateBoundModel().code, 100002);
  EXPECT_EQ(row.GetProperty().RegisterAddress, "0x02");
  ASSERT_FALSE(row.UpdateViewModel().failed());
  EXPECT_EQ(row.Address, "0x02");
  EXPECT_EQ(row.Unit, "cm");
  EXPECT_TRUE(row.SwapByte);
  EXPECT_FALSE(row.SwapRegister);
}

TEST(ModbusRowView, FromJsonRefusesWrongTypesWithoutChangingTheRow) {
  ModbusRowView row = Row(R"({"name":"A","scaling":2})");
  rapidjson::Document d;
  // In the first text the name "B" is read before the scaling fails, so finding "A" afterwards
  // shows that no partial change gets through. 300 is a number but exceeds the 255 a uint8_t can
  // hold.
  for (const char* bad : {R"({"name":"B","scaling":"2"})", R"({"swapByte":1})",
                          R"({"writeFunctionCode":300})", R"([1])"}) {
    d.Parse(bad);
    EXPECT_EQ(row.FromJson(d).code, 100002) << bad;
    EXPECT_EQ(row.Name, "A");
    EXPECT_EQ(row.Scaling, 2);
  }
  EXPECT_EQ(kRowFieldNames.at("swapRegister"), "SwapRegister");
  // "currentValue" is a JSON key too but has no entry, which makes ten names for eleven JSON
  // members.
  EXPECT_EQ(kRowFieldNames.size(), 10u);
}

}  // namespace
}  // namespace regscope::viewmodel
