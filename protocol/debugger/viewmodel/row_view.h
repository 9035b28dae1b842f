// One row of the cloud console's property table, bound to the property it was made from.
#ifndef REGSCOPE_VIEWMODEL_ROW_VIEW_H
#define REGSCOPE_VIEWMODEL_ROW_VIEW_H

#include <map>
#include <optional>
#include <string>

#include "model/property.h"

namespace regscope::viewmodel {

using common::Error;
using model::ModbusThingModelProperty;

// Row JSON key -> field name.
extern const std::map<std::string, std::string> kRowFieldNames;

class ModbusRowView {
 public:
  double CurrentValue = 0;
  std::string RegisterType;
  std::string Address;
  std::string DataType;
  std::string Name;
  std::string Unit;
  bool SwapRegister = false;
  bool SwapByte = false;
  double Scaling = 0;
  std::string Identifier;
  uint8_t WriteFunctionCode = 0;

  // Copies name, address, register type, unit, swap options and scaling from the bound
  // model. 100009 "No bound model." without one.
  Error UpdateViewModel();
  // Builds a property from this row and binds it; on failure the previous model stays bound.
  Error UpdateBoundModel();
  // A copy of the bound model (a default property when none is bound).
  ModbusThingModelProperty GetProperty() const;
  bool HasBoundModel() const { return bound_.has_value(); }
  // Binds `p` as it is (for rows made from stored properties).
  void Bind(const ModbusThingModelProperty& p) { bound_ = p; }

  void ToJson(model::JsonWriter& w) const;
  std::string ToJsonText() const;
  // Reads the members that are present over the current values; a member of the wrong type
  // gives 100002 naming its key, and nothing is changed then.
  Error FromJson(const rapidjson::Value& v);

 private:
  std::optional<ModbusThingModelProperty> bound_;
};

// A property from a console row. Errors: 100002 for an address that does not parse, for an
// unknown register or data type (wrapping the inner error's text) and for a configuration
// that fails validation.
Error NewPropertyFromRow(const ModbusRowView& row, ModbusThingModelProperty& out);

// A row showing `p`: every field taken from the property, the property bound.
ModbusRowView RowFromProperty(const ModbusThingModelProperty& p);

}  // namespace regscope::viewmodel

#endif
