#include "slog.h"

#include <fcntl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "corvex/json_parse.h"
#include "corvex/settings.h"

namespace {

constexpr size_t kMaxLine = 8192;
constexpr int kLevelRefreshSeconds = 2;

std::mutex g_mu;  // guards the module name and the file table, never held while writing
std::string g_module;
std::atomic<int> g_main_fd{-1};
std::map<std::string, int> g_sub_fds;

std::atomic<int> g_min_level{0};
std::atomic<time_t> g_level_checked{0};

const char* level_name(int level) {
  switch (level) {
    case 0:
      return "DEBUG";
    case 1:
      return "INFO";
    case 2:
      return "WARN";
    case 3:
      return "ERROR";
    case 4:
      return "FATAL";
    case 5:
      return "NOTICE";
    default:
      return "LOG";
  }
}

// "gw_logger_level" may hold a number or a level name.
int parse_level(const std::string& v) {
  if (v.empty()) return -1;
  if (v.find_first_not_of("0123456789") == std::string::npos) return atoi(v.c_str());
  std::string s;
  for (char c : v) s += char(tolower(static_cast<unsigned char>(c)));
  if (s == "debug") return 0;
  if (s == "info" || s == "information") return 1;
  if (s == "warn" || s == "warning") return 2;
  if (s == "error") return 3;
  if (s == "fatal") return 4;
  return -1;
}

int level_from_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
  fclose(f);
  rapidjson::Document d;
  if (!corvex::json::parse(d, text) || !d.IsObject()) return -1;
  auto it = d.FindMember("gw_logger_level");
  if (it == d.MemberEnd()) return -1;
  if (it->value.IsString()) return parse_level(it->value.GetString());
  if (it->value.IsInt()) return it->value.GetInt();
  return -1;
}

// Re-reads the level at most every few seconds, so an operator's change takes effect
// without a restart and a busy logger does not stat files on every line.
void refresh_level() {
  time_t now = time(nullptr);
  time_t last = g_level_checked.load(std::memory_order_relaxed);
  if (now - last < kLevelRefreshSeconds && last != 0) return;
  if (!g_level_checked.compare_exchange_strong(last, now)) return;
  int lvl = level_from_file(corvex::run_path("/corvex/run/config-manager/logger/primary.json"));
  if (lvl < 0)
    lvl = level_from_file(corvex::run_path("/corvex/run/config-manager/logger/secondary.json"));
  g_min_level.store(lvl < 0 ? 0 : lvl, std::memory_order_relaxed);
}

int open_log_file(const std::string& name) {
  std::string dir = corvex::run_path("/corvex/run/log");
  corvex::make_dirs(dir, 0750);
  std::string path = dir + "/" + name + ".log";
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

std::string safe_name(const char* s) {
  std::string out;
  for (const char* p = s; p && *p && out.size() < 128; ++p) {
    char c = *p;
    out += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  }
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  return out;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

// Standard error gets the line only when it can take it now: a stuck reader of a pipe must
// not stall the service.
void write_stderr(const char* p, size_t n) {
  struct pollfd pfd = {STDERR_FILENO, POLLOUT, 0};
  if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT)) {
    ssize_t w = write(STDERR_FILENO, p, n);
    (void)w;
  }
}

void emit(int fd, int level, const std::string& who, const char* file, const char* func, int line,
          const char* fmt, va_list ap) {
  refresh_level();
  if (level != 5 && level < g_min_level.load(std::memory_order_relaxed)) return;

  char buf[kMaxLine];
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%s] %s %s:%s:%d ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   ts.tv_nsec / 1000000, level_name(level), who.c_str(), file ? file : "-",
                   func ? func : "-", line);
  if (n < 0) return;
  size_t len = size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1;
  int m = vsnprintf(buf + len, sizeof buf - len, fmt ? fmt : "", ap);
  if (m > 0) len += size_t(m) < sizeof buf - len ? size_t(m) : sizeof buf - len - 1;
  // Messages often carry their own line end; add one only where missing.
  if (len == 0 || buf[len - 1] != '\n') {
    if (len >= sizeof buf - 1) len = sizeof buf - 2;
    buf[len++] = '\n';
  }
  if (fd >= 0) write_all(fd, buf, len);
  write_stderr(buf, len);
}

int do_init(const char* module) {
  if (!module || !*module) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  g_module = safe_name(module);
  int fd = open_log_file(g_module);
  int old = g_main_fd.exchange(fd);
  if (old >= 0) close(old);
  g_level_checked.store(0);
  return 0;
}

}  // namespace

extern "C" int log_init(const char* module, int, int, int) { return do_init(module); }

extern "C" int log_layered_init(const char* module, int) { return do_init(module); }

extern "C" void log_print(int level, const char*, const char*, const char* file, const char* func,
                          int line, const char* fmt, ...) {
  std::string who;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    who = g_module.empty() ? "-" : g_module;
  }
  va_list ap;
  va_start(ap, fmt);
  emit(g_main_fd.load(), level, who, file, func, line, fmt, ap);
  va_end(ap);
}

extern "C" void log_sub_print(int level, const char* sub, const char* file, const char* func,
                              int line, const char* fmt, ...) {
  std::string name = safe_name(sub);
  std::string who;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    who = (g_module.empty() ? std::string("-") : g_module) + "." + name;
    auto it = g_sub_fds.find(name);
    if (it == g_sub_fds.end()) {
      // Bounded: a runaway number of sub-modules shares the main file instead.
      fd = g_sub_fds.size() < 256 ? open_log_file(who) : -1;
      if (fd >= 0) g_sub_fds[name] = fd;
    } else {
      fd = it->second;
    }
    if (fd < 0) fd = g_main_fd.load();
  }
  va_list ap;
  va_start(ap, fmt);
  emit(fd, level, who, file, func, line, fmt, ap);
  va_end(ap);
}

extern "C" void log_destroy(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  int old = g_main_fd.exchange(-1);
  if (old >= 0) close(old);
  for (auto& kv : g_sub_fds) close(kv.second);
  g_sub_fds.clear();
}
