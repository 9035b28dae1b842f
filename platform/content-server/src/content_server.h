// A small HTTP/1.1 file server on the loopback interface, standing in for the cloud object
// storage that job content is downloaded from. GET only; one request per connection; paths
// are files under the root (no "..", no hidden names); anything else is 404.
//
// Faults for tests: after `fault_after` bytes of a body the server either drops the
// connection (kDrop), stops sending and holds it open until the client gives up (kStall), or
// sends one byte every 100 ms (kDrip) until the body is done, the client gives up or the fault
// is changed (the connection is then dropped).
#ifndef CONTENT_SERVER_H
#define CONTENT_SERVER_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>

#include "corvex/thread_annotations.h"

namespace content {

class ContentServer {
 public:
  enum class Fault { kNone, kDrop, kStall, kDrip };

  explicit ContentServer(std::string root);
  ~ContentServer();
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and starts serving on a thread. False on failure.
  bool start(uint16_t port = 0);
  void stop();
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/<rel>".
  std::string url(const std::string& rel) const;

  void set_fault(Fault f, uint64_t after_bytes = 0) {
    fault_after_ = after_bytes;
    fault_ = f;
  }
  uint64_t requests() const { return requests_; }
  // Waits until a kDrip transfer has begun dripping; false after `timeout_ms` without one.
  bool wait_dripping(int timeout_ms) EXCLUDES(drip_mu_);
  // Whether a kDrip transfer is dripping now.
  bool dripping() EXCLUDES(drip_mu_);

 private:
  void serve();
  void handle(int fd);
  // Sends the rest of the body from `off` one byte at a time (kDrip).
  void drip(int fd, int file, off_t off, uint64_t size) EXCLUDES(drip_mu_);

  std::string root_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<Fault> fault_{Fault::kNone};
  std::atomic<uint64_t> fault_after_{0};
  std::atomic<uint64_t> requests_{0};
  corvex::Mutex drip_mu_;
  std::condition_variable_any drip_cv_;
  bool dripping_ GUARDED_BY(drip_mu_) = false;
};

}  // namespace content

#endif
