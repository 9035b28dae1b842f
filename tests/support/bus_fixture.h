// The shared bus fixture of the gateway's tests and benchmarks.
//
// `TestBus` starts a real private dbus-daemon on a socket inside a fresh temporary run
// directory, exports CORVEX_BUS_ADDRESS and CORVEX_RUN_DIR (so programs started from it, and
// libraries used in-process, use them), starts programs of <build>/bin as children that die
// with the test, and removes everything on destruction. `BusFixture` wraps it for GoogleTest.
// Every wait is on an event (a name owner appearing or going, a signal, a reply, a child's
// exit) with a time-out; nothing sleeps.
#ifndef CORVEX_TESTS_BUS_FIXTURE_H
#define CORVEX_TESTS_BUS_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvex/bus.h"
#include "temp_dir.h"

namespace corvex::test {

// Directory of the programs under test (<build>/bin).
std::string bin_dir();
// Root of the source tree.
std::string source_dir();

// Receives signals (or any message) matching added rules on a connection of its own.
class SignalWaiter {
 public:
  SignalWaiter();
  // Adds a match rule, e.g. "type='signal',interface='iot.dmp.voda',member='deviceStateChanged'".
  bool add_match(const std::string& rule);
  // Waits for the next matching message for which `pred` holds (every message if null);
  // messages that do not satisfy it are dropped. Empty message on time-out.
  bus::Message wait(const std::function<bool(const bus::Message&)>& pred, int timeout_ms = 5000);
  // Shortcut: the next signal with this interface and member.
  bus::Message wait_signal(const std::string& iface, const std::string& member,
                           int timeout_ms = 5000);
  // Messages received so far and not yet returned by wait().
  size_t pending();
  bus::Connection& connection() { return conn_; }

 private:
  bus::Connection conn_;
  std::vector<bus::Message> queue_;
};

class TestBus {
 public:
  TestBus();
  ~TestBus();
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  bool ok() const { return daemon_pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }
  const std::string& run_dir() const { return dir_.path(); }

  // Starts <bin_dir>/<program> with `args`; its standard output and error go to
  // <run dir>/log/<program>.out. When `bus_name` is not empty, waits until the name has an
  // owner (or the child exits). Returns the pid, or -1 when the name did not appear.
  pid_t start(const std::string& program, const std::string& bus_name,
              const std::vector<std::string>& args = {}, int timeout_ms = 15000,
              const std::map<std::string, std::string>& extra_env = {});
  // Sends `sig` and waits for the exit. Returns the exit status, 128 + signal number for a
  // signalled child, or -1 when it did not end in time (it is then killed).
  int stop(pid_t pid, int sig = SIGTERM, int timeout_ms = 15000);
  // Waits for the child to end by itself; same results as stop().
  int wait_exit(pid_t pid, int timeout_ms = 15000);
  // Waits until `name` has (owned = true) or has no owner.
  bool wait_name(const std::string& name, bool owned, int timeout_ms = 15000, pid_t child = -1);
  // Output of a started program so far.
  std::string output_of(const std::string& program) const;

  // A new private connection to the test bus.
  bus::Connection connect();

 private:
  TempDir dir_;
  std::string address_;
  pid_t daemon_pid_ = -1;
  std::vector<pid_t> children_;
};

// Calls a method on the given connection and waits for the reply (empty on a bus error,
// with the error's name in `error_name` when given).
template <typename... Args>
bus::Message call(bus::Connection& conn, const std::string& dest, const std::string& path,
                  const std::string& iface, const std::string& member, int timeout_ms,
                  std::string* error_name, const Args&... args) {
  bus::Message m =
      bus::Message::method_call(dest.c_str(), path.c_str(), iface.c_str(), member.c_str());
  if (!m.append(args...)) return bus::Message();
  bus::Error err;
  bus::Message r = conn.call(m, timeout_ms, err);
  if (error_name) *error_name = err.is_set() ? err.name() : "";
  return r;
}

// The first string argument of a reply ("" when there is none).
std::string first_string(const bus::Message& m);
// The first int32 argument of a reply (INT32_MIN when there is none).
int32_t first_int32(const bus::Message& m);

class BusFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TestBus& bus() { return *bus_; }
  // A connection of the test itself, opened in SetUp.
  bus::Connection& conn() { return conn_; }

  std::unique_ptr<TestBus> bus_;
  bus::Connection conn_;
};

}  // namespace corvex::test

#endif
