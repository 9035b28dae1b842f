/*
 * Opens a TCP connection to an IPv4 address, upgrades it to WebSocket and then exchanges text
 * frames over it. connect has to succeed first: sending and receiving report failure while fd_ is
 * negative. Incoming bytes pass through read_exact, which empties buffered_ before it reads the
 * socket, so frames that arrive together with the handshake response are kept. A failed read or
 * write closes the socket, while a time-out in recv leaves it open.
 */
#include "ws_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// The monotonic clock keeps deadlines right when the wall clock is set.
long long mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Encodes three bytes at a time and pads a short last group: the single byte "M" (0x4D) gives
// "TQ==".
std::string b64(const unsigned char* p, size_t n) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = unsigned(p[i]) << 16;
    if (i + 1 < n) v |= unsigned(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < n ? a[(v >> 6) & 63] : '=';
    out += i + 2 < n ? a[v & 63] : '=';
  }
  return out;
}

void random_bytes(unsigned char* p, size_t n) {
  // getrandom may return fewer bytes than asked for, so the loop goes on with the rest.
  while (n) {
    ssize_t r = getrandom(p, n, 0);
    if (r <= 0) continue;
    p += r;
    n -= size_t(r);
  }
}

}  // namespace

WsClient::~WsClient() { close(); }

void WsClient::close() {
  // Setting fd_ to -1 makes a second close harmless, and clearing the buffer keeps old bytes out
  // of the next connection.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffered_.clear();
}

bool WsClient::write_all(const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error result; otherwise SIGPIPE
    // could end the process.
    ssize_t w = ::send(fd_, p, len, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    len -= size_t(w);
  }
  return true;
}

int WsClient::read_exact(void* out, size_t len, long long deadline_ms) {
  char* p = static_cast<char*>(out);
  while (len) {
    // Buffered bytes are used before the deadline is looked at, so data already received is
    // returned even when the time is up.
    if (!buffered_.empty()) {
      size_t take = len < buffered_.size() ? len : buffered_.size();
      memcpy(p, buffered_.data(), take);
      buffered_.erase(0, take);
      p += take;
      len -= take;
      continue;
    }
    int wait = -1;
    if (deadline_ms >= 0) {
      long long left = deadline_ms - mono_ms();
      if (left <= 0) return 0;
      wait = int(left);
    }
    struct pollfd pfd = {fd_, POLLIN, 0};
    int n = poll(&pfd, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    char buf[65536];
    ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    buffered_.append(buf, size_t(r));
  }
  return 1;
}

bool WsClient::connect(const std::string& host, int port, const std::string& protocol,
                       int timeout_ms) {
  close();
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close();
    return false;
  }
  int one = 1;
  // Frames are small and wait for answers, so they are sent at once and not held back to be
  // joined.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned char key[16];
  random_bytes(key, sizeof key);
  std::string req = "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                    b64(key, sizeof key) + "\r\nSec-WebSocket-Version: 13\r\n";
  if (!protocol.empty()) req += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  req += "\r\n";
  if (!write_all(req.data(), req.size())) {
    close();
    return false;
  }
  long long deadline = mono_ms() + timeout_ms;
  std::string head;
  // The head is taken byte by byte so that reading stops exactly behind the blank line; whatever
  // follows stays in buffered_ for recv.
  while (head.find("\r\n\r\n") == std::string::npos) {
    char c;
    if (read_exact(&c, 1, deadline) != 1 || head.size() > 8192) {
      close();
      return false;
    }
    head += c;
  }
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
    close();
    return false;
  }
  return true;
}

bool WsClient::send_frame(int opcode, const std::string& payload) {
  if (fd_ < 0) return false;
  std::string f;
  // 0x80 marks the final frame: each message goes out whole, so a text frame starts with 0x81.
  f += char(0x80 | opcode);
  size_t n = payload.size();
  // Lengths below 126 fit in the second byte. A payload of 300 bytes is announced as 126 followed
  // by 0x01 0x2C, and from 65536 on the marker is 127 with eight bytes, highest first.
  if (n < 126) {
    f += char(0x80 | n);
  } else if (n < 65536) {
    f += char(0x80 | 126);
    f += char((n >> 8) & 0xff);
    f += char(n & 0xff);
  } else {
    f += char(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += char((uint64_t(n) >> (8 * i)) & 0xff);
  }
  unsigned char mask[4];
  random_bytes(mask, sizeof mask);
  f.append(reinterpret_cast<char*>(mask), 4);
  size_t at = f.size();
  f += payload;
  for (size_t i = 0; i < n; ++i) f[at + i] = char(f[at + i] ^ mask[i % 4]);
  if (!write_all(f.data(), f.size())) {
    close();
    return false;
  }
  return true;
}

bool WsClient::send_text(const std::string& text) { return send_frame(1, text); }

int WsClient::recv(std::string& out, int timeout_ms) {
  if (fd_ < 0) return -1;
  // The deadline covers the wait for a frame's first two bytes; the rest of a frame is read
  // without a limit.
  long long deadline = timeout_ms < 0 ? -1 : mono_ms() + timeout_ms;
  std::string message;
  for (;;) {
    unsigned char h[2];
    int r = read_exact(h, 2, deadline);
    if (r != 1) {
      if (r < 0) close();
      return r;
    }
    bool fin = h[0] & 0x80;
    int opcode = h[0] & 0x0f;
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char e[2];
      if (read_exact(e, 2, -1) != 1) return close(), -1;
      len = (uint64_t(e[0]) << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (read_exact(e, 8, -1) != 1) return close(), -1;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | e[i];
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    bool masked = h[1] & 0x80;
    if (masked && read_exact(mask, 4, -1) != 1) return close(), -1;
    // The announced length is checked before memory is reserved: more than 1 GiB in one frame ends
    // the connection.
    if (len > (uint64_t(1) << 30)) return close(), -1;
    std::string payload(size_t(len), '\0');
    if (len && read_exact(&payload[0], size_t(len), -1) != 1) return close(), -1;
    if (masked)
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ mask[i % 4]);
    if (opcode == 8) {
      close();
      return -1;
    }
    if (opcode == 9) {
      send_frame(10, payload);
      continue;
    }
    // Pings and pongs may come between the fragments of a message, so they are handled without
    // touching `message`.
    if (opcode == 10) continue;
    message += payload;
    if (fin) {
      out.swap(message);
      return 1;
    }
  }
}
