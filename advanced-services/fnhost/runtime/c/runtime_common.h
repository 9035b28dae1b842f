// Helpers of the native runtime: base64 and the host's WebSocket port.
#ifndef FNHOST_RUNTIME_COMMON_H
#define FNHOST_RUNTIME_COMMON_H

#include <string>

std::string fnh_rt_b64_encode(const std::string& in);
bool fnh_rt_b64_decode(const std::string& in, std::string& out);
// The port the host listens on: read from its status region under CORVEX_RUN_DIR (default
// "/corvex/run"), 8089 when it cannot be read.
int fnh_rt_host_port();

#endif
