/*
 * Converts between three forms of a console row: its JSON, its plain fields, and the Modbus
 * property bound to it. FromJson fills the fields, and UpdateBoundModel passes them through
 * NewPropertyFromRow to create and bind a validated property. UpdateViewModel goes the other way
 * and copies part of the bound property back into the fields; RowFromProperty adds the remaining
 * ones. Operations that can fail work on a local copy and assign it last, so an error leaves the
 * target as it was.
 */
#include "row_view.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace regscope::viewmodel {

// Covers the members that describe the property; "currentValue" is read and written as JSON but
// not listed. A new row member needs an entry here as well as a branch in ToJson and FromJson.
const std::map<std::string, std::string> kRowFieldNames = {
    {"registerType", "RegisterType"},
    {"address", "Address"},
    {"dataType", "DataType"},
    {"name", "Name"},
    {"unit", "Unit"},
    {"swapRegister", "SwapRegister"},
    {"swapByte", "SwapByte"},
    {"scaling", "Scaling"},
    {"identifier", "Identifier"},
    {"writeFunctionCode", "WriteFunctionCode"},
};

namespace {

// Passes the length explicitly, so a string containing a zero byte is not cut short.
void put(model::JsonWriter& w, const char* key, const std::string& v) {
  w.Key(key);
  w.String(v.c_str(), rapidjson::SizeType(v.size()));
}

}  // namespace

// DataType, Identifier, WriteFunctionCode and CurrentValue are not touched and keep what the row
// held before.
Error ModbusRowView::UpdateViewModel() {
  if (!bound_) return Error(common::kCodeFailed, "No bound model.");
  const ModbusThingModelProperty& p = *bound_;
  Name = p.BasicProperty.name;
  Address = p.RegisterAddress;
  RegisterType = p.OperateType;
  Unit = p.BasicProperty.SpecString("unit");
  // The property stores the switches as integers, and a nonzero value counts as on. The names
  // differ: the row's SwapRegister is reverseRegister and its SwapByte is swap16.
  SwapRegister = p.OriginalDataType.specs.reverseRegister != 0;
  SwapByte = p.OriginalDataType.specs.swap16 != 0;
  Scaling = p.Scaling;
  return Error();
}

Error ModbusRowView::UpdateBoundModel() {
  ModbusThingModelProperty p;
  Error e = NewPropertyFromRow(*this, p);
  if (e.failed()) return e;
  // Reached only with a complete, validated property, which is why the old model survives an
  // error.
  bound_ = std::move(p);
  return Error();
}

ModbusThingModelProperty ModbusRowView::GetProperty() const {
  return bound_ ? *bound_ : ModbusThingModelProperty();
}

void ModbusRowView::ToJson(model::JsonWriter& w) const {
  w.StartObject();
  w.Key("currentValue");
  w.Double(CurrentValue);
  put(w, "registerType", RegisterType);
  put(w, "address", Address);
  put(w, "dataType", DataType);
  put(w, "name", Name);
  put(w, "unit", Unit);
  w.Key("swapRegister");
  w.Bool(SwapRegister);
  w.Key("swapByte");
  w.Bool(SwapByte);
  w.Key("scaling");
  w.Double(Scaling);
  put(w, "identifier", Identifier);
  w.Key("writeFunctionCode");
  w.Uint(WriteFunctionCode);
  w.EndObject();
}

std::string ModbusRowView::ToJsonText() const {
  rapidjson::StringBuffer sb;
  model::JsonWriter w(sb);
  ToJson(w);
  return sb.GetString();
}

Error ModbusRowView::FromJson(const rapidjson::Value& v) {
  if (!v.IsObject()) return Error(common::kCodeInvalid, "a row must be a JSON object");
  // The copy includes the bound model, so assigning it back at the end keeps the binding.
  ModbusRowView r = *this;
  for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
    const std::string key(m->name.GetString(), m->name.GetStringLength());
    const rapidjson::Value& x = m->value;
    // Stays true when no branch matches, so unknown keys are skipped. A repeated key is applied
    // each time and the last one wins.
    bool ok = true;
    auto text = [&](std::string& field) {
      ok = x.IsString();
      if (ok) field.assign(x.GetString(), x.GetStringLength());
    };
    auto number = [&](double& field) {
      // Integers are accepted too: 2 is stored as 2.0.
      ok = x.IsNumber();
      if (ok) field = x.GetDouble();
    };
    auto flag = [&](bool& field) {
      ok = x.IsBool();
      if (ok) field = x.GetBool();
    };
    if (key == "currentValue") {
      number(r.CurrentValue);
    } else if (key == "registerType") {
      text(r.RegisterType);
    } else if (key == "address") {
      text(r.Address);
    } else if (key == "dataType") {
      text(r.DataType);
    } else if (key == "name") {
      text(r.Name);
    } else if (key == "unit") {
      text(r.Unit);
    } else if (key == "swapRegister") {
      flag(r.SwapRegister);
    } else if (key == "swapByte") {
      flag(r.SwapByte);
    } else if (key == "scaling") {
      number(r.Scaling);
    } else if (key == "identifier") {
      text(r.Identifier);
    } else if (key == "writeFunctionCode") {
      // IsUint rules out negative numbers and fractions. Without the upper limit the cast would
      // wrap, turning 300 into 44.
      ok = x.IsUint() && x.GetUint() <= 255;
      if (ok) r.WriteFunctionCode = uint8_t(x.GetUint());
    }
    if (!ok) return Error(common::kCodeInvalid, "row member \"" + key + "\" has the wrong type");
  }
  *this = std::move(r);
  return Error();
}

Error NewPropertyFromRow(const ModbusRowView& row, ModbusThingModelProperty& out) {
  uint16_t address = 0;
  std::string why;
  // The address is checked first because NewModbusProperty takes it as a number. The whole row
  // goes into the message so that the faulty entry can be found.
  if (!model::ParseHexAddress(row.Address, address, why)) {
    return Error(common::kCodeInvalid, "Unable to parse address [" + row.Address + "]: " + why +
                                           ", row is: " + row.ToJsonText());
  }
  ModbusThingModelProperty p;
  Error e = model::NewModbusProperty(row.RegisterType, address, row.DataType, p);
  // The outer code is the invalid-input one whatever the inner code was; Text() keeps the inner
  // code readable, as in "[100002] Not a valid OperateType".
  if (e.failed()) return Error(common::kCodeInvalid, e.Text());
  p.OriginalDataType.specs.swap16 = row.SwapByte ? 1 : 0;
  p.OriginalDataType.specs.reverseRegister = row.SwapRegister ? 1 : 0;
  p.WriteFunctionCode = row.WriteFunctionCode;
  p.Scaling = row.Scaling;
  p.BasicProperty.name = row.Name;
  p.BasicProperty.SetSpecString("unit", row.Unit);
  // An empty identifier leaves the generated one in place. Name and identifier are set before
  // Validate because its message quotes both.
  if (!row.Identifier.empty()) p.SetIdentifier(row.Identifier);
  e = p.Validate();
  if (e.failed()) return e;
  out = std::move(p);
  return Error();
}

ModbusRowView RowFromProperty(const ModbusThingModelProperty& p) {
  ModbusRowView row;
  // Binding has to come first, since UpdateViewModel reads the bound model. Being unbound is its
  // only error, so the result needs no check here.
  row.Bind(p);
  row.UpdateViewModel();
  // These are the property fields UpdateViewModel leaves out. CurrentValue stays 0 because it
  // isn't taken from the property.
  row.DataType = p.OriginalDataType.type;
  row.Identifier = p.Identifier;
  row.WriteFunctionCode = p.WriteFunctionCode;
  return row;
}

}  // namespace regscope::viewmodel
