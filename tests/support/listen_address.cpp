#include "listen_address.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>

namespace corvex::test {

namespace {

// Appends the listening sockets on `port` of one table: its address column holds the bytes of
// the address as 32-bit words in host order, hex-printed, then ":" and the port in hex.
void scan(const char* table, int family, int port, std::vector<std::string>& out) {
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // the header
  while (std::getline(f, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    unsigned char bytes[16] = {};
    size_t words = colon / 8;
    for (size_t w = 0; w < words && w < 4; ++w) {
      uint32_t v = uint32_t(strtoul(local.substr(w * 8, 8).c_str(), nullptr, 16));
      memcpy(bytes + w * 4, &v, 4);
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (inet_ntop(family, bytes, text, sizeof text)) out.push_back(text);
  }
}

}  // namespace

std::vector<std::string> tcp_listen_addresses(int port) {
  std::vector<std::string> out;
  scan("/proc/net/tcp", AF_INET, port, out);
  scan("/proc/net/tcp6", AF_INET6, port, out);
  return out;
}

}  // namespace corvex::test
