/*
 * Supplies the processes and sockets that the netdoctor tests run against. Child forks a program
 * and has a thread collect its output under a mutex, while callers wait on a condition variable
 * for a text or for the end; Broker builds on it, after run_command has prepared the broker's
 * directory. SilentListener and free_port stand for a peer that hangs and one that refuses.
 * run_on_pty plays the user at a terminal and returns what netdoctor printed with its exit status.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "bus_fixture.h"
#include "corvex/clock.h"

namespace netdoctor::test {

namespace {

// Runs in the forked child only and needs a non-empty argv. _exit skips the exit handlers and
// stdio buffers copied from the parent, which exit would run and flush a second time; 127 is the
// shell's status for a command that could not be run.
[[noreturn]] void exec_argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Reaps `pid`: its exit status, or 128 + signal number.
int reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// sin_port stays 0, which makes the kernel pick a free port; getsockname then tells which one.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

int run_command(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  // O_CLOEXEC closes the child's copy of the write end at exec. With that copy open, the command
  // would never see the end of its input. dup2 leaves descriptor 0 without the flag, so standard
  // input survives.
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The kernel kills the child if the thread that forked it ends, so an aborted test leaves no
    // process behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], 0);
    exec_argv(argv);
  }
  close(in[0]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    // The child reports its own failure through its exit status.
  }
  // Must come before waitpid: a command that reads its input to the end would otherwise wait for
  // more while this waits for it.
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Child::~Child() { stop(); }

// One object serves one child: stop does not reset out_, seen_ or ended_. If fork fails, the
// closed write end makes the reader finish at once and the result is false.
bool Child::start(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], 1);
    dup2(out[1], 2);
    exec_argv(argv);
  }
  // The reader sees the end only when no write end is open, the parent's own included.
  close(out[1]);
  fd_ = out[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      // Reads without the lock, so callers can search the output while the child is quiet; mu_
      // guards just the update.
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      out_.append(buf, size_t(n));
      cv_.notify_all();
    }
  });
  return pid_ > 0;
}

// seen_ moves past each match, so successive calls find successive occurrences, and text that
// arrived before the call counts too. The predicate also becomes true when output ends, hence the
// second test of `at`. A failed wait leaves seen_ where it was.
bool Child::wait_for(const std::string& text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t at = std::string::npos;
  bool found = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    at = out_.find(text, seen_);
    return at != std::string::npos || ended_;
  });
  if (!found || at == std::string::npos) return false;
  seen_ = at + text.size();
  return true;
}

std::string Child::read_all(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ended_; });
  return out_;
}

std::string Child::output() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

// The order matters: the reader uses fd_ until it is joined, and the join returns only once the
// write end is closed, which ending the child brings about. Each step checks its own state, so the
// destructor may call this again after an explicit stop.
void Child::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    reap(pid_);
    pid_ = -1;
  }
  // The child's end of the pipe is closed now, so the reader sees the end.
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Broker::Broker(const std::string& dir, const std::string& product_key,
               const std::string& device_name, const std::string& device_secret,
               const std::string& server_name)
    : dir_(dir), port_(free_port()) {
  // A failed step returns with ok_ still false. The device secret goes through standard input,
  // which keeps it off the command line. The observer must be added before "run", because the
  // broker reads its password file at start only.
  if (run_command({NETDOCTOR_BROKER_SCRIPT, "setup", dir, product_key, device_name,
                   std::to_string(port_), server_name},
                  device_secret + "\n") != 0)
    return;
  if (run_command({NETDOCTOR_BROKER_SCRIPT, "add-user", dir, "observer"}, "observer-pw\n") != 0)
    return;
  if (!proc_.start({NETDOCTOR_BROKER_SCRIPT, "run", dir})) return;
  ok_ = proc_.wait_for(" running");
}

SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Without any accept, the kernel still completes connections into the backlog, so a plain TCP
  // check succeeds and a TLS handshake waits for bytes that do not come.
  listen(fd_, 8);
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

PtyRun run_on_pty(const std::vector<std::string>& args, const std::string& answer, int timeout_ms) {
  PtyRun result;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::string> argv = {corvex::test::bin_dir() + "/netdoctor"};
    argv.insert(argv.end(), args.begin(), args.end());
    exec_argv(argv);
  }
  // One deadline covers the whole run, so a program that keeps printing cannot extend it.
  const int64_t deadline = corvex::mono_ms() + timeout_ms;
  bool answered = false, timed_out = false;
  for (;;) {
    int64_t left = deadline - corvex::mono_ms();
    pollfd p{master, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) {
      timed_out = true;
      break;
    }
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    result.output.append(buf, size_t(n));
    // Searches all output so far, because the prompt may be split over two reads; `answered` keeps
    // the answer from being typed twice.
    if (!answered && result.output.find("(y or n)") != std::string::npos) {
      answered = true;
      if (write(master, answer.data(), answer.size()) < 0) break;
    }
  }
  if (timed_out) kill(pid, SIGKILL);
  // Closing the master hangs up the terminal, so this comes before the wait, which has no time
  // limit. A run killed at the deadline reports 128 + 9 = 137.
  close(master);
  result.status = reap(pid);
  return result;
}

}  // namespace netdoctor::test
