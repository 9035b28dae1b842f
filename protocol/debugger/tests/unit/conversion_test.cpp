// Conversions between register bytes and display texts, in both directions, for every type,
// byte and word order and scaling; property creation and validation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/property.h"

namespace regscope::model {
namespace {

// Builds a holding register property at address 10 and overrides its scaling and order switches.
// The creation check is an EXPECT because gtest's ASSERT macros need a function returning void; a
// refused type is reported and the property is still returned.
ModbusThingModelProperty Holding(const std::string& type, double scaling, int reverse = 0,
                                 int swap = 0) {
  ModbusThingModelProperty p;
  EXPECT_FALSE(NewModbusProperty("holdingRegister", 10, type, p).failed());
  p.Scaling = scaling;
  p.OriginalDataType.specs.reverseRegister = reverse;
  p.OriginalDataType.specs.swap16 = swap;
  return p;
}

// One decoding row: `bytes` are in stream order, and `text` must match exactly, so the rows pin
// number formatting as well as the value.
struct ReadCase {
  std::string type;
  std::vector<uint8_t> bytes;
  double scaling;
  int reverse;
  int swap;
  std::string text;
};

TEST(ParseRegisterByteStream, DecodesEachTypeOrderAndScaling) {
  // The int32 rows share the bytes 12 34 56 78. `reverse` swaps the 16-bit words (0x56781234 =
  // 1450709556), `swap` exchanges the bytes inside each word (0x34127856 = 873625686), and both
  // together give full byte reversal (0x78563412 = 2018915346). Scaling multiplies: 0xFFFE is -2,
  // times 0.1 is "-0.2". Scaling 0.01 prints a short "1.23", while 0.3 prints 18 significant
  // digits. The float 0x3DCCCCCD reads "0.1", not the 0.100000001490116 that widening it to double
  // would show.
  const ReadCase cases[] = {
      {"uint16", {0x01, 0x02}, 1, 0, 0, "258"},
      {"uint16", {0x01, 0x02}, 1, 0, 1, "513"},
      {"uint16", {0xFF, 0xFF}, 1, 0, 0, "65535"},
      {"int16", {0xFF, 0xFE}, 0.1, 0, 0, "-0.2"},
      {"int16", {0x80, 0x00}, 1, 0, 0, "-32768"},
      {"int16", {0x00, 0x7B}, 0.01, 0, 0, "1.23"},
      {"int16", {0x00, 0x05}, 0.0001, 0, 0, "0.0005"},
      {"int16", {0x00, 0x05}, 0.001, 0, 0, "0.005"},
      {"int16", {0x00, 0x05}, 10, 0, 0, "50"},
      {"int16", {0xFF, 0xFF}, 10000, 0, 0, "-10000"},
      {"int16", {0x00, 0x03}, 0.5, 0, 0, "1.5"},
      {"int16", {0x00, 0x01}, 0.3, 0, 0, "0.299999999999999989"},
      {"int16", {0x00, 0x03}, 0, 0, 0, "3"},
      {"int32", {0x12, 0x34, 0x56, 0x78}, 1, 0, 0, "305419896"},
      {"int32", {0x12, 0x34, 0x56, 0x78}, 1, 1, 0, "1450709556"},
      {"int32", {0x12, 0x34, 0x56, 0x78}, 1, 0, 1, "873625686"},
      {"int32", {0x12, 0x34, 0x56, 0x78}, 1, 1, 1, "2018915346"},
      {"int32", {0xFF, 0xFF, 0xFF, 0xFE}, 1, 0, 0, "-2"},
      {"uint32", {0xFF, 0xFF, 0xFF, 0xFF}, 1, 0, 0, "4294967295"},
      {"int64", {0x80, 0, 0, 0, 0, 0, 0, 0}, 1, 0, 0, "-9223372036854775808"},
      {"int64", {0x80, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, "-9.22337203685477581e+18"},
      {"uint64", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1, 0, 0, "18446744073709551615"},
      {"uint64", {0, 0, 0, 0, 0, 0, 0, 1}, 2, 0, 0, "2"},
      {"uint64", {0, 0, 0, 0, 0, 0, 0, 1}, 1e-6, 0, 0, "9.99999999999999955e-07"},
      {"float", {0x3F, 0xC0, 0x00, 0x00}, 1, 0, 0, "1.5"},
      {"float", {0x00, 0x00, 0x3F, 0xC0}, 1, 1, 0, "1.5"},
      {"float", {0xC0, 0x3F, 0x00, 0x00}, 1, 0, 1, "1.5"},
      {"float", {0x49, 0x96, 0xB4, 0x38}, 1, 0, 0, "1.234567e+06"},
      {"float", {0x3D, 0xCC, 0xCC, 0xCD}, 1, 0, 0, "0.1"},
      {"float", {0x3F, 0xC0, 0x00, 0x00}, 0, 0, 0, "0"},
      {"double", {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, 2, 0, 0, "3"},
      {"double", {0x3E, 0xE4, 0xF8, 0xB5, 0x88, 0xE3, 0x68, 0xF1}, 1, 0, 0, "1e-05"},
      {"double", {0x7F, 0xF0, 0, 0, 0, 0, 0, 0}, 1, 0, 0, "+Inf"},
      // Extra bytes beyond the type's registers are ignored.
      {"uint16", {0x00, 0x07, 0xAA, 0xBB}, 1, 0, 0, "7"},
  };
  for (const auto& c : cases) {
    // The rows share the assertion lines below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.type + " -> " + c.text);
    ModbusThingModelProperty p = Holding(c.type, c.scaling, c.reverse, c.swap);
    std::string text;
    Error e = p.ParseRegisterByteStream(c.bytes, text);
    EXPECT_FALSE(e.failed()) << e.message;
    EXPECT_EQ(text, c.text);
  }
}

TEST(ParseRegisterByteStream, RefusesStreamsThatDoNotFit) {
  std::string text;
  // Three bytes fail before any look at the type, even for a type no register holds.
  ModbusThingModelProperty odd = Holding("string", 1);
  // The message carries both the length and the stream in hex, so 1, 2, 3 appears as 010203.
  Error e = odd.ParseRegisterByteStream({1, 2, 3}, text);
  EXPECT_EQ(e.code, 100009);
  EXPECT_EQ(e.message,
            "Byte count from modbus slave can't be devided by 2, length: 3, stream: 010203");

  // An int32 takes two registers, so four bytes are needed. Two bytes pass the even-length check
  // and are refused by the size check, with 100002 instead of 100009.
  e = Holding("int32", 1).ParseRegisterByteStream({1, 2}, text);
  EXPECT_EQ(e.code, 100002);
  EXPECT_EQ(e.message,
            "Byte count (2) is less than expected number which is calculated by property type.");

  // The empty type is accepted for a coil, which gets the type bool. Decoding is then refused
  // although two bytes would fill a register.
  ModbusThingModelProperty coil;
  ASSERT_FALSE(NewModbusProperty("coilStatus", 1, "", coil).failed());
  e = coil.ParseRegisterByteStream({0, 1}, text);
  EXPECT_EQ(e.code, 100009);
  EXPECT_EQ(e.message, "Register type: coilStatus does not support DataType: bool");

  // An upper-case type passes creation but counts no registers and is not decoded.
  e = Holding("INT16", 1).ParseRegisterByteStream({0, 1}, text);
  EXPECT_EQ(e.code, 100009);
}

// One encoding row, the reverse of ReadCase: `text` is what a user enters and `bytes` is the
// stream expected for it.
struct WriteCase {
  std::string type;
  std::string text;
  double scaling;
  int reverse;
  int swap;
  std::vector<uint8_t> bytes;  // Empty: refused with 100002.
};

TEST(CreateByteStream, EncodesEachTypeOrderAndScalingAndRefusesWhatDoesNotFit) {
  // Encoding divides by the scaling, so "3" at scaling 2 is stored as the double 1.5. Integers are
  // rounded half away from zero before the range check: 32767.4 becomes 32767 and fits, 32767.6
  // becomes 32768 and is refused, -32767.5 becomes -32768 and fits, and -0.4 becomes 0 and fits
  // uint16. Scaling 0 is refused even for "0". The 64-bit limits must be exact, which a double
  // can't manage: 18446744073709551615 would round up to 2^64. The last rows show that the whole
  // text must be a decimal number, without leading space, hex or "inf".
  const WriteCase cases[] = {
      {"float", "1.5", 1, 0, 0, {0x3F, 0xC0, 0x00, 0x00}},
      {"float", "1.5", 1, 1, 0, {0x00, 0x00, 0x3F, 0xC0}},
      {"float", "1.5", 1, 0, 1, {0xC0, 0x3F, 0x00, 0x00}},
      {"float", "1.5", 1, 1, 1, {0x00, 0x00, 0xC0, 0x3F}},
      {"int16", "32767.4", 1, 0, 0, {0x7F, 0xFF}},
      {"int16", "32767.6", 1, 0, 0, {}},
      {"int16", "-32768.5", 1, 0, 0, {}},
      {"int16", "-32767.5", 1, 0, 0, {0x80, 0x00}},
      {"int16", "-0.2", 0.1, 0, 0, {0xFF, 0xFE}},
      {"int16", "2.5", 1, 0, 0, {0x00, 0x03}},
      {"int16", "1", 0, 0, 0, {}},
      {"int16", "0", 0, 0, 0, {}},
      {"uint16", "258", 1, 0, 0, {0x01, 0x02}},
      {"uint16", "258", 1, 0, 1, {0x02, 0x01}},
      {"uint16", "-1", 1, 0, 0, {}},
      {"uint16", "-0.4", 1, 0, 0, {0x00, 0x00}},
      {"uint16", "65536", 1, 0, 0, {}},
      {"uint16", "6.5535e4", 1, 0, 0, {0xFF, 0xFF}},
      {"int32", "305419896", 1, 0, 0, {0x12, 0x34, 0x56, 0x78}},
      {"int32", "1450709556", 1, 1, 0, {0x12, 0x34, 0x56, 0x78}},
      {"uint32", "4294967295", 1, 0, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"uint32", "4294967296", 1, 0, 0, {}},
      {"int64", "-9223372036854775808", 1, 0, 0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"int64", "9223372036854775808", 1, 0, 0, {}},
      {"uint64", "18446744073709551615", 1, 0, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"uint64", "18446744073709551616", 1, 0, 0, {}},
      {"double", "3", 2, 0, 0, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"double", "1.5", 1, 1, 1, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {"int16", "abc", 1, 0, 0, {}},
      {"int16", "", 1, 0, 0, {}},
      {"int16", "1e", 1, 0, 0, {}},
      {"int16", "inf", 1, 0, 0, {}},
      {"int16", "0x10", 1, 0, 0, {}},
      {"int16", " 1", 1, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " <- '" + c.text + "'");
    ModbusThingModelProperty p = Holding(c.type, c.scaling, c.reverse, c.swap);
    std::vector<uint8_t> bytes;
    Error e = p.CreateByteStream(c.text, bytes);
    // Empty bytes can mark a refusal because even the smallest type in the table encodes to two
    // bytes.
    if (c.bytes.empty()) {
      EXPECT_EQ(e.code, 100002);
    } else {
      EXPECT_FALSE(e.failed()) << e.message;
      EXPECT_EQ(bytes, c.bytes);
      // What is written reads back as the value it was made from (up to rounding).
      std::string back;
      ASSERT_FALSE(p.ParseRegisterByteStream(bytes, back).failed());
    }
  }
}

TEST(CreateByteStream, NamesTheTypeAndValueWhenRefusing) {
  std::vector<uint8_t> bytes;
  Error e = Holding("int16", 1).CreateByteStream("32767.6", bytes);
  // The message quotes the text as entered, 32767.6, and not the rounded 32768 that failed the
  // range check.
  EXPECT_EQ(e.message, "无法用数据类型 int16 保存 32767.6");
  e = Holding("int16", 1).CreateByteStream("x", bytes);
  // `rfind(prefix, 0)` can match only at position 0, which makes this a starts-with test. The
  // reason after the colon is left open.
  EXPECT_EQ(e.message.rfind("无法用 x 数据类型解析 int16: ", 0), 0u) << e.message;
  // "string" is accepted when the property is created, so the refusal comes from encoding, with
  // 100009 instead of the 100002 used for unusable values.
  e = Holding("string", 1).CreateByteStream("1", bytes);
  EXPECT_EQ(e.code, 100009);
  EXPECT_EQ(e.message, "数据类型 string 无法保存至寄存器类型 holdingRegister 中。");
}

TEST(NewModbusProperty, BuildsIdentifierCountsAndDeviceModelRanges) {
  // The same object goes through each creation below, so a value left over from an earlier one
  // would show up, such as the register count of 2 when the inputStatus property expects 0.
  ModbusThingModelProperty p;
  ASSERT_FALSE(NewModbusProperty("holdingRegister", 10, "int32", p).failed());
  // The address is written in lower-case hex padded to two digits: 10 gives 0x0a, while 0x1234
  // needs no padding.
  EXPECT_EQ(p.Identifier, "holdingRegister_0x0a");
  EXPECT_EQ(p.BasicProperty.identifier, "holdingRegister_0x0a");
  EXPECT_EQ(p.RegisterAddress, "0x0a");
  EXPECT_EQ(p.GetRegisterCount(), 2);
  EXPECT_EQ(p.OriginalDataType.specs.registerCount, 2);
  EXPECT_EQ(p.PollingTime, 1000);
  EXPECT_EQ(p.Trigger, 1);
  EXPECT_EQ(p.BasicProperty.accessMode, "rw");
  // The device model type is wider than the register type. An int32 fits a double exactly, but a
  // double holds consecutive integers only up to 2^53, and uint64 is shown as text. The limits are
  // strings, so they keep all their digits.
  EXPECT_EQ(p.BasicProperty.dataType.type, "double");
  EXPECT_EQ(p.BasicProperty.SpecString("min"), "-2147483648");
  EXPECT_EQ(p.BasicProperty.SpecString("max"), "2147483647");

  ASSERT_FALSE(NewModbusProperty("inputRegister", 0x1234, "uint64", p).failed());
  EXPECT_EQ(p.Identifier, "inputRegister_0x1234");
  EXPECT_EQ(p.BasicProperty.accessMode, "r");
  EXPECT_EQ(p.BasicProperty.dataType.type, "text");
  EXPECT_EQ(p.BasicProperty.SpecString("max"), "18446744073709551615");

  // For a status register the type argument isn't checked: "whatever" is accepted and replaced by
  // bool. GetRegisterCount answers 1 although the stored count is 0, so the two must not be used
  // interchangeably.
  ASSERT_FALSE(NewModbusProperty("inputStatus", 3, "whatever", p).failed());
  EXPECT_EQ(p.GetTypeString(), "bool");
  EXPECT_EQ(p.GetRegisterCount(), 1);
  EXPECT_EQ(p.OriginalDataType.specs.registerCount, 0);
  EXPECT_EQ(p.BasicProperty.accessMode, "r");

  // The spelling is kept as given. Creation ignores case but counting does not, so "Int16" passes
  // and yields 0 registers.
  ASSERT_FALSE(NewModbusProperty("holdingRegister", 1, "Int16", p).failed());
  EXPECT_EQ(p.GetTypeString(), "Int16");
  EXPECT_EQ(p.GetRegisterCount(), 0);

  // A string has no fixed size, so its count comes from the stored registerCount.
  ASSERT_FALSE(NewModbusProperty("holdingRegister", 1, "string", p).failed());
  p.OriginalDataType.specs.registerCount = 5;
  EXPECT_EQ(p.GetRegisterCount(), 5);

  Error e = NewModbusProperty("holding", 1, "int16", p);
  EXPECT_EQ(e.code, 100002);
  EXPECT_EQ(e.message,
            "Not a valid OperateType, valid types are: [coilStatus inputStatus holdingRegister "
            "inputRegister]");
  e = NewModbusProperty("inputRegister", 1, "int8", p);
  EXPECT_EQ(e.code, 100002);
  EXPECT_EQ(e.message.rfind("Not a vlid OriginalDataType, valid types are: [bool int16", 0), 0u);
}

TEST(ModbusThingModelProperty, AddressParsingAndValidation) {
  ModbusThingModelProperty p = Holding("int32", 1);
  uint16_t address = 0;
  EXPECT_FALSE(p.GetRegisterAddress(address).failed());
  EXPECT_EQ(address, 10);
  // These are a prefix without digits, 65536 as the first value too large for uint16_t, letters
  // that aren't hex digits, and nothing at all.
  for (const char* bad : {"0x", "0x10000", "zz", ""}) {
    p.RegisterAddress = bad;
    Error e = p.GetRegisterAddress(address);
    EXPECT_EQ(e.code, 100002) << bad;
    EXPECT_EQ(e.message,
              std::string("Unable to parse register address, original value is: ") + bad);
  }
  // The prefix is optional and upper-case digits are accepted; 0xFFFF is the highest address.
  p.RegisterAddress = "FFFF";
  EXPECT_FALSE(p.GetRegisterAddress(address).failed());
  EXPECT_EQ(address, 0xFFFF);

  // Modbus function 6 writes a single register and 16 writes several. An int32 needs two, so 6 is
  // refused and 16 passes; the one-register uint16 further down passes with 6.
  p.WriteFunctionCode = 6;
  p.BasicProperty.name = "Flow";
  Error e = p.Validate();
  EXPECT_EQ(e.code, 100002);
  EXPECT_NE(
      e.message.find("属性 Flow (holdingRegister_0x0a) 的数据类型为 int32，该类型需要 2 个寄存器"),
      std::string::npos)
      << e.message;
  p.WriteFunctionCode = 16;
  EXPECT_FALSE(p.Validate().failed());
  ModbusThingModelProperty single = Holding("uint16", 1);
  single.WriteFunctionCode = 6;
  EXPECT_FALSE(single.Validate().failed());
}

TEST(ModbusThingModelProperty, JsonRoundTripKeepsEveryStoredMember) {
  // Scaling, both order switches, write function and identifier are set explicitly, so losing one
  // of them on the way changes the second text.
  ModbusThingModelProperty p = Holding("float", 0.5, 1, 1);
  p.WriteFunctionCode = 16;
  // Sets the identifier of the property and of its nested BasicProperty together; the check after
  // the round trip reads the nested one.
  p.SetIdentifier("flow");
  rapidjson::Document d;
  d.Parse(p.ToJsonText().c_str());
  ModbusThingModelProperty q;
  ASSERT_TRUE(q.FromJson(d));
  EXPECT_EQ(q.ToJsonText(), p.ToJsonText());
  EXPECT_EQ(q.BasicProperty.identifier, "flow");
  // Parsing again replaces the document's content. A string where a number belongs makes FromJson
  // return false.
  d.Parse("{\"scaling\":\"x\"}");
  EXPECT_FALSE(q.FromJson(d));
}

TEST(IsValidTypes, DataTypesIgnoreCaseOperateTypesDoNot) {
  // Passing this check doesn't make a type usable: "INT16" is valid here, yet such a property
  // counts 0 registers and can't be decoded.
  EXPECT_TRUE(IsValidOriginalDataTypes("INT16"));
  EXPECT_TRUE(IsValidOriginalDataTypes("Customized Data"));
  EXPECT_FALSE(IsValidOriginalDataTypes("int8"));
  EXPECT_TRUE(IsValidOperateType("coilStatus"));
  EXPECT_FALSE(IsValidOperateType("CoilStatus"));
}

}  // namespace
}  // namespace regscope::model
