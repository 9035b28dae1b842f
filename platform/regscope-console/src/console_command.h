// regscope-console: plays the cloud console from a shell. Sends one debugger request to a
// running gateway through the cloud bridge's console role and prints the reply.
#ifndef REGSCOPE_CONSOLE_COMMAND_H
#define REGSCOPE_CONSOLE_COMMAND_H

#include <string>
#include <vector>

namespace corvex::console {

struct Options {
  std::string method;
  std::string params;               // JSON text; empty for none.
  std::string gateway_product_key;  // Read from the configuration service when empty.
  std::string gateway_device_name;
  std::string device_product_key = "a1Modbus001";
  std::string device_name = "slave-1";
  std::string protocol = "modbus-tcp";
  int timeout_ms = 15000;
};

// Reads the command line; false with the usage or the reason in `error`.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// The debugger request for `options` with `request_id`.
std::string BuildRequest(const Options& options, const std::string& request_id);

// Sends the request and waits for its reply. Returns the process status: 0 when the reply's
// code is "0", 1 for another code, 2 when no reply came or the bus failed; `out` gets the
// reply's data text (or the reason).
int Run(const Options& options, std::string& out);

}  // namespace corvex::console

#endif
