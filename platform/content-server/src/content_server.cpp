/*
 * Serves the files under one root over HTTP on the loopback address, one connection at a time on a
 * single thread. start() binds the socket and launches serve(), which accepts a client, lets
 * handle() answer it and closes it before taking the next. Each poll() also watches stop_fd_, so
 * that stop() can break a wait and join the thread. The fault settings are atomics because another
 * thread may change them during a transfer; the dripping flag has a mutex so that it can be waited
 * for.
 */
#include "content_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace content {
namespace {

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send() may take fewer bytes than offered, so the loop moves on by what was taken.
    // MSG_NOSIGNAL makes a closed connection an error return; the SIGPIPE sent otherwise would end
    // the process.
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A request path that names a file under the root.
bool safe_path(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  size_t start = 1;
  // `<=` gives a path that ends in '/' one more round: for "/a/" start reaches 3, the size, and
  // the empty part found there is refused.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string part = p.substr(start, end - start);
    if (part.empty() || part[0] == '.') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

ContentServer::ContentServer(std::string root) : root_(std::move(root)) {}

ContentServer::~ContentServer() { stop(); }

bool ContentServer::start(uint16_t port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the port in bind(), and getsockname() reads it back for port()
  // and url().
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void ContentServer::stop() {
  if (thread_.joinable()) {
    // The eventfd stays readable because nobody reads it, so this one write ends a poll() inside
    // handle() and then the one in serve().
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) {
    }
    thread_.join();
  }
  // Closed after the join, as the thread uses both until it ends. The -1 lets a second stop(),
  // such as the destructor's, pass without closing them again.
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
}

std::string ContentServer::url(const std::string& rel) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + rel;
}

void ContentServer::serve() {
  for (;;) {
    struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++requests_;
    handle(fd);
    close(fd);
  }
}

bool ContentServer::wait_dripping(int timeout_ms) {
  corvex::MutexLock lock(drip_mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!dripping_) {
    // On a time-out the flag is read once more under the lock, as it may have been set just as the
    // wait ended.
    if (drip_cv_.wait_until(drip_mu_, deadline) == std::cv_status::timeout) return dripping_;
  }
  return true;
}

bool ContentServer::dripping() {
  corvex::MutexLock lock(drip_mu_);
  return dripping_;
}

void ContentServer::drip(int fd, int file, off_t off, uint64_t size) {
  {
    corvex::MutexLock lock(drip_mu_);
    dripping_ = true;
  }
  drip_cv_.notify_all();
  while (static_cast<uint64_t>(off) < size && fault_ == Fault::kDrip) {
    // The pace of the drip; the stop event or the client's going away end it at once.
    struct pollfd fds[2] = {{fd, POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, 100) != 0) break;
    if (sendfile(fd, file, &off, 1) != 1) break;
  }
  corvex::MutexLock lock(drip_mu_);
  dripping_ = false;
}

void ContentServer::handle(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, 10000) <= 0 || fds[1].revents) return;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  // For "GET /a/b HTTP/1.1" sp1 is 3 and sp2 is 8, which gives the four characters "/a/b". A line
  // without two spaces leaves the path empty, and that ends in a 404.
  const size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
  const std::string method = req.substr(0, sp1);
  const std::string path = sp1 == std::string::npos || sp2 == std::string::npos
                               ? ""
                               : req.substr(sp1 + 1, sp2 - sp1 - 1);
  int file = -1;
  struct stat st {};
  if (method == "GET" && safe_path(path)) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path; the fstat() below rules out
    // directories and devices.
    file = open((root_ + path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file >= 0 && (fstat(file, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(file);
      file = -1;
    }
  }
  if (file < 0) {
    static const char k404[] =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, k404, sizeof k404 - 1);
    return;
  }
  // The length is that of the whole file even when a fault will cut the body, so the client can
  // tell that bytes are missing.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, head.data(), head.size())) {
    close(file);
    return;
  }
  const Fault fault = fault_;
  uint64_t limit = static_cast<uint64_t>(st.st_size);
  // For a file of 1000 bytes, a fault after 300 sends 300 at full speed, and one after 5000 sends
  // all 1000. sendfile() advances `off` itself.
  if (fault != Fault::kNone) limit = std::min<uint64_t>(limit, fault_after_);
  off_t off = 0;
  while (static_cast<uint64_t>(off) < limit) {
    const ssize_t n = sendfile(fd, file, &off, limit - static_cast<uint64_t>(off));
    if (n <= 0) break;
  }
  if (fault == Fault::kDrip) drip(fd, file, off, static_cast<uint64_t>(st.st_size));
  close(file);
  if (fault == Fault::kStall) {
    // Hold the connection until the client gives up or the server stops.
    struct pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
    while (poll(fds, 2, -1) > 0) {
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
      if (recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }
}

}  // namespace content
