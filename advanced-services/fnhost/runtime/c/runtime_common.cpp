#include "runtime_common.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "fnh_b64.h"

std::string fnh_rt_b64_encode(const std::string& in) { return fnh_b64_encode(in); }
bool fnh_rt_b64_decode(const std::string& in, std::string& out) { return fnh_b64_decode(in, out); }

int fnh_rt_host_port() {
  // A runtime started by an execution engine is told the engine's task port instead.
  const char* given = getenv("FNHOST_TASK_PORT");
  if (given && atoi(given) > 0 && atoi(given) < 65536) return atoi(given);
  // Offset of the listen port in the host's status region.
  const off_t kPortOffset = 1629644;
  const char* dir = getenv("CORVEX_RUN_DIR");
  std::string path = std::string(dir && dir[0] ? dir : "/corvex/run") + "/fnhost/fnhost_shm_handle";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 8089;
  uint8_t b[4];
  ssize_t n = pread(fd, b, sizeof b, kPortOffset);
  close(fd);
  if (n != 4) return 8089;
  int32_t port =
      int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  return port > 0 && port < 65536 ? port : 8089;
}
