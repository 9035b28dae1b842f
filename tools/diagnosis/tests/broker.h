// Test helpers: a real mosquitto set up by platform/mqtt-broker on a free loopback port, a
// free (closed) port, a listener that accepts TCP and never answers, and netdoctor run on a
// pseudo-terminal.
#ifndef NETDOCTOR_TEST_BROKER_H
#define NETDOCTOR_TEST_BROKER_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netdoctor::test {

// A loopback port that nothing listens on (bound, read back and released).
int free_port();

// Runs a command with `input` on its standard input; returns its exit status.
int run_command(const std::vector<std::string>& argv, const std::string& input = "");

// A child process whose standard output and error are read, all along, by a thread of its own
// (so that a chatty child never blocks on a full pipe).
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool start(const std::vector<std::string>& argv);
  // Waits until output after the last match contains `text`; false on time-out or end.
  bool wait_for(const std::string& text, int timeout_ms = 10000);
  // Waits for the end of output (or the time-out) and returns all of it.
  std::string read_all(int timeout_ms = 10000);
  std::string output();
  void stop();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  size_t seen_ = 0;
};

// mosquitto with TLS and the gateway identity's login, in `dir`.
class Broker {
 public:
  // Sets the broker up (certificates for `server_name`, password file) and starts it; ok()
  // tells whether it runs.
  Broker(const std::string& dir, const std::string& product_key, const std::string& device_name,
         const std::string& device_secret, const std::string& server_name = "localhost");
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string ca_file() const { return dir_ + "/ca.crt"; }
  // Adds a login for test observers (the broker reads its password file at start only).
  static void add_observer_before_start(const std::string& dir);
  Child& process() { return proc_; }

 private:
  std::string dir_;
  int port_ = 0;
  bool ok_ = false;
  Child proc_;
};

// Accepts TCP connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct PtyRun {
  std::string output;
  int status = -1;
};

// Runs <bin>/netdoctor with `args` on a pseudo-terminal, in the current environment. When the
// prompt appears, `answer` is typed ("\x04" is the terminal's end of input). A run that
// outlasts `timeout_ms` is killed.
PtyRun run_on_pty(const std::vector<std::string>& args, const std::string& answer,
                  int timeout_ms = 60000);

}  // namespace netdoctor::test

#endif
