/*
 * Builds Modbus property descriptions, converts them to and from JSON, and translates between
 * register bytes and value text. A new property is checked, filled with defaults and then given
 * its matching cloud-side description, which shares its identifier. Reading and writing values are
 * mirror images: both take the size from the data type and apply the same register order and byte
 * swap settings, and number_text does the scaling and rounding. The JSON readers work as overlays,
 * so a member that is absent or null keeps the value the object already had.
 */
#include "property.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cctype>

#include "common/json_input.h"
#include "common/log.h"
#include "number_text.h"

namespace regscope::model {

const std::vector<std::string> kOperateTypes = {"coilStatus", "inputStatus", "holdingRegister",
                                                "inputRegister"};
// Entries must stay in lower case, because the validity check lowers its input before searching
// here. The list is also printed in the error text for a bad type.
const std::vector<std::string> kOriginalDataTypes = {"bool",   "int16",  "uint16",         "int32",
                                                     "uint32", "int64",  "uint64",         "float",
                                                     "double", "string", "customized data"};

namespace {

std::string join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Returns the text with its quotes and escapes, ready to be placed in a document as a JSON value.
std::string json_string(const std::string& s) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.String(s.c_str(), rapidjson::SizeType(s.size()));
  return sb.GetString();
}

// Go-style %v of a float64: shortest form, exponent from 1e21 on.
std::string float_text(double v) { return ShortestText(v); }

}  // namespace

// Accepts an optional lower-case 0x and then hexadecimal digits of either case, so 0x1F and 1f
// both give 31, while a prefix written 0X fails at the X. `out` is set only on success.
bool ParseHexAddress(const std::string& text, uint16_t& out, std::string& why) {
  std::string digits = text;
  if (digits.compare(0, 2, "0x") == 0) digits.erase(0, 2);
  if (digits.empty()) {
    why = "parsing \"" + digits + "\": invalid syntax";
    return false;
  }
  uint32_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      why = "parsing \"" + digits + "\": invalid syntax";
      return false;
    }
    v = v * 16 + uint32_t(d);
    // Checking after each digit keeps `v` far below the 32-bit limit however long the text is, and
    // still lets leading zeros through.
    if (v > 0xFFFF) {
      why = "parsing \"" + digits + "\": value out of range";
      return false;
    }
  }
  out = uint16_t(v);
  return true;
}

namespace {

struct IntegerType {
  const char* name;
  int bits;
  bool is_signed;
};

// Returns an entry of the static table, or null for a type that is not an integer; the byte stream
// methods use that null to tell the cases apart. The match is case-sensitive.
const IntegerType* integer_type(const std::string& type) {
  static const IntegerType kTypes[] = {{"int16", 16, true}, {"uint16", 16, false},
                                       {"int32", 32, true}, {"uint32", 32, false},
                                       {"int64", 64, true}, {"uint64", 64, false}};
  for (const auto& t : kTypes)
    if (type == t.name) return &t;
  return nullptr;
}

// Coils and holding registers are the two Modbus tables a master can write; the input tables are
// read-only.
const char* access_mode_of(const std::string& operate_type) {
  if (operate_type == "coilStatus" || operate_type == "holdingRegister") return "rw";
  return "r";
}

// An absent or null member counts as success and leaves `out` alone, so callers get defaults for
// free. Only a member of the wrong type returns false.
bool read_string(const rapidjson::Value& v, const char* key, std::string& out) {
  auto it = v.FindMember(key);
  if (it == v.MemberEnd() || it->value.IsNull()) return true;
  if (!it->value.IsString()) return false;
  out.assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

bool read_int(const rapidjson::Value& v, const char* key, int& out) {
  auto it = v.FindMember(key);
  if (it == v.MemberEnd() || it->value.IsNull()) return true;
  if (!it->value.IsInt()) return false;
  out = it->value.GetInt();
  return true;
}

}  // namespace

bool IsValidOriginalDataTypes(const std::string& text) {
  std::string lower = text;
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return std::find(kOriginalDataTypes.begin(), kOriginalDataTypes.end(), lower) !=
         kOriginalDataTypes.end();
}

bool IsValidOperateType(const std::string& text) {
  return std::find(kOperateTypes.begin(), kOperateTypes.end(), text) != kOperateTypes.end();
}

// Numeric types have a fixed size and ignore the stored count. It is used only for strings and
// customized data, limited to 16 bits: -1 becomes 0 and 70000 becomes 65535. An unknown type gives
// 0.
uint16_t RegisterCountOf(const std::string& data_type, int stored_count) {
  if (data_type == "bool" || data_type == "int16" || data_type == "uint16") return 1;
  if (data_type == "int32" || data_type == "uint32" || data_type == "float") return 2;
  if (data_type == "int64" || data_type == "uint64" || data_type == "double") return 4;
  if (data_type == "string" || data_type == "customized data")
    return uint16_t(std::clamp(stored_count, 0, 0xFFFF));
  return 0;
}

// NimbraThingModelProperty

std::string NimbraThingModelProperty::SpecString(const std::string& key) const {
  // Each spec is held as JSON text, so a stored "0" includes its quotes and has to be parsed to
  // get the plain 0. A missing key, unreadable text and a value that is not a string all give an
  // empty result.
  auto it = dataType.specs.find(key);
  if (it == dataType.specs.end()) return std::string();
  rapidjson::Document d;
  if (!common::ParseJson(it->second, d).empty() || !d.IsString()) return std::string();
  return std::string(d.GetString(), d.GetStringLength());
}

void NimbraThingModelProperty::SetSpecString(const std::string& key, const std::string& value) {
  dataType.specs[key] = json_string(value);
}

void NimbraThingModelProperty::ToJson(JsonWriter& w) const {
  w.StartObject();
  w.Key("identifier");
  w.String(identifier.c_str(), rapidjson::SizeType(identifier.size()));
  w.Key("name");
  w.String(name.c_str(), rapidjson::SizeType(name.size()));
  w.Key("dataType");
  w.StartObject();
  w.Key("type");
  w.String(dataType.type.c_str(), rapidjson::SizeType(dataType.type.size()));
  w.Key("specs");
  w.StartObject();
  for (const auto& kv : dataType.specs) {
    w.Key(kv.first.c_str(), rapidjson::SizeType(kv.first.size()));
    // The stored text is written as it is, without escaping, so each entry in `specs` must already
    // be valid JSON. SetSpecString and FromJson both store it that way.
    w.RawValue(kv.second.c_str(), kv.second.size(), rapidjson::kStringType);
  }
  w.EndObject();
  w.EndObject();
  w.Key("required");
  w.Bool(required);
  w.Key("accessMode");
  w.String(accessMode.c_str(), rapidjson::SizeType(accessMode.size()));
  w.EndObject();
}

// Members are assigned as they are read, so after a false return the object may hold a mix of old
// and new values.
bool NimbraThingModelProperty::FromJson(const rapidjson::Value& v) {
  if (!v.IsObject()) return false;
  if (!read_string(v, "identifier", identifier) || !read_string(v, "name", name) ||
      !read_string(v, "accessMode", accessMode))
    return false;
  auto it = v.FindMember("required");
  if (it != v.MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsBool()) return false;
    required = it->value.GetBool();
  }
  it = v.FindMember("dataType");
  if (it == v.MemberEnd() || it->value.IsNull()) return true;
  if (!it->value.IsObject() || !read_string(it->value, "type", dataType.type)) return false;
  auto specs = it->value.FindMember("specs");
  if (specs == it->value.MemberEnd() || specs->value.IsNull()) return true;
  if (!specs->value.IsObject()) return false;
  // The old specs are dropped only once a new object is known to be there. Specs are therefore
  // replaced as a whole, never merged.
  dataType.specs.clear();
  for (auto m = specs->value.MemberBegin(); m != specs->value.MemberEnd(); ++m) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    // Writing the value back to text keeps numbers and nested values as well as strings, in the
    // form ToJson needs.
    m->value.Accept(w);
    dataType.specs[std::string(m->name.GetString(), m->name.GetStringLength())] = sb.GetString();
  }
  return true;
}

// ModbusThingModelProperty

Error NewModbusProperty(const std::string& operate_type, uint16_t address,
                        const std::string& data_type, ModbusThingModelProperty& out) {
  if (!IsValidOperateType(operate_type)) {
    return Error(common::kCodeInvalid,
                 "Not a valid OperateType, valid types are: " + join(kOperateTypes));
  }
  // Coils and discrete inputs hold single bits, so their type is always "bool" and `data_type` is
  // neither checked nor used.
  const bool coil = operate_type == "coilStatus" || operate_type == "inputStatus";
  if (!coil && !IsValidOriginalDataTypes(data_type)) {
    return Error(common::kCodeInvalid,
                 "Not a vlid OriginalDataType, valid types are: " + join(kOriginalDataTypes));
  }
  ModbusThingModelProperty p;
  p.PollingTime = 1000;
  p.Trigger = 1;
  p.OperateType = operate_type;
  p.OriginalDataType.type = coil ? "bool" : data_type;
  const std::string& t = p.OriginalDataType.type;
  // The stored count is set for the eight numeric types only ("bool" keeps 0; its one register
  // comes from the count table).
  if (t != "bool" && t != "string" && t != "customized data")
    p.OriginalDataType.specs.registerCount = RegisterCountOf(t, 0);
  char hex[16];
  // Two digits are a minimum: address 5 gives 0x05 and address 300 gives 0x12c. ParseHexAddress
  // reads both back, and the identifier becomes, for example, holdingRegister_0x05.
  snprintf(hex, sizeof hex, "0x%02x", unsigned(address));
  p.RegisterAddress = hex;
  p.SetIdentifier(operate_type + "_" + p.RegisterAddress);
  p.BasicProperty.accessMode = access_mode_of(operate_type);
  // This must follow the type assignment, since it looks up the range by the original type.
  p.UpdateBasicProperty();
  // `out` is replaced only here, so a refused request leaves the caller's property untouched.
  out = std::move(p);
  return Error();
}

// Derives the cloud data type and its limits from the register type. The 64-bit integers map to
// "text", as a double cannot hold every integer above 2^53. Types without a row, such as "bool"
// and "string", leave the description as it is.
void ModbusThingModelProperty::UpdateBasicProperty() {
  static const struct {
    const char* original;
    const char* model_type;
    const char* min;
    const char* max;
  } kRanges[] = {
      {"int16", "double", "-32768", "32767"},
      {"uint16", "double", "0", "65535"},
      {"int32", "double", "-2147483648", "2147483647"},
      {"uint32", "double", "0", "4294967295"},
      {"float", "double", "-340282346638528860000000000000000000000",
       "340282346638528860000000000000000000000"},
      {"double", "double", "", ""},
      {"int64", "text", "-9223372036854775808", "9223372036854775807"},
      {"uint64", "text", "0", "18446744073709551615"},
  };
  for (const auto& r : kRanges) {
    if (OriginalDataType.type == r.original) {
      BasicProperty.dataType.type = r.model_type;
      BasicProperty.SetSpecString("min", r.min);
      BasicProperty.SetSpecString("max", r.max);
      return;
    }
  }
}

// The identifier is held twice; changing it through this method keeps the two copies equal.
void ModbusThingModelProperty::SetIdentifier(const std::string& id) {
  Identifier = id;
  BasicProperty.identifier = id;
}

Error ModbusThingModelProperty::GetRegisterAddress(uint16_t& address) const {
  std::string why;
  if (!ParseHexAddress(RegisterAddress, address, why)) {
    const std::string message =
        "Unable to parse register address, original value is: " + RegisterAddress;
    RS_DEBUG("%s", message.c_str());
    return Error(common::kCodeInvalid, message);
  }
  return Error();
}

uint16_t ModbusThingModelProperty::GetRegisterCount() const {
  return RegisterCountOf(OriginalDataType.type, OriginalDataType.specs.registerCount);
}

Error ModbusThingModelProperty::ParseRegisterByteStream(const std::vector<uint8_t>& bytes,
                                                        std::string& text) const {
  if (bytes.size() % 2 != 0) {
    return Error(common::kCodeFailed,
                 "Byte count from modbus slave can't be devided by 2, length: " +
                     std::to_string(bytes.size()) + ", stream: " + hex_of(bytes));
  }
  const size_t n = GetRegisterCount();
  // This check keeps the indexing below within the stream. Extra bytes after the needed registers
  // are accepted and ignored.
  if (bytes.size() < 2 * n) {
    return Error(common::kCodeInvalid, "Byte count (" + std::to_string(n) +
                                           ") is less than expected number which is "
                                           "calculated by property type.");
  }
  const std::string& type = OriginalDataType.type;
  const IntegerType* it = integer_type(type);
  // Past this point `it` is null only for float and double, and the count is 1, 2 or 4 registers,
  // so the value fits in 64 bits.
  if (!it && type != "float" && type != "double") {
    const std::string message =
        "Register type: " + OperateType + " does not support DataType: " + type;
    RS_WARN("%s", message.c_str());
    return Error(common::kCodeFailed, message);
  }

  // Registers as they travel, high byte first; then least significant register first.
  std::vector<uint16_t> regs(n);
  for (size_t i = 0; i < n; ++i) regs[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // Bytes 00 01 00 02 as uint32 give registers 1 and 2. With reverseRegister 0 the first is the
  // high one, and the result is 65538; with any other setting the order stays and the result is
  // 131073.
  if (OriginalDataType.specs.reverseRegister == 0) std::reverse(regs.begin(), regs.end());
  if (OriginalDataType.specs.swap16 != 0)
    for (uint16_t& r : regs) r = uint16_t(r << 8 | r >> 8);
  uint64_t raw = 0;
  for (size_t i = 0; i < n; ++i) raw |= uint64_t(regs[i]) << (16 * i);

  if (type == "float") {
    const uint32_t bits = uint32_t(raw);
    float f;
    memcpy(&f, &bits, sizeof f);
    // The product is rounded to float before printing. At double width the text would show the
    // digits of the float's binary error.
    text = ShortestText(float(f * float(Scaling)));
    return Error();
  }
  if (type == "double") {
    double d;
    memcpy(&d, &raw, sizeof d);
    text = ShortestText(d * Scaling);
    return Error();
  }
  if (it->is_signed) {
    // Sign-extend from the type's width.
    const int shift = 64 - it->bits;
    // For int16 the shift is 48: raw 0xFFFE puts its sign bit at bit 63 and comes back as -2
    // instead of 65534. For int64 the shift is 0 and nothing changes.
    const int64_t v = int64_t(raw << shift) >> shift;
    text = ScaledIntegerText(v, Scaling);
  } else {
    text = ScaledIntegerText(raw, Scaling);
  }
  return Error();
}

Error ModbusThingModelProperty::CreateByteStream(const std::string& text,
                                                 std::vector<uint8_t>& bytes) const {
  const std::string& type = OriginalDataType.type;
  BigDecimal value;
  std::string why;
  // The text is parsed before the type is looked at, so text that is not a number gets this error
  // even when the type could not be written anyway.
  if (!value.Parse(text, why)) {
    const std::string message = "无法用 " + text + " 数据类型解析 " + type + ": " + why;
    RS_WARN("%s", message.c_str());
    return Error(common::kCodeInvalid, message);
  }
  RS_DEBUG("Incoming value: %s, parsed value: %s, scaling: %s", text.c_str(), value.Text().c_str(),
           float_text(Scaling).c_str());
  // Reading multiplies by the scaling, so writing divides: text 25 with scaling 0.5 stores 50.
  value.DivideBy(Scaling);
  RS_DEBUG("Scaled value: %s", value.Text().c_str());

  // The value's bytes, least significant first.
  uint64_t raw = 0;
  size_t width = 0;
  if (type == "float") {
    const float f = value.ToFloat();
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    raw = bits;
    width = 4;
  } else if (type == "double") {
    const double d = value.ToDouble();
    memcpy(&raw, &d, sizeof raw);
    width = 8;
  } else if (const IntegerType* it = integer_type(type)) {
    // For negative values `raw` also has its upper bits set; the loop below copies only as many
    // registers as the type is wide, which drops them.
    if (!value.ToInteger(it->bits, it->is_signed, raw)) {
      return Error(common::kCodeInvalid, "无法用数据类型 " + type + " 保存 " + text);
    }
    width = size_t(it->bits / 8);
  } else {
    const std::string message =
        "数据类型 " + type + " 无法保存至寄存器类型 " + OperateType + " 中。";
    RS_WARN("%s", message.c_str());
    return Error(common::kCodeFailed, message);
  }

  const size_t n = std::min<size_t>(GetRegisterCount(), width / 2);
  std::vector<uint16_t> regs(n);
  for (size_t i = 0; i < n; ++i) regs[i] = uint16_t(raw >> (16 * i));
  if (OriginalDataType.specs.reverseRegister == 0) std::reverse(regs.begin(), regs.end());
  // The test is the opposite of the one used for reading because the low byte is pushed first
  // below. With swap16 0, 258 (0x0102) is swapped to 0x0201 and goes out as 01 02, high byte
  // first. With swap16 set it goes out as 02 01, which reading swaps back.
  if (OriginalDataType.specs.swap16 == 0)
    for (uint16_t& r : regs) r = uint16_t(r << 8 | r >> 8);
  // `bytes` is touched only after every check has passed, so on an error the caller still has its
  // old content.
  bytes.clear();
  for (uint16_t r : regs) {
    bytes.push_back(uint8_t(r & 0xFF));
    bytes.push_back(uint8_t(r >> 8));
  }
  return Error();
}

Error ModbusThingModelProperty::Validate() const {
  // Function code 6 writes a single register, so it cannot carry a wider type: a float needs 2
  // registers and is refused, an int16 passes. Other function codes and operate types are not
  // examined here.
  if (OperateType != "holdingRegister" || WriteFunctionCode != 6) return Error();
  const uint16_t count = GetRegisterCount();
  if (count == 1) return Error();
  return Error(common::kCodeInvalid, "配置不正确:\n属性 " + BasicProperty.name + " (" + Identifier +
                                         ") 的数据类型为 " + OriginalDataType.type +
                                         "，该类型需要 " + std::to_string(count) +
                                         " 个寄存器, 但被配置为使用“单寄存器写入功能码（" +
                                         std::to_string(WriteFunctionCode) + "）”写入。");
}

// Writes only the Modbus side; BasicProperty has its own ToJson. The member names must stay the
// same as those FromJson looks up, or a saved property would silently fall back to defaults when
// loaded.
void ModbusThingModelProperty::ToJson(JsonWriter& w) const {
  w.StartObject();
  w.Key("identifier");
  w.String(Identifier.c_str(), rapidjson::SizeType(Identifier.size()));
  w.Key("operateType");
  w.String(OperateType.c_str(), rapidjson::SizeType(OperateType.size()));
  w.Key("registerAddress");
  w.String(RegisterAddress.c_str(), rapidjson::SizeType(RegisterAddress.size()));
  w.Key("writeFunctionCode");
  w.Uint(WriteFunctionCode);
  w.Key("originalDataType");
  w.StartObject();
  w.Key("specs");
  w.StartObject();
  w.Key("registerCount");
  w.Int(OriginalDataType.specs.registerCount);
  w.Key("reverseRegister");
  w.Int(OriginalDataType.specs.reverseRegister);
  w.Key("swap16");
  w.Int(OriginalDataType.specs.swap16);
  w.EndObject();
  w.Key("type");
  w.String(OriginalDataType.type.c_str(), rapidjson::SizeType(OriginalDataType.type.size()));
  w.EndObject();
  w.Key("scaling");
  w.Double(Scaling);
  w.Key("pollingTime");
  w.Int(PollingTime);
  w.Key("trigger");
  w.Int(Trigger);
  w.EndObject();
}

std::string ModbusThingModelProperty::ToJsonText() const {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  ToJson(w);
  return sb.GetString();
}

bool ModbusThingModelProperty::FromJson(const rapidjson::Value& v) {
  if (!v.IsObject()) return false;
  // Starting from the current identifier means that an absent one is kept, and the call to
  // SetIdentifier below then updates both copies.
  std::string id = Identifier;
  if (!read_string(v, "identifier", id) || !read_string(v, "operateType", OperateType) ||
      !read_string(v, "registerAddress", RegisterAddress) ||
      !read_int(v, "pollingTime", PollingTime) || !read_int(v, "trigger", Trigger))
    return false;
  SetIdentifier(id);
  auto it = v.FindMember("writeFunctionCode");
  if (it != v.MemberEnd() && !it->value.IsNull()) {
    // The range is tested before the cast, which would otherwise turn 256 into 0.
    if (!it->value.IsUint() || it->value.GetUint() > 255) return false;
    WriteFunctionCode = uint8_t(it->value.GetUint());
  }
  it = v.FindMember("scaling");
  if (it != v.MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsNumber()) return false;
    Scaling = it->value.GetDouble();
  }
  // Type and specs are read independently, so a document may change the type and keep the old swap
  // settings. The limits in BasicProperty are not recalculated here; that takes a call to
  // UpdateBasicProperty.
  it = v.FindMember("originalDataType");
  if (it != v.MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsObject() || !read_string(it->value, "type", OriginalDataType.type))
      return false;
    auto specs = it->value.FindMember("specs");
    if (specs != it->value.MemberEnd() && !specs->value.IsNull()) {
      if (!specs->value.IsObject() ||
          !read_int(specs->value, "registerCount", OriginalDataType.specs.registerCount) ||
          !read_int(specs->value, "reverseRegister", OriginalDataType.specs.reverseRegister) ||
          !read_int(specs->value, "swap16", OriginalDataType.specs.swap16))
        return false;
    }
  }
  return true;
}

}  // namespace regscope::model
