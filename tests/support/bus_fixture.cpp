/*
 * Runs a private dbus-daemon and the programs under test as child processes, and lets tests wait
 * for names, messages and exits on that bus. A TestBus has to exist first: its constructor starts
 * the daemon, reads the address it prints and exports it to the environment, which started
 * programs inherit. children_ holds the pids not yet reaped; whichever wait reaps a child also
 * takes its pid out, and the destructor kills the rest before it stops the daemon. BusFixture
 * builds a new bus for each test.
 */
#include "bus_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "corvex/clock.h"
#include "corvex/settings.h"

namespace corvex::test {

namespace {

// A file that cannot be opened gives an empty text, so output_of() returns "" for a program that
// was never started.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Status code of a reaped child: exit status, or 128 + signal.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string bin_dir() { return CORVEX_TEST_BIN_DIR; }
std::string source_dir() { return CORVEX_TEST_SOURCE_DIR; }

SignalWaiter::SignalWaiter() {
  bus::Error err;
  conn_ = bus::Connection::open(err);
}

bool SignalWaiter::add_match(const std::string& rule) {
  bus::Error err;
  return conn_.add_match(rule, err);
}

bus::Message SignalWaiter::wait(const std::function<bool(const bus::Message&)>& pred,
                                int timeout_ms) {
  // The deadline is fixed once, so messages that do not match cannot prolong the wait.
  const int64_t deadline = corvex::mono_ms() + timeout_ms;
  for (;;) {
    for (size_t i = 0; i < queue_.size(); ++i) {
      if (!pred || pred(queue_[i])) {
        bus::Message m = queue_[i];
        // Drops the match and everything before it but keeps what came later: a match at index 2
        // of 5 leaves two messages for the next call.
        queue_.erase(queue_.begin(), queue_.begin() + long(i) + 1);
        return m;
      }
    }
    // Here the predicate has refused every queued message, so the next pass tests only new ones.
    queue_.clear();
    if (!conn_.connected()) return bus::Message();
    while (DBusMessage* raw = dbus_connection_pop_message(conn_.get())) {
      bus::Message m = bus::Message::adopt(raw);
      // libdbus itself queues signals on this interface, such as the one for a lost connection;
      // they never came over the bus.
      if (m.type() == DBUS_MESSAGE_TYPE_SIGNAL && m.interface() == DBUS_INTERFACE_LOCAL) continue;
      queue_.push_back(m);
    }
    if (!queue_.empty()) continue;
    int64_t left = deadline - corvex::mono_ms();
    if (left <= 0) return bus::Message();
    // Blocks until there is traffic or the time is up. It only fills libdbus's incoming queue,
    // which the pop loop above empties.
    dbus_connection_read_write(conn_.get(), int(left));
  }
}

bus::Message SignalWaiter::wait_signal(const std::string& iface, const std::string& member,
                                       int timeout_ms) {
  return wait(
      [&](const bus::Message& m) {
        return m.type() == DBUS_MESSAGE_TYPE_SIGNAL && m.interface() == iface &&
               m.member() == member;
      },
      timeout_ms);
}

// Takes what libdbus already holds, reads the socket without blocking, then takes what that
// brought. Unlike wait(), it also counts libdbus's local signals.
size_t SignalWaiter::pending() {
  while (DBusMessage* raw = dbus_connection_pop_message(conn_.get()))
    queue_.push_back(bus::Message::adopt(raw));
  dbus_connection_read_write(conn_.get(), 0);
  while (DBusMessage* raw = dbus_connection_pop_message(conn_.get()))
    queue_.push_back(bus::Message::adopt(raw));
  return queue_.size();
}

// Every early return leaves daemon_pid_ at -1, so ok() reports the failure; a daemon that starts
// but prints no address is caught by the empty address_.
TestBus::TestBus() : dir_("corvex-test") {
  if (!dir_.ok()) return;
  const std::string& dir = dir_.path();
  corvex::make_dirs(dir + "/log", 0755);

  std::string conf = slurp(CORVEX_TEST_BUS_CONF_TEMPLATE);
  const std::string listen = "unix:path=" + dir + "/bus_socket";
  size_t at = conf.find("@LISTEN@");
  if (at == std::string::npos) return;
  // 8 is the length of "@LISTEN@".
  conf.replace(at, 8, listen);
  const std::string conf_path = dir + "/bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon is started.
  std::ofstream(conf_path) << conf;

  const std::string daemon_out = dir + "/log/bus.out";
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The copy at descriptor 3 lacks the pipe's close-on-exec flag, so it survives exec and
    // carries the address from --print-address=3.
    dup2(pipefd[1], 3);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, 0);
    // The daemon's own remarks (an fd limit it may not raise, say) go to the run folder.
    int out = open(daemon_out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) dup2(out, 2);
    execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + conf_path).c_str(), "--nofork",
           "--nopidfile", "--print-address=3", (char*)nullptr);
    // _exit keeps the forked copy from running the test program's exit handlers or flushing its
    // buffered output a second time.
    _exit(127);
  }
  // With the write end still open here, the read below would never see the end of the pipe if the
  // daemon failed to start.
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return;
  }
  daemon_pid_ = pid;
  // The daemon prints its address once it listens: reading it is the readiness event.
  std::string addr;
  char c;
  while (read(pipefd[0], &c, 1) == 1 && c != '\n') addr += c;
  close(pipefd[0]);
  address_ = addr;
  setenv("CORVEX_BUS_ADDRESS", address_.c_str(), 1);
  setenv("CORVEX_RUN_DIR", dir.c_str(), 1);
}

TestBus::~TestBus() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    kill(*it, SIGKILL);
    waitpid(*it, nullptr, 0);
  }
  if (daemon_pid_ > 0) {
    kill(daemon_pid_, SIGTERM);
    waitpid(daemon_pid_, nullptr, 0);
  }
  // The run directory goes with dir_, after every process that wrote into it.
}

pid_t TestBus::start(const std::string& program, const std::string& bus_name,
                     const std::vector<std::string>& args, int timeout_ms,
                     const std::map<std::string, std::string>& extra_env) {
  const std::string path =
      program.find('/') == std::string::npos ? bin_dir() + "/" + program : program;
  // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole name is kept;
  // "/bin/true" gives "true". Runs of the same program append to one file.
  std::string base = program.substr(program.rfind('/') + 1);
  const std::string out = dir_.path() + "/log/" + base + ".out";
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(127);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // Set in the child only, on top of the inherited environment, so these values win and the test
    // process stays unchanged.
    for (const auto& kv : extra_env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  children_.push_back(pid);
  // A child that is still running without its name stays in children_, and the destructor ends it.
  if (!bus_name.empty() && !wait_name(bus_name, true, timeout_ms, pid)) return -1;
  return pid;
}

int TestBus::wait_exit(pid_t pid, int timeout_ms) {
  const int64_t deadline = corvex::mono_ms() + timeout_ms;
  // A process descriptor becomes readable when the child ends: the exit is an event to wait
  // on. Without one (an old kernel) the loop falls back to short sleeps between checks.
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      status = -1;
      break;
    }
    const int64_t left = deadline - corvex::mono_ms();
    if (left <= 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      status = -1;
      break;
    }
    if (pidfd >= 0) {
      struct pollfd pfd = {pidfd, POLLIN, 0};
      // The result of poll is not needed, since the next pass asks waitpid again and checks the
      // deadline.
      poll(&pfd, 1, int(left));
    } else {
      struct timespec ts = {0, 5 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  if (pidfd >= 0) close(pidfd);
  // A reaped pid may be given to another process, so it must not stay in the list that the
  // destructor kills.
  for (size_t i = 0; i < children_.size(); ++i)
    if (children_[i] == pid) children_.erase(children_.begin() + long(i));
  return status < 0 ? -1 : status_code(status);
}

int TestBus::stop(pid_t pid, int sig, int timeout_ms) {
  // kill() takes zero and negative pids as process groups or all processes, and start() returns -1
  // on failure.
  if (pid <= 0) return -1;
  kill(pid, sig);
  return wait_exit(pid, timeout_ms);
}

bool TestBus::wait_name(const std::string& name, bool owned, int timeout_ms, pid_t child) {
  bus::Error err;
  bus::Connection conn = bus::Connection::open(err);
  if (!conn) return false;
  const int64_t deadline = corvex::mono_ms() + timeout_ms;
  for (;;) {
    int64_t left = deadline - corvex::mono_ms();
    if (left <= 0) return false;
    // Wake now and then to notice a child that died before taking its name.
    const int slice = child > 0 ? int(std::min<int64_t>(left, 100)) : int(left);
    if (bus::wait_for_name_owner(conn, name, slice, err, owned)) return true;
    // A slice that merely runs out leaves the error unset, and the loop goes on.
    if (err.is_set() || !conn.connected()) return false;
    if (child > 0) {
      int status;
      // This reaps the child, so its exit status is gone and a later wait_exit() on the pid
      // returns -1.
      if (waitpid(child, &status, WNOHANG) == child) {
        for (size_t i = 0; i < children_.size(); ++i)
          if (children_[i] == child) children_.erase(children_.begin() + long(i));
        return false;
      }
    }
  }
}

std::string TestBus::output_of(const std::string& program) const {
  return slurp(dir_.path() + "/log/" + program + ".out");
}

bus::Connection TestBus::connect() {
  bus::Error err;
  return bus::Connection::open(err, address_);
}

std::string first_string(const bus::Message& m) {
  bus::Reader r(m);
  std::string s;
  return r.next_string(s) ? s : std::string();
}

int32_t first_int32(const bus::Message& m) {
  bus::Reader r(m);
  int32_t v = 0;
  return r.next_int32(v) ? v : INT32_MIN;
}

void BusFixture::SetUp() {
  bus_ = std::make_unique<TestBus>();
  ASSERT_TRUE(bus_->ok()) << "the private dbus-daemon did not start";
  conn_ = bus_->connect();
  ASSERT_TRUE(conn_.connected());
}

void BusFixture::TearDown() {
  // The test's connection is closed while its daemon still runs.
  conn_.close();
  bus_.reset();
}

}  // namespace corvex::test
