// A small blocking WebSocket client (RFC 6455, no extensions) for the native runtime, the
// tests and the benchmarks: one connection to a loopback server, text messages.
#ifndef FNHOST_WS_CLIENT_H
#define FNHOST_WS_CLIENT_H

#include <string>

class WsClient {
 public:
  WsClient() = default;
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects to ws://<host>:<port>/ offering `protocol`. False on any failure.
  bool connect(const std::string& host, int port, const std::string& protocol,
               int timeout_ms = 5000);
  // Sends one text message (masked, as a client must). False when the connection is gone.
  bool send_text(const std::string& text);
  // Receives the next whole text or binary message into `out`, answering pings. 1 a message,
  // 0 time-out, -1 closed or failed. `timeout_ms` < 0 waits forever.
  int recv(std::string& out, int timeout_ms = -1);
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  bool write_all(const void* data, size_t len);
  bool send_frame(int opcode, const std::string& payload);
  // Reads exactly `len` bytes, waiting at most until `deadline_ms` (monotonic, -1 none).
  int read_exact(void* out, size_t len, long long deadline_ms);

  int fd_ = -1;
  std::string buffered_;  // bytes read past the handshake
};

#endif
