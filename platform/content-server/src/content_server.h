// A small HTTP/1.1 file server on the loopback interface, standing in for the cloud object
// storage that job content is downloaded from. GET only; one request per connection; paths
// are files under the root (no "..", no hidden names); anything else is 404.
//
// Faults for tests: after `fault_after` bytes of a body the server either drops the
// connection (kDrop) or stops sending and holds it open until the client gives up (kStall).
#ifndef CONTENT_SERVER_H
#define CONTENT_SERVER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace content {

class ContentServer {
 public:
  enum class Fault { kNone, kDrop, kStall };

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

 private:
  void serve();
  void handle(int fd);

  std::string root_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<Fault> fault_{Fault::kNone};
  std::atomic<uint64_t> fault_after_{0};
  std::atomic<uint64_t> requests_{0};
};

}  // namespace content

#endif
