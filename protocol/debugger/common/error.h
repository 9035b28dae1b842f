// The error record of the Modbus debugger: the result of every fallible operation of the
// property model and the wire record ({"code","message","params"}) that the Modbus debugging
// driver answers with. Code 0 means no error.
#ifndef REGSCOPE_COMMON_ERROR_H
#define REGSCOPE_COMMON_ERROR_H

#include <string>

#include "corvex/codes.h"

namespace regscope::common {

// Codes the debugger uses (its own meanings, distinct from the gateway's general family).
constexpr int kCodeOk = corvex::kOk;
// A driver answer that could not be read keeps this preset code.
constexpr int kCodeUninitialized = 100001;
// Bad parameters, bad configuration, values that do not fit.
constexpr int kCodeInvalid = 100002;
// A bus call failed, or data from the slave cannot be used.
constexpr int kCodeFailed = 100009;
// The cloud bridge's answer, "unknown error", until one has been read.
constexpr int kCodeBridgeUnanswered = -1;

struct Error {
  int code = kCodeOk;
  std::string message;
  // Raw JSON text; empty when there is none (then left out of the JSON form).
  std::string params;

  Error() = default;
  Error(int c, std::string m, std::string p = std::string())
      : code(c), message(std::move(m)), params(std::move(p)) {}

  bool failed() const { return code != kCodeOk; }
  // The text form used when an error is wrapped into another: "[code] message".
  std::string Text() const;
  // {"code":..,"message":..,"params":..} with "params" left out when empty.
  std::string ToJson() const;
  // Reads a driver answer. Members that are absent keep their values; false (and nothing
  // changed) when the text is not a JSON object.
  bool FromJson(const std::string& text);
};

}  // namespace regscope::common

#endif
