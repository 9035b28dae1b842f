// The register property model of the Modbus debugger: how one device property maps onto
// Modbus coils or registers, and how register contents become a display value and back.
//
// Byte order options (for reading and writing alike):
//  - "reverseRegister" 0: a value spread over several registers travels most significant
//    register first; otherwise least significant register first.
//  - "swap16" 0: each register travels high byte first; otherwise low byte first.
#ifndef REGSCOPE_MODEL_PROPERTY_H
#define REGSCOPE_MODEL_PROPERTY_H

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace regscope::model {

using common::Error;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Register kinds, in their order.
extern const std::vector<std::string> kOperateTypes;
// Original data types, in their order.
extern const std::vector<std::string> kOriginalDataTypes;

// Lower-cases `text` and looks it up among the original data types.
bool IsValidOriginalDataTypes(const std::string& text);
// Exact lookup among the operate types.
bool IsValidOperateType(const std::string& text);

// The property as the cloud's device model describes it.
struct NimbraThingModelProperty {
  struct DataType {
    std::string type;
    // Each value of "specs" is kept as its raw JSON text (an entry may hold any JSON value).
    std::map<std::string, std::string> specs;
  };
  std::string identifier;
  std::string name;
  DataType dataType;
  bool required = false;
  std::string accessMode;

  void ToJson(JsonWriter& w) const;
  // Reads what is present; false on a member of the wrong type.
  bool FromJson(const rapidjson::Value& v);
  // The value of a "specs" entry when it is a JSON string, else "".
  std::string SpecString(const std::string& key) const;
  void SetSpecString(const std::string& key, const std::string& value);
};

struct OriginalType {
  struct Specs {
    int registerCount = 0;
    int reverseRegister = 0;
    int swap16 = 0;
  };
  Specs specs;
  std::string type;
};

class ModbusThingModelProperty {
 public:
  NimbraThingModelProperty BasicProperty;  // Not serialised.
  std::string Identifier;
  std::string OperateType;
  std::string RegisterAddress;  // "0x" + lower-case hexadecimal.
  uint8_t WriteFunctionCode = 0;
  OriginalType OriginalDataType;
  double Scaling = 0;
  int PollingTime = 0;
  int Trigger = 0;

  // Sets the device-model data type and its "min"/"max" specs from the original data type.
  void UpdateBasicProperty();
  const std::string& GetTypeString() const { return OriginalDataType.type; }
  // Sets both copies of the identifier.
  void SetIdentifier(const std::string& id);
  const std::string& GetIdentifier() const { return Identifier; }
  Error GetRegisterAddress(uint16_t& address) const;
  uint16_t GetRegisterCount() const;
  // Bytes as read from the slave (registers in the order they travel, each as two bytes)
  // to the display text.
  Error ParseRegisterByteStream(const std::vector<uint8_t>& bytes, std::string& text) const;
  // A display text to the bytes to write, in the order they travel.
  Error CreateByteStream(const std::string& text, std::vector<uint8_t>& bytes) const;
  Error Validate() const;

  void ToJson(JsonWriter& w) const;
  std::string ToJsonText() const;
  // Reads the serialised members (BasicProperty is not among them); false on a member of the
  // wrong type.
  bool FromJson(const rapidjson::Value& v);
};

// A new property of the given kind at `address`. Errors: 100002 for an unknown operate type
// or, for register kinds, an unknown original data type.
Error NewModbusProperty(const std::string& operate_type, uint16_t address,
                        const std::string& data_type, ModbusThingModelProperty& out);

// Drops a leading "0x" and reads the rest as 16-bit hexadecimal; false with the reason.
bool ParseHexAddress(const std::string& text, uint16_t& out, std::string& why);

// Registers a type takes: fixed for the numeric types, the stored count for "string" and
// "customized data", 0 for anything else (exact, case-sensitive).
uint16_t RegisterCountOf(const std::string& data_type, int stored_count);

}  // namespace regscope::model

#endif
