// Logging of the debugger: every line becomes one JSON record sent as a UDP datagram to the
// gateway's local log collector (127.0.0.1, port 12345 unless set otherwise), and with the
// echo option also a line on standard output. Never fails its caller.
#ifndef REGSCOPE_COMMON_LOG_H
#define REGSCOPE_COMMON_LOG_H

#include <string>

namespace regscope::common {

enum class Severity { kDebug, kInfo, kWarning, kMilestone };

constexpr int kDefaultLogPort = 12345;

struct LogOptions {
  bool echo_stdout = false;
  int port = kDefaultLogPort;
};

// Names the process's module and sub-module and takes the options; lines logged before go
// out with the defaults.
void InitLog(const std::string& module, const std::string& sub_module, const LogOptions& options);

void Log(Severity severity, const char* file, const char* function, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The record as it is sent (exposed for tests): `content` is cut to 3584 bytes at a UTF-8
// character boundary.
std::string LogRecord(Severity severity, const char* file, const char* function, int line,
                      const std::string& content);

// `text` cut to at most `max_bytes` without splitting a UTF-8 character.
std::string CutAtCharacter(const std::string& text, size_t max_bytes);

}  // namespace regscope::common

#define RS_LOG(sev, ...) ::regscope::common::Log((sev), __FILE__, __func__, __LINE__, __VA_ARGS__)
#define RS_DEBUG(...) RS_LOG(::regscope::common::Severity::kDebug, __VA_ARGS__)
#define RS_INFO(...) RS_LOG(::regscope::common::Severity::kInfo, __VA_ARGS__)
#define RS_WARN(...) RS_LOG(::regscope::common::Severity::kWarning, __VA_ARGS__)
#define RS_MILESTONE(...) RS_LOG(::regscope::common::Severity::kMilestone, __VA_ARGS__)

#endif
