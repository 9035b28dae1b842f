// RemoteTerminalDaemon: the stand-in for the gateway's remote terminal daemon. It holds no
// terminal; it only proves the gateway monitor's switch: started with the gateway's identity,
// it announces itself through its pid file and ends on SIGINT or SIGTERM.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "corvex/settings.h"
#include "slog_macros.h"

namespace {

// In the gateway monitor's folder of the run folder, where the monitor looks for it;
// CORVEX_RTD_PID_FILE overrides it.
std::string pid_file() {
  const char* p = getenv("CORVEX_RTD_PID_FILE");
  return p && *p ? p : corvex::run_path("/corvex/run/gwagent/sshd_agent.pid");
}

// Replaces the pid file: removes what is there (a link is removed, not followed) and creates a
// new file only we can write.
bool write_pid(const char* path) {
  if (unlink(path) != 0 && errno != ENOENT) return false;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text = std::to_string(getpid()) + "\n";
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: RemoteTerminalDaemon PRODUCT_KEY DEVICE_NAME < secret\n");
    return 1;
  }
  log_init("RemoteTerminalDaemon", 1, 0, 2);
  // The secret comes on standard input so that no other user can read it from our command line.
  char secret[256] = {0};
  if (!fgets(secret, sizeof secret, stdin)) {
    SLOG_ERROR("no device secret on standard input");
    return 1;
  }
  secret[strcspn(secret, "\r\n")] = '\0';
  if (!*secret) {
    SLOG_ERROR("empty device secret");
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const std::string file = pid_file();
  const char* path = file.c_str();
  // The folder is created owner-only when missing: no other user may replace the file in it.
  const std::string dir = file.substr(0, file.rfind('/'));
  if (!dir.empty()) corvex::make_dirs(dir, 0700);
  if (!write_pid(path)) {
    SLOG_ERROR("cannot write pid file %s: %s", path, strerror(errno));
    return 1;
  }
  SLOG_ALWAYS("remote terminal for %s/%s up, pid %d", argv[1], argv[2], int(getpid()));
  int sig = 0;
  sigwait(&set, &sig);
  unlink(path);
  SLOG_ALWAYS("remote terminal for %s/%s down (signal %d)", argv[1], argv[2], sig);
  log_destroy();
  return 0;
}
