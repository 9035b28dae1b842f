// Benchmark of the WebSocket server library.
//
// Rows (name | value | unit | ratio):
//   tcp_echo_loopback      messages/s of a plain TCP echo on loopback (the baseline)
//   ws_echo_wss_add_msg    messages/s queued with wss_add_msg to one client and echoed back;
//                          ratio = this / the baseline of the same run
//   tcp_idle_conn_rss      resident memory per idle plain TCP connection (200 connections)
//   ws_idle_conn_rss       resident memory per idle WebSocket connection (200 clients);
//                          ratio = this / the TCP figure when that is not zero
//   ws_idle_conn_heap      heap bytes in use per idle WebSocket connection
// The library's progress lines go to /dev/null; the rows go to standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_table.h"
#include "wsserver.h"

namespace {

// The TCP and the WebSocket echo both send this many messages of the same size, so their rates can
// be divided by each other.
constexpr int kEchoMessages = 100000;
constexpr size_t kMessageSize = 64;
constexpr int kIdleClients = 200;

// Rows go through this stream because main points descriptor 1 at /dev/null; until main replaces
// it, it is the ordinary stdout.
FILE* g_out = stdout;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads through a 64 KiB buffer, as an event-driven server reads its sockets.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Returns true only once all `n` bytes are copied, refilling the buffer when it runs dry. With
  // 66-byte messages a full buffer holds 992 whole ones and 64 bytes of the next, whose last 2
  // bytes come from the following refill. False means end of stream or an error, and part of the
  // message may already be consumed. Bytes read ahead stay in the object, so one Reader has to
  // serve a descriptor for as long as it is read.
  bool read(void* out, size_t n) {
    char* p = static_cast<char*>(out);
    while (n) {
      if (pos_ == end_) {
        ssize_t r = ::read(fd_, buf_, sizeof buf_);
        if (r <= 0) return false;
        pos_ = 0;
        end_ = size_t(r);
      }
      size_t take = std::min(n, end_ - pos_);
      memcpy(p, buf_ + pos_, take);
      pos_ += take;
      p += take;
      n -= take;
    }
    return true;
  }

 private:
  int fd_;
  char buf_[65536];
  size_t pos_ = 0, end_ = 0;
};

// Loops because write may accept only part of the data; on false, some of it may already have been
// sent.
bool write_all(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Returns a connected descriptor that the caller must close, or -1 after 200 tries, about 2
// seconds of sleeping. Each retry uses a new socket, so the no-delay option has to be set again.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  int one = 1;
  // Without this, Nagle's algorithm could hold back small messages while earlier ones await
  // acknowledgement, and the rate would measure that delay.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (int tries = 0; tries < 200; ++tries) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    // The server thread may still be binding; a refused connect is retried.
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  close(fd);
  return -1;
}

int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0) return -1;
  // The address was bound with port 0, so the kernel chose the port and it has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Lets the kernel pick a port, then closes the listener so that the library can bind that number
// itself.
int free_port() {
  int port = 0;
  int fd = listen_loopback(&port);
  close(fd);
  return port;
}

// The second field of statm is the resident size in pages, hence the multiplication by the page
// size. Returns 0 when the file cannot be read.
long rss_bytes() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// ---- Plain TCP echo: the server writes length-prefixed messages, the client echoes them. ----

double tcp_echo_rate() {
  int port = 0;
  int lfd = listen_loopback(&port);
  std::thread client([port] {
    int fd = connect_loopback(port);
    Reader in(fd);
    char buf[2 + kMessageSize];
    for (int i = 0; i < kEchoMessages; ++i) {
      if (!in.read(buf, sizeof buf) || !write_all(fd, buf, sizeof buf)) break;
    }
    close(fd);
  });
  int sfd = accept(lfd, nullptr, nullptr);
  int one = 1;
  setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The clock starts after accept, so setting up the connection is not counted.
  auto t0 = std::chrono::steady_clock::now();
  // Writing needs its own thread. Each direction carries 6.6 MB, so if one thread wrote everything
  // before reading, the echoes would fill the socket buffers, the client would stop reading and
  // both sides would block.
  std::thread writer([sfd] {
    char msg[2 + kMessageSize];
    memset(msg, 'm', sizeof msg);
    for (int i = 0; i < kEchoMessages; ++i) write_all(sfd, msg, sizeof msg);
  });
  Reader in(sfd);
  char buf[2 + kMessageSize];
  int got = 0;
  while (got < kEchoMessages && in.read(buf, sizeof buf)) ++got;
  double secs = seconds_since(t0);
  writer.join();
  client.join();
  close(sfd);
  close(lfd);
  return got / secs;
}

// ---- A minimal WebSocket client (no extensions) for the library's server. ----

bool ws_handshake(int fd) {
  std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: maruvo-iot-corvex-protocol\r\n\r\n";
  if (!write_all(fd, req.data(), req.size())) return false;
  std::string resp;
  char c;
  // Reads byte by byte so as to stop exactly after the blank line; anything read beyond it would
  // be frame data lost to the Reader created later.
  while (resp.size() < 4096 && read(fd, &c, 1) == 1) {
    resp += c;
    if (resp.size() >= 4 && resp.compare(resp.size() - 4, 4, "\r\n\r\n") == 0)
      return resp.compare(0, 12, "HTTP/1.1 101") == 0;
  }
  return false;
}

// Reads one server frame; returns its opcode or -1.
int ws_read_frame(Reader& in, std::string* payload) {
  unsigned char h[2];
  if (!in.read(h, 2)) return -1;
  // The low seven bits are the length itself up to 125, so a 64-byte message needs no extension.
  // 126 announces a two-byte and 127 an eight-byte big-endian length; the bytes 0x01 0x00 after
  // 126 give 256.
  uint64_t len = h[1] & 0x7f;
  if (len == 126) {
    unsigned char e[2];
    if (!in.read(e, 2)) return -1;
    len = (uint64_t(e[0]) << 8) | e[1];
  } else if (len == 127) {
    unsigned char e[8];
    if (!in.read(e, 8)) return -1;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | e[i];
  }
  payload->resize(len);
  if (len && !in.read(&(*payload)[0], len)) return -1;
  return h[0] & 0x0f;
}

bool ws_write_frame(int fd, int opcode, const std::string& payload) {
  std::string f;
  f += char(0x80 | opcode);
  size_t n = payload.size();
  if (n < 126) {
    f += char(0x80 | n);
  } else {
    // The two-byte form carries lengths from 126 to 65535; 300 is sent as 0x01 0x2c.
    f += char(0x80 | 126);
    f += char(n >> 8);
    f += char(n & 0xff);
  }
  // The protocol requires client frames to be masked. The key travels in the frame, so a constant
  // one is enough for the server to undo the XOR.
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) f += char(payload[i] ^ mask[i % 4]);
  return write_all(fd, f.data(), f.size());
}

// Shared by the library's callbacks, the client thread and the measuring code. `mu` guards
// `conns`; `echoed` is atomic so that counting a message takes no lock.
struct WsState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<void*> conns;
  std::atomic<int> echoed{0};
};

WsState g_ws;

void on_establish(void* conn, void*) {
  std::lock_guard<std::mutex> lock(g_ws.mu);
  g_ws.conns.push_back(conn);
  g_ws.cv.notify_all();
}

// Closed connections stay in `conns`, so its size counts every connection ever established;
// ws_idle_per_conn builds on that.
void on_close(void*, void*) {}

void on_receive(void*, const char*, int, void*) {
  // fetch_add returns the old value, so the test holds once, at message 100000. Taking the mutex
  // before notifying keeps the wake-up from falling between a waiter's check of the count and its
  // sleep.
  if (g_ws.echoed.fetch_add(1) + 1 == kEchoMessages) {
    std::lock_guard<std::mutex> lock(g_ws.mu);
    g_ws.cv.notify_all();
  }
}

double ws_echo_rate(int port) {
  std::thread client([port] {
    int fd = connect_loopback(port);
    if (fd < 0 || !ws_handshake(fd)) return;
    std::string payload;
    Reader in(fd);
    for (int i = 0; i < kEchoMessages; ++i) {
      int op = ws_read_frame(in, &payload);
      if (op < 0) break;
      // A ping is answered with a pong (opcode 10) and the index is stepped back, so that it does
      // not use up one of the expected messages.
      if (op == 9) {  // ping
        ws_write_frame(fd, 10, payload);
        --i;
        continue;
      }
      if (!ws_write_frame(fd, op, payload)) break;
    }
    // Stay until the server side has counted every echo.
    std::unique_lock<std::mutex> lock(g_ws.mu);
    g_ws.cv.wait_for(lock, std::chrono::seconds(60),
                     [] { return g_ws.echoed.load() >= kEchoMessages; });
    lock.unlock();
    // Opcode 8 closes the connection; the payload 0x03e8 is status 1000, normal closure.
    ws_write_frame(fd, 8, std::string("\x03\xe8", 2));
    close(fd);
  });
  void* conn = nullptr;
  {
    std::unique_lock<std::mutex> lock(g_ws.mu);
    // The handle passed to wss_add_msg comes from on_establish, so sending has to wait for that
    // callback.
    g_ws.cv.wait(lock, [] { return !g_ws.conns.empty(); });
    conn = g_ws.conns[0];
  }
  std::string msg(kMessageSize, 'm');
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kEchoMessages; ++i) wss_add_msg(conn, msg.data(), int(msg.size()), 0);
  {
    std::unique_lock<std::mutex> lock(g_ws.mu);
    // On a time-out the rate is still worked out, from the echoes counted so far.
    g_ws.cv.wait_for(lock, std::chrono::seconds(120),
                     [] { return g_ws.echoed.load() >= kEchoMessages; });
  }
  double secs = seconds_since(t0);
  int got = g_ws.echoed.load();
  client.join();
  return got / secs;
}

// ---- Idle connections ----

long tcp_idle_rss_per_conn() {
  int port = 0;
  int lfd = listen_loopback(&port);
  long before = rss_bytes();
  std::vector<int> fds;
  // One thread can do both ends, because the kernel completes a connect into the listen backlog
  // before accept is called. Both descriptors belong to this process, so the growth covers both
  // ends.
  for (int i = 0; i < kIdleClients; ++i) {
    fds.push_back(connect_loopback(port));
    fds.push_back(accept(lfd, nullptr, nullptr));
  }
  long after = rss_bytes();
  for (int fd : fds) close(fd);
  close(lfd);
  return (after - before) / kIdleClients;
}

// Opens the idle clients and divides the growth in resident and heap memory by their number. It
// reads the size of `conns` first, since the echo client is already in it: with one earlier entry
// and 200 upgraded clients it waits for 201.
void ws_idle_per_conn(int port, long* rss, long* heap) {
  size_t base_conns;
  {
    std::lock_guard<std::mutex> lock(g_ws.mu);
    base_conns = g_ws.conns.size();
  }
  // Gives free heap pages back to the system first; otherwise new connections could reuse them and
  // the resident size would hardly grow.
  malloc_trim(0);
  long rss_before = rss_bytes();
  size_t heap_before = mallinfo2().uordblks;
  std::vector<int> fds;
  for (int i = 0; i < kIdleClients; ++i) {
    int fd = connect_loopback(port);
    // Only upgraded clients are kept, so the wait below does not expect a callback for one that
    // failed.
    if (fd >= 0 && ws_handshake(fd)) fds.push_back(fd);
  }
  {
    std::unique_lock<std::mutex> lock(g_ws.mu);
    g_ws.cv.wait_for(lock, std::chrono::seconds(60),
                     [&] { return g_ws.conns.size() >= base_conns + fds.size(); });
  }
  long rss_after = rss_bytes();
  size_t heap_after = mallinfo2().uordblks;
  *rss = (rss_after - rss_before) / kIdleClients;
  *heap = long(heap_after - heap_before) / kIdleClients;
  for (int fd : fds) close(fd);
}

void row(const char* name, double value, const char* unit, const std::string& ratio) {
  corvex::bench::row(std::string("wsserver: ") + name, value, unit, ratio, g_out);
}

// Gives "-" when the baseline is zero or negative, as when the TCP connections add no resident
// page.
std::string ratio_text(double a, double b) { return corvex::bench::ratio(a, b); }

}  // namespace

int main() {
  // Keep the rows on the real standard output; the library's own lines go nowhere.
  int out_fd = dup(STDOUT_FILENO);
  g_out = fdopen(out_fd, "w");
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);

  // Both TCP figures are taken before wss_init, so the library's own memory and work do not enter
  // the baseline.
  double tcp_rate = tcp_echo_rate();
  long tcp_rss = tcp_idle_rss_per_conn();

  int port = free_port();
  wss_config_t cfg = {"127.0.0.1", port,    0,       60,
                      nullptr,     nullptr, nullptr, "maruvo-iot-corvex-protocol"};
  wss_callbacks_t cbs = {on_establish, nullptr, on_close, nullptr, on_receive, nullptr};
  if (wss_init(&cfg, &cbs) != 0) {
    fprintf(stderr, "wss_init failed\n");
    return 1;
  }
  // The echo run has to come first, because it takes the first entry of `conns` as its client.
  double ws_rate = ws_echo_rate(port);
  long ws_rss = 0, ws_heap = 0;
  ws_idle_per_conn(port, &ws_rss, &ws_heap);
  ws_server_destroy();
  // Pushes out what is still buffered for standard output, which by now leads to /dev/null; the
  // rows use g_out.
  fflush(stdout);

  row("tcp_echo_loopback", tcp_rate, "msg/s", "1.000");
  row("ws_echo_wss_add_msg", ws_rate, "msg/s", ratio_text(ws_rate, tcp_rate));
  row("tcp_idle_conn_rss", double(tcp_rss), "bytes/conn", "1.000");
  row("ws_idle_conn_rss", double(ws_rss), "bytes/conn",
      ratio_text(double(ws_rss), double(tcp_rss)));
  row("ws_idle_conn_heap", double(ws_heap), "bytes/conn", "-");
  fclose(g_out);
  return 0;
}
