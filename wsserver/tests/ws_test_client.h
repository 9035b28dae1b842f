// Runs the python3-websockets client script as a child process and reads its progress lines.
#ifndef WSSERVER_TESTS_WS_TEST_CLIENT_H
#define WSSERVER_TESTS_WS_TEST_CLIENT_H

#include <sys/types.h>

#include <string>
#include <vector>

class PyClient {
 public:
  // Starts "/usr/bin/python3 <script> <args...>"; its standard output is read by read_line.
  explicit PyClient(const std::vector<std::string>& args);
  ~PyClient();
  PyClient(const PyClient&) = delete;
  PyClient& operator=(const PyClient&) = delete;

  // The next line of output, or "" when the process closed its output or `timeout_ms` passed.
  std::string read_line(int timeout_ms = 150000);
  // Waits for the process and returns its exit code (-1 when it did not exit normally).
  int wait();
  void kill_now();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

#endif
