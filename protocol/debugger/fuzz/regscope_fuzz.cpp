// Outside input of regscope: console payloads from the cloud, rows in them, and register bytes
// and value texts that the property model converts. The first byte picks the path.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "common/json_input.h"
#include "main/console.h"
#include "model/property.h"
#include "viewmodel/row_view.h"

using regscope::model::ModbusThingModelProperty;

// The first four bytes steer the run and the rest is the text or register data, so shorter inputs
// are dropped. A selector divisible by 3 runs a console request through parsing, reply and row
// model; remainder 1 decodes raw register bytes, and remainder 2 encodes a text first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);

  if (selector % 3 == 0) {
    std::string outer, inner;
    // Both error texts are ignored on purpose of coverage: the reply is built from whatever fields
    // were filled, even after a failed parse.
    regscope::service::ConsoleRequest r =
        regscope::service::ParseConsoleRequest(text, outer, inner);
    regscope::service::ConsoleReply reply;
    reply.message = r.method;
    regscope::service::BuildReplyPayload(r, r.productKey, r.deviceName, reply);
    rapidjson::Document d;
    if (regscope::common::ParseJson(r.params, d).empty()) {
      regscope::viewmodel::ModbusRowView row;
      // Each step runs only if the one before it succeeded.
      if (!row.FromJson(d).failed() && !row.UpdateBoundModel().failed()) row.UpdateViewModel();
    }
    return 0;
  }

  // A property from the fuzzer's choice of type and options.
  static const char* const kTypes[] = {"int16",  "uint16", "int32", "uint32",
                                       "int64",  "uint64", "float", "double",
                                       "string", "bool",   "INT16", "customized data"};
  static const double kScalings[] = {0,  0.0001, 0.001, 0.01,  0.1, 1,
                                     10, 100,    1000,  10000, 0.5, -3e300};
  ModbusThingModelProperty p;
  if (regscope::model::NewModbusProperty("holdingRegister", data[1],
                                         kTypes[data[2] % (sizeof kTypes / sizeof *kTypes)], p)
          .failed())
    return 0;
  // data[3] serves three choices. For 0x41, which is 65, 65 % 12 = 5 picks scaling 1, bit 6 sets
  // reverseRegister and bit 7 leaves swap16 off.
  p.Scaling = kScalings[data[3] % (sizeof kScalings / sizeof *kScalings)];
  p.OriginalDataType.specs.reverseRegister = data[3] & 0x40;
  p.OriginalDataType.specs.swap16 = data[3] & 0x80;
  // Gives 0 to 7, zero included, independent of the chosen type.
  p.OriginalDataType.specs.registerCount = data[1] % 8;
  std::string value;
  if (selector % 3 == 1) {
    p.ParseRegisterByteStream(std::vector<uint8_t>(data + 4, data + size), value);
  } else {
    std::vector<uint8_t> bytes;
    // Bytes that the model has produced itself are read back with the same property.
    if (!p.CreateByteStream(text, bytes).failed()) p.ParseRegisterByteStream(bytes, value);
  }
  return 0;
}
