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

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvex/json_parse.h"
#include "corvex/settings.h"

namespace {

constexpr size_t kMaxLine = 8192;
constexpr int kLevelRefreshSeconds = 2;

std::mutex g_mu;  // guards the module name and the file table, never held while writing
std::string g_module;
struct LogFile;
void close_log_file(LogFile* f);
// A writer holds its own reference to the file for the whole line, so that log_destroy or a
// new log_init on another thread cannot close the file under it: the last reference closes.
std::shared_ptr<LogFile> share_log_file(LogFile* f) {
  return std::shared_ptr<LogFile>(f, close_log_file);
}
std::shared_ptr<LogFile> g_main;
// Sub-module files live until log_destroy or the end of the process.
std::map<std::string, std::shared_ptr<LogFile>> g_subs;

// Debug lines only when the settings ask for them.
constexpr int kDefaultLevel = 1;
constexpr long long kDefaultFileSize = 4 << 20;
constexpr int kDefaultFileCount = 2;
constexpr int kMaxFileCount = 20;
std::atomic<int> g_min_level{kDefaultLevel};
std::atomic<long long> g_file_size{kDefaultFileSize};
std::atomic<int> g_file_count{kDefaultFileCount};
// Whether lines also go to standard error (CORVEX_LOG_STDERR=0 turns it off).
std::atomic<bool> g_to_stderr{true};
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

// The settings of one logger settings file; -1 where the file does not give one.
struct Settings {
  int level = -1;
  long long file_size = -1;
  int file_count = -1;
};

long long number_of(const rapidjson::Value& v) {
  if (v.IsInt64()) return v.GetInt64();
  if (v.IsString()) {
    const char* s = v.GetString();
    char* end = nullptr;
    long long n = strtoll(s, &end, 10);
    if (*s && end && *end == '\0') return n;
  }
  return -1;
}

Settings settings_from_file(const std::string& path) {
  Settings out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
  fclose(f);
  rapidjson::Document d;
  if (!corvex::json::parse(d, text) || !d.IsObject()) return out;
  auto it = d.FindMember("gw_logger_level");
  if (it != d.MemberEnd()) {
    if (it->value.IsString()) out.level = parse_level(it->value.GetString());
    if (it->value.IsInt()) out.level = it->value.GetInt();
  }
  it = d.FindMember("gw_logger_file_size");
  if (it != d.MemberEnd()) out.file_size = number_of(it->value);
  it = d.FindMember("gw_logger_file_count");
  if (it != d.MemberEnd()) out.file_count = int(number_of(it->value));
  return out;
}

// Re-reads the settings at most every few seconds, so an operator's change takes effect
// without a restart and a busy logger does not stat files on every line. Each setting comes
// from the primary file, else from the secondary one, else its default.
void refresh_level() {
  time_t now = time(nullptr);
  time_t last = g_level_checked.load(std::memory_order_relaxed);
  if (now - last < kLevelRefreshSeconds && last != 0) return;
  if (!g_level_checked.compare_exchange_strong(last, now)) return;
  const Settings primary =
      settings_from_file(corvex::run_path("/corvex/run/config-manager/logger/primary.json"));
  const Settings secondary =
      settings_from_file(corvex::run_path("/corvex/run/config-manager/logger/secondary.json"));
  const int lvl = primary.level >= 0 ? primary.level : secondary.level;
  g_min_level.store(lvl < 0 ? kDefaultLevel : lvl, std::memory_order_relaxed);
  const long long size = primary.file_size > 0 ? primary.file_size : secondary.file_size;
  g_file_size.store(size > 0 ? size : kDefaultFileSize, std::memory_order_relaxed);
  const int count = primary.file_count >= 0 ? primary.file_count : secondary.file_count;
  g_file_count.store(count >= 0 ? std::min(count, kMaxFileCount) : kDefaultFileCount,
                     std::memory_order_relaxed);
}

std::string log_path(const std::string& name) {
  return corvex::run_path("/corvex/run/log") + "/" + name + ".log";
}

// One log file. The descriptor number stays the same for the file's life: a rotation puts the
// new file under the same number (dup2), so a line written by another thread at that moment
// lands in the old or the new file, never in an unrelated one.
struct LogFile {
  std::string name;
  int fd = -1;
  std::atomic<long long> size{0};
  std::mutex rotate_mu;
};

int open_log_fd(const std::string& name) {
  std::string dir = corvex::run_path("/corvex/run/log");
  corvex::make_dirs(dir, 0700);
  return open(log_path(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

LogFile* open_log_file(const std::string& name) {
  int fd = open_log_fd(name);
  if (fd < 0) return nullptr;
  auto* f = new LogFile;
  f->name = name;
  f->fd = fd;
  struct stat st;
  if (fstat(fd, &st) == 0) f->size = st.st_size;
  return f;
}

void close_log_file(LogFile* f) {
  if (!f) return;
  close(f->fd);
  delete f;
}

// Moves <name>.log to <name>.log.1, .1 to .2 and so on, dropping the oldest, then starts a new
// <name>.log; with no old files kept, the file is only emptied.
void rotate(LogFile* f) {
  std::lock_guard<std::mutex> lock(f->rotate_mu);
  const long long cap = g_file_size.load(std::memory_order_relaxed);
  if (f->size.load() < cap) return;  // another thread rotated it meanwhile
  const int keep = g_file_count.load(std::memory_order_relaxed);
  const std::string path = log_path(f->name);
  if (keep == 0) {
    if (ftruncate(f->fd, 0) == 0) f->size = 0;
    return;
  }
  unlink((path + "." + std::to_string(keep)).c_str());
  for (int i = keep - 1; i >= 1; --i)
    rename((path + "." + std::to_string(i)).c_str(), (path + "." + std::to_string(i + 1)).c_str());
  rename(path.c_str(), (path + ".1").c_str());
  int fd = open_log_fd(f->name);
  if (fd < 0) return;
  if (dup2(fd, f->fd) >= 0) f->size = 0;
  close(fd);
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

void emit(LogFile* f, int level, const std::string& who, const char* file, const char* func,
          int line, const char* fmt, va_list ap) {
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
  if (f) {
    write_all(f->fd, buf, len);
    if ((f->size += (long long)len) >= g_file_size.load(std::memory_order_relaxed)) rotate(f);
  }
  if (!f || g_to_stderr.load(std::memory_order_relaxed)) write_stderr(buf, len);
}

int do_init(const char* module) {
  if (!module || !*module) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  g_module = safe_name(module);
  const char* to_stderr = getenv("CORVEX_LOG_STDERR");
  g_to_stderr = !(to_stderr && strcmp(to_stderr, "0") == 0);
  g_level_checked.store(0);
  refresh_level();
  g_main = share_log_file(open_log_file(g_module));
  return 0;
}

}  // namespace

extern "C" int log_init(const char* module, int, int, int) { return do_init(module); }

extern "C" int log_layered_init(const char* module, int) { return do_init(module); }

extern "C" void log_print(int level, const char*, const char*, const char* file, const char* func,
                          int line, const char* fmt, ...) {
  std::string who;
  std::shared_ptr<LogFile> f;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    who = g_module.empty() ? "-" : g_module;
    f = g_main;
  }
  va_list ap;
  va_start(ap, fmt);
  emit(f.get(), level, who, file, func, line, fmt, ap);
  va_end(ap);
}

extern "C" void log_sub_print(int level, const char* sub, const char* file, const char* func,
                              int line, const char* fmt, ...) {
  std::string name = safe_name(sub);
  std::string who;
  std::shared_ptr<LogFile> f;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    who = (g_module.empty() ? std::string("-") : g_module) + "." + name;
    auto it = g_subs.find(name);
    if (it == g_subs.end()) {
      // Bounded: a runaway number of sub-modules shares the main file instead.
      if (g_subs.size() < 256) f = share_log_file(open_log_file(who));
      if (f) g_subs[name] = f;
    } else {
      f = it->second;
    }
    if (!f) f = g_main;
  }
  va_list ap;
  va_start(ap, fmt);
  emit(f.get(), level, who, file, func, line, fmt, ap);
  va_end(ap);
}

extern "C" void log_destroy(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_main.reset();
  g_subs.clear();
}
