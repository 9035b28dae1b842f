/*
 * Serves Modbus TCP masters from one register map on a single thread. Start binds the socket and
 * launches the thread running Serve, which polls the listening socket, the masters and an eventfd.
 * Stop writes to that eventfd and joins the thread. What one master writes, the others read back,
 * since modbus_reply works on the shared map.
 */
#include "modbus_slave.h"

#include <arpa/inet.h>
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace corvex::modbus_slave {

namespace {

constexpr int kBits = 16;
constexpr int kRegisters = 64;

// Sets just the non-zero entries, because modbus_mapping_new zeroes its tables. Wider values span
// registers with the high word first: 0x1234 then 0x5678 reads as 0x12345678.
void fill(modbus_mapping_t* m) {
  m->tab_bits[0] = 1;
  m->tab_bits[2] = 1;
  m->tab_input_bits[0] = 1;
  m->tab_input_bits[1] = 1;
  m->tab_registers[0] = 0x0102;
  m->tab_registers[1] = 0x1234;
  m->tab_registers[2] = 0x5678;
  m->tab_registers[4] = 0x3FC0;
  m->tab_registers[8] = 0x3FF8;
  m->tab_registers[12] = 0xFFFE;
  m->tab_input_registers[0] = 0x00FF;
  m->tab_input_registers[1] = 0xFFFF;
  m->tab_input_registers[2] = 0x0001;
}

}  // namespace

ModbusSlave::~ModbusSlave() { Stop(); }

int ModbusSlave::Start(const std::string& host, int port, std::string& error) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    error = "not an IPv4 address: " + host;
    return -1;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  // getsockname overwrites `addr` with the bound address, so a request for port 0 yields the port
  // the system picked.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = std::string("cannot listen on ") + host + ":" + std::to_string(port) + ": " +
            strerror(errno);
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return -1;
  }
  // The eventfd and port_ must be set before the thread starts, because Serve reads both.
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return port_;
}

void ModbusSlave::Stop() {
  // Makes a second Stop, or one without a successful Start, a no-op; the destructor relies on
  // this.
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  // The eventfd stays readable once written, so the stop is noticed even if the thread is not yet
  // in poll.
  ssize_t w = write(stop_fd_, &one, sizeof one);
  (void)w;
  thread_.join();
  close(stop_fd_);
  stop_fd_ = -1;
}

void ModbusSlave::Serve() {
  // The context only frames requests and replies; sockets are ours and set per request.
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
  modbus_mapping_t* map = modbus_mapping_new(kBits, kBits, kRegisters, kRegisters);
  if (!ctx || !map) {
    if (ctx) modbus_free(ctx);
    if (map) modbus_mapping_free(map);
    return;
  }
  fill(map);
  std::set<int> masters;
  std::vector<uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
  for (;;) {
    // Rebuilt each round to follow changes in `masters`: index 0 is the stop event, 1 the
    // listener, masters from 2.
    std::vector<struct pollfd> fds;
    fds.push_back({stop_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (int fd : masters) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) masters.insert(fd);
    }
    // Walks the snapshot rather than `masters`, so erasing a dropped master cannot invalidate the
    // iteration.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      modbus_set_socket(ctx, fd);
      const int n = modbus_receive(ctx, query.data());
      if (n > 0) {
        modbus_reply(ctx, query.data(), n, map);
      } else if (n < 0) {
        // The master went away or sent something that is not Modbus: drop it.
        close(fd);
        masters.erase(fd);
      }
    }
  }
  for (int fd : masters) close(fd);
  close(listen_fd_);
  listen_fd_ = -1;
  modbus_set_socket(ctx, -1);
  modbus_free(ctx);
  modbus_mapping_free(map);
}

}  // namespace corvex::modbus_slave
