// Feeds the WebSocket server with arbitrary frames over a real connection: after a normal
// opening handshake, either the raw bytes of the input, or a message cut into fragments whose
// opcodes, flags and lengths the input chooses, each masked as a client must. Whatever the
// library accepts reaches the reassembly and the echo through the send queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "wsserver.h"

namespace {

void on_receive(void* conn, const char* data, int len, void*) {
  wss_add_msg(conn, data, len, len > 0 && data[0] == 'B' ? WSS_MODE_BINARY : WSS_MODE_TEXT);
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

int start_server() {
  static wss_config_t config = {"127.0.0.1", free_port(), 0,       60,
                                nullptr,     nullptr,     nullptr, "maruvo-iot-corvex-protocol"};
  wss_callbacks_t cbs = {nullptr, nullptr, nullptr, nullptr, on_receive, nullptr};
  wss_set_max_msg_size(1 << 20);
  return wss_init(&config, &cbs) == 0 ? config.port : -1;
}

// A connected client past the opening handshake, or -1.
int open_client(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv = {2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // The server thread may still be binding its socket.
      close(s);
      usleep(10000);
      continue;
    }
    static const char kHello[] =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: maruvo-iot-corvex-protocol\r\n\r\n";
    if (send(s, kHello, sizeof kHello - 1, MSG_NOSIGNAL) < 0) {
      close(s);
      return -1;
    }
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1) head += c;
    if (head.find(" 101 ") == std::string::npos) {
      close(s);
      return -1;
    }
    return s;
  }
  return -1;
}

void append_frame(std::string& out, uint8_t first, const uint8_t* payload, size_t len) {
  out += char(first);
  if (len < 126) {
    out += char(0x80 | len);
  } else {
    out += char(0x80 | 126);
    out += char(len >> 8);
    out += char(len & 0xff);
  }
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < len; ++i) out += char(payload[i] ^ mask[i % 4]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = start_server();
  if (port < 0 || size < 1) return 0;
  std::string wire;
  if (data[0] & 1) {
    wire.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    // Fragments: each starts with a control byte (FIN, opcode) and a length byte, then takes
    // that many bytes of payload from the input.
    size_t i = 1;
    while (i + 2 <= size) {
      const uint8_t first = data[i] & 0x8f;
      size_t len = data[i + 1];
      i += 2;
      if (len > size - i) len = size - i;
      append_frame(wire, first, data + i, len);
      i += len;
    }
  }
  const int s = open_client(port);
  if (s < 0) return 0;
  send(s, wire.data(), wire.size(), MSG_NOSIGNAL);
  // The server's answers are read until it closes or goes quiet, so that connections do not
  // pile up across inputs.
  shutdown(s, SHUT_WR);
  char buf[4096];
  while (recv(s, buf, sizeof buf, 0) > 0) {
  }
  close(s);
  return 0;
}
