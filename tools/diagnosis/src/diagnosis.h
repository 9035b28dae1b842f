// netdoctor's run: initialisation (bus, identity and endpoint from the configuration
// service) and the chain of checks, each printed as one status line, stopping at the first
// failure. Everything is logged only in verbose mode.
#ifndef NETDOCTOR_DIAGNOSIS_H
#define NETDOCTOR_DIAGNOSIS_H

#include <dbus/dbus.h>
#include <stdio.h>

#include "settings.h"

namespace netdoctor {

// The gateway's identity and cloud endpoint; field sizes include the terminating zero.
struct GatewayRecord {
  char product_key[32 + 1];
  char device_name[32 + 1];
  char device_secret[60 + 1];
  char domain[128];
  char host[128];
  char port[12];
  const char* ca_cert;
};

struct Diagnosis {
  bool verbose = false;
  Settings settings;
  GatewayRecord gw{};
  DBusConnection* conn = nullptr;
  FILE* out = stdout;
  int in_fd = 0;               // where the prompt's answer is read
  int config_retry_ms = 1000;  // pause between rounds of configuration reads
};

// Logs one line through the logging library when verbose mode is on.
void diag_log(int level, const char* file, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void diag_set_verbose(bool on);

// Opens the bus connection and reads identity and endpoint (status lines "Get gatewayTriple",
// "Get gatewayDomain"). Returns 0, or -1 when initialisation failed.
int diagnosis_init(Diagnosis& d);
// The chain of checks; returns 0 when every check run passed (or the user answered "n").
int diagnosis_checkOrvikConnect(Diagnosis& d);
// Closes the bus connection.
void diagnosis_release(Diagnosis& d);

// One whole run as the command does it (dotted line, init, checks, note, release).
void diagnosis_run(Diagnosis& d);

// Reads the answer to the login prompt from `fd`: true for "y", false for "n" or end of
// input; any other character writes a backspace to `out` and is ignored.
bool read_confirmation(int fd, FILE* out);

}  // namespace netdoctor

#define DIAG_LOG(level, ...) \
  ::netdoctor::diag_log((level), __FILE__, __func__, __LINE__, __VA_ARGS__)

#endif
