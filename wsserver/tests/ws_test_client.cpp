/*
 * Drives the client script as a child process whose standard output arrives through a pipe. The
 * constructor spawns it, read_line cuts the piped bytes into lines, and wait reaps the child and
 * yields its exit code. The process id and the pipe's read end are the shared state; -1 marks
 * either as absent, and the destructor cleans up whichever remains.
 */
#include "ws_test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

PyClient::PyClient(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv_s = {"/usr/bin/python3", WSS_TEST_CLIENT_SCRIPT};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change until the spawn has returned.
  for (auto& s : argv_s) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on standard output does not inherit close-on-exec, so it alone stays open in the
  // script.
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held this write end, read would never report end of file after the child
  // exits.
  close(fds[1]);
  out_fd_ = fds[0];
}

PyClient::~PyClient() {
  if (pid_ > 0) {
    kill_now();
    wait();
  }
  if (out_fd_ >= 0) close(out_fd_);
}

std::string PyClient::read_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Lines already buffered are served first, even past the deadline: with "READY\nOK\n" pending,
    // this call returns "READY" and the next "OK" without touching the pipe.
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || out_fd_ < 0) return "";
    struct pollfd pfd = {out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time is recomputed.
    if (poll(&pfd, 1, int(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, size_t(n));
  }
}

int PyClient::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  do r = waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  // Once reaped, the id may be reused by the system; forgetting it keeps kill_now from signalling
  // a stranger.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PyClient::kill_now() {
  if (pid_ > 0) kill(pid_, SIGKILL);
}

int free_tcp_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}
