// The console's request and reply records as they travel through the cloud bridge.
//
// Request payload: {"data": text}, the text itself JSON: {"requestId","version","method",
// "protocol","device":{"productKey","deviceName"},"params": any}.
// Reply payload: {"data": text, "device": {"productKey","deviceName"}}, the text JSON:
// {"requestId","method","protocol","version":"1.0","code": decimal text,"errorMessage"
// (left out when empty),"data" (left out when there is none)}.
#ifndef REGSCOPE_MAIN_CONSOLE_H
#define REGSCOPE_MAIN_CONSOLE_H

#include <string>

namespace regscope::service {

struct ConsoleRequest {
  std::string requestId;
  std::string version;
  std::string method;
  std::string protocol;
  std::string productKey;
  std::string deviceName;
  std::string params;  // Raw JSON; empty when absent.
};

// Reads a payload as far as it goes: members that are missing or of the wrong type stay
// empty. `outer_error` / `inner_error` describe why the outer object or the inner request
// did not parse fully (empty when they did).
ConsoleRequest ParseConsoleRequest(const std::string& payload, std::string& outer_error,
                                   std::string& inner_error);

// True when the protocol begins with "modbus" in any letter case.
bool IsModbusProtocol(const std::string& protocol);

struct ConsoleReply {
  int code = 0;
  std::string message;
  std::string data;  // Raw JSON; empty when there is none.
};

std::string BuildReplyPayload(const ConsoleRequest& request, const std::string& product_key,
                              const std::string& device_name, const ConsoleReply& reply);

// Compact JSON text of a string value.
std::string JsonString(const std::string& s);

}  // namespace regscope::service

#endif
