// The "RemoteTerminalSwitch" service: starts and stops the remote terminal daemon shipped with
// the gateway. The device secret goes to the daemon through a pipe on its standard input, never
// on its command line, where every local user could read it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvex/settings.h"
#include "monitor.h"
#include "slog_macros.h"

namespace gwagent {

namespace {

std::string daemon_path(const Identity& id) { return id.program_dir + "/bin/RemoteTerminalDaemon"; }

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

std::string rtd_pid_file() {
  const char* p = getenv("CORVEX_RTD_PID_FILE");
  return p && *p ? p : corvex::run_path(kRtdPidFile);
}

int start_remote_terminal(const Identity& id) {
  const std::string path = daemon_path(id);
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) {
    printf("failed to stat %s\n", path.c_str());
    fflush(stdout);
    return ONDRA_ERR_UNKNOWN;
  }
  if (!S_ISREG(sb.st_mode)) {
    printf("%s is not a file\n", path.c_str());
    fflush(stdout);
    return ONDRA_ERR_UNKNOWN;
  }
  // Everything the children need is prepared before fork: they only call async-signal-safe
  // functions.
  const char* argv[] = {path.c_str(), id.product_key.c_str(), id.device_name.c_str(), nullptr};
  int secret_pipe[2];
  if (pipe2(secret_pipe, O_CLOEXEC) != 0) return ONDRA_ERR_UNKNOWN;
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t child = fork();
  if (child < 0) {
    close(secret_pipe[0]);
    close(secret_pipe[1]);
    if (devnull >= 0) close(devnull);
    return ONDRA_ERR_UNKNOWN;
  }
  if (child == 0) {
    // The daemon runs in the background, detached from us: an intermediate child forks it and
    // ends, so init reaps it.
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    dup2(secret_pipe[0], 0);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    closefrom(3);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(secret_pipe[0]);
  if (devnull >= 0) close(devnull);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A daemon that never reads leaves the secret in the pipe; the write does not block on it.
  bool sent = write_all(secret_pipe[1], id.device_secret + "\n");
  close(secret_pipe[1]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !sent) return ONDRA_ERR_UNKNOWN;
  SLOG_ALWAYS("Open Remote Debug  :  %s.\n", path.c_str());
  return 0;
}

int stop_remote_terminal(const Identity& id) {
  sleep(1);
  const std::string file = rtd_pid_file();
  // Whoever can write the pid file chooses the process we signal: only a regular file (not a
  // link) of our own user or of root that names a running copy of the daemon is believed. A
  // planted FIFO must not hang the open.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // No pid file: no daemon runs. Any other failure (a link: ELOOP) is a file not believed.
  if (fd < 0 && errno == ENOENT) {
    SLOG_INFO("Close Remote Debug .\n");
    return 0;
  }
  struct stat sb;
  char text[32] = {0};
  bool trusted = fd >= 0 && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) &&
                 (sb.st_uid == geteuid() || sb.st_uid == 0) && read(fd, text, sizeof text - 1) > 0;
  if (fd >= 0) close(fd);
  long pid = trusted ? strtol(text, nullptr, 10) : 0;
  char exe[PATH_MAX] = {0};
  char expected[PATH_MAX] = {0};
  const std::string proc_exe = "/proc/" + std::to_string(pid) + "/exe";
  trusted = trusted && pid > 1 && realpath(proc_exe.c_str(), exe) &&
            realpath(daemon_path(id).c_str(), expected) && strcmp(exe, expected) == 0;
  if (!trusted) {
    SLOG_ERROR("%s does not name the remote terminal daemon; nothing stopped\n", file.c_str());
    return ONDRA_ERR_UNKNOWN;
  }
  kill(pid_t(pid), SIGINT);
  SLOG_ALWAYS("Close Remote Debug .\n");
  return 0;
}

}  // namespace gwagent
