#include "corvex/settings.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

// Read on every call rather than cached: tests start several private buses in one process.
// The environment of a running service does not change, so this costs nothing there.
std::string current_run_dir() {
  const char* env = getenv("CORVEX_RUN_DIR");
  std::string d = (env && *env) ? env : CORVEX_DEFAULT_RUN_DIR;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

}  // namespace

extern "C" const char* corvex_bus_address(void) {
  const char* env = getenv("CORVEX_BUS_ADDRESS");
  return (env && *env) ? env : CORVEX_DEFAULT_BUS_ADDRESS;
}

extern "C" const char* corvex_run_dir(void) {
  // The text must outlive the call; one slot per thread keeps concurrent callers apart.
  thread_local std::string dir;
  dir = current_run_dir();
  return dir.c_str();
}

extern "C" int corvex_run_path(const char* fixed, char* out, size_t out_size) {
  if (!out || out_size == 0) return -1;
  out[0] = '\0';
  if (!fixed) return -1;
  std::string p = corvex::run_path(fixed);
  if (p.size() + 1 > out_size) return -1;
  memcpy(out, p.c_str(), p.size() + 1);
  return 0;
}

extern "C" int corvex_make_dirs(const char* path, mode_t mode) {
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  std::string p(path);
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
  }
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

namespace corvex {

std::string run_path(const std::string& fixed) {
  static const std::string prefix = CORVEX_DEFAULT_RUN_DIR;
  if (fixed.compare(0, prefix.size(), prefix) == 0 &&
      (fixed.size() == prefix.size() || fixed[prefix.size()] == '/')) {
    return current_run_dir() + fixed.substr(prefix.size());
  }
  return fixed;
}

int make_dirs(const std::string& path, mode_t mode) { return corvex_make_dirs(path.c_str(), mode); }

}  // namespace corvex
