/*
 * Formats a log line, wraps it in a JSON record, sends that over a local UDP socket and, if asked,
 * echoes it to standard output. One process-wide state, guarded by its mutex, holds the names, the
 * options and the socket. Log does the formatting before it takes the lock, then sends and echoes
 * under it. The socket is opened by the first record that needs it and again after a failure or a
 * new InitLog.
 */
#include "log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "corvex/clock.h"
#include "corvex/thread_annotations.h"

namespace regscope::common {

namespace {

// Counted in bytes of the content before JSON escaping, so the finished record can be longer.
constexpr size_t kMaxContent = 3584;

// Lines may come from any thread; one lock keeps each record and its echo whole.
struct LogState {
  corvex::Mutex mu;
  std::string module GUARDED_BY(mu) = "DebuggerProxy";
  std::string sub_module GUARDED_BY(mu);
  LogOptions options GUARDED_BY(mu);
  // -1 means no socket; send_record then opens one.
  int fd GUARDED_BY(mu) = -1;
  // When "Unable to connect to log server." was last shown.
  int64_t last_report_ms GUARDED_BY(mu) = -1;
};

LogState& state() {
  static LogState* s = new LogState();  // Outlives every static that might still log.
  return *s;
}

const char* severity_name(Severity s) {
  switch (s) {
    case Severity::kDebug:
      return "DEBUG";
    case Severity::kInfo:
      return "INFO";
    case Severity::kWarning:
      return "WARNING";
    case Severity::kMilestone:
      return "MILESTONE";
  }
  return "INFO";
}

// Returns a pointer into `file`, not a copy: "a/b.cpp" gives "b.cpp".
const char* base_name(const char* file) {
  const char* slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

struct Stamp {
  char date[48];
  char time[48];
};

Stamp now_stamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  Stamp s;
  snprintf(s.date, sizeof s.date, "%d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // Microseconds are padded to six digits, so 5000 shows as 005000.
  snprintf(s.time, sizeof s.time, "%02d:%02d:%02d:%06d", tm.tm_hour, tm.tm_min, tm.tm_sec,
           int(tv.tv_usec));
  return s;
}

std::string build_record(const LogState& st, Severity severity, const char* file,
                         const char* function, int line, const std::string& content,
                         const Stamp& stamp) REQUIRES(st.mu) {
  const std::string cut = CutAtCharacter(content, kMaxContent);
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  auto str = [&w](const char* key, const std::string& v) {
    w.Key(key);
    w.String(v.c_str(), rapidjson::SizeType(v.size()));
  };
  w.StartObject();
  str("content", cut);
  w.Key("content_size");
  // The size of the cut text, not of the message as it was logged.
  w.Uint64(cut.size());
  str("request_id", "");
  w.Key("pid");
  w.Int(int(getpid()));
  str("severity", severity_name(severity));
  str("function", function ? function : "");
  w.Key("line");
  w.Int(line);
  str("file", base_name(file ? file : ""));
  str("module_name", st.module);
  str("sub_module_name", "");
  str("version", "1.0");
  str("msg_type", "log_msg");
  str("date", stamp.date);
  str("time", stamp.time);
  w.EndObject();
  return sb.GetString();
}

// Sends one datagram; when the collector cannot be reached the socket is opened afresh for the
// next record.
void send_record(LogState& st, const std::string& record) REQUIRES(st.mu) {
  if (st.fd < 0) {
    st.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(st.options.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket sends nothing; it fixes the destination and lets a later send report
    // that the port is closed.
    if (st.fd >= 0 && connect(st.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(st.fd);
      st.fd = -1;
    }
  }
  // An error here often stems from an earlier datagram that was refused. The current record is
  // dropped, not sent again.
  if (st.fd >= 0 && send(st.fd, record.data(), record.size(), MSG_NOSIGNAL) >= 0) return;
  if (st.fd >= 0) {
    close(st.fd);
    st.fd = -1;
  }
  // A missing collector makes every other datagram fail; once a minute is enough to say so.
  const int64_t now = corvex::mono_ms();
  // The first failure is reported at once because the field starts at -1. With failures at 1000,
  // 30000 and 61000 ms, the first and the third are reported.
  if (st.last_report_ms < 0 || now - st.last_report_ms >= 60000) {
    st.last_report_ms = now;
    fputs("Unable to connect to log server.\n", st.options.echo_stdout ? stdout : stderr);
    fflush(st.options.echo_stdout ? stdout : stderr);
  }
}

}  // namespace

std::string CutAtCharacter(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void InitLog(const std::string& module, const std::string& sub_module, const LogOptions& options) {
  LogState& st = state();
  corvex::MutexLock<corvex::Mutex> lock(st.mu);
  st.module = module;
  st.sub_module = sub_module;
  st.options = options;
  // The port is read only when a socket is opened, so the old one must go for a new port to take
  // effect.
  if (st.fd >= 0) close(st.fd);
  st.fd = -1;
}

std::string LogRecord(Severity severity, const char* file, const char* function, int line,
                      const std::string& content) {
  LogState& st = state();
  corvex::MutexLock<corvex::Mutex> lock(st.mu);
  return build_record(st, severity, file, function, line, content, now_stamp());
}

void Log(Severity severity, const char* file, const char* function, int line, const char* fmt,
         ...) {
  char small[1024];
  va_list ap;
  va_start(ap, fmt);
  // Returns the full length even when the text did not fit. A length of 1023 still fits beside the
  // NUL; 1024 needs the second pass.
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string content;
  if (size_t(n) < sizeof small) {
    content.assign(small, size_t(n));
  } else {
    // One byte more for the NUL that vsnprintf writes; the resize below drops it again. The
    // argument list was used up by the first pass and has to be started anew.
    content.resize(size_t(n) + 1);
    va_start(ap, fmt);
    vsnprintf(&content[0], content.size(), fmt, ap);
    va_end(ap);
    content.resize(size_t(n));
  }

  LogState& st = state();
  corvex::MutexLock<corvex::Mutex> lock(st.mu);
  // Taken once, so that the record and its echo show the same time.
  const Stamp stamp = now_stamp();
  send_record(st, build_record(st, severity, file, function, line, content, stamp));
  if (st.options.echo_stdout) {
    // The echo is cut like the record. A newline is added only when the text does not end in one,
    // and the test for empty text must precede back().
    const std::string cut = CutAtCharacter(content, kMaxContent);
    printf("%s %s [%s] [%s(pid=%d) (%s@%s:%d)]: %s%s", stamp.date, stamp.time,
           severity_name(severity), st.module.c_str(), int(getpid()), function ? function : "",
           base_name(file ? file : ""), line, cut.c_str(),
           (!cut.empty() && cut.back() == '\n') ? "" : "\n");
    fflush(stdout);
  }
}

}  // namespace regscope::common
