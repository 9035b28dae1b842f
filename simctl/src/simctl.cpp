/*
 * Sends one property change or event to a device simulator over TCP and prints its reply. `run`
 * checks the arguments, takes the address from the environment or a default, connects, sends the
 * JSON from build_message and waits for an answer. Strings placed in the request and in error
 * lines go through json_quote, which relies on utf8_decode so that the output stays valid UTF-8
 * whatever bytes come in. Usage and replies go to `out`; failures go to `err` as a JSON line with
 * exit status 1.
 */
#include "simctl.h"

#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace simctl {

namespace {

const char kUsage[] =
    "Usage: ./simctl <command>\n\nwhere <command> is one of:\n    property, event\n\n"
    "./simctl property productKey deviceName params            Change property\n"
    "./simctl event productKey deviceName eventCode params     Trigger event\n\n\n"
    "For example(productKey = xxx, deviceName = yyy):\n"
    "    ./simctl property xxx yyy '{\"temperature\":30}'\n"
    "    ./simctl event xxx yyy alarm '{\"temperature\":90}'\n";

// A simulator that accepts but never answers must not hold the tool forever.
constexpr int kReplyTimeoutS = 10;

// Returns the exit status, so callers can report and leave in one statement. Descriptors must be
// closed before that.
int fail(FILE* err, const std::string& text) {
  // The error text can hold anything (a host name, a system message): it is escaped so that
  // the line stays valid JSON.
  fprintf(err, "{\"code\":1, \"message\": %s}\n", json_quote(text).c_str());
  return 1;
}

// Length of the UTF-8 sequence at `s` (of `n` bytes) and its code point; 0 when invalid.
size_t utf8_decode(const unsigned char* s, size_t n, uint32_t& cp) {
  // Reads s[0] unconditionally, so `n` must be at least 1.
  if (s[0] < 0x80) {
    cp = s[0];
    return 1;
  }
  size_t len;
  // Smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // below the 0x80 required of two bytes.
  uint32_t min;
  if ((s[0] & 0xe0) == 0xc0) {
    len = 2, cp = s[0] & 0x1f, min = 0x80;
  } else if ((s[0] & 0xf0) == 0xe0) {
    len = 3, cp = s[0] & 0x0f, min = 0x800;
  } else if ((s[0] & 0xf8) == 0xf0) {
    len = 4, cp = s[0] & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  // Surrogates and values above 0x10FFFF are not valid in UTF-8 even when the byte pattern fits.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

std::string address() {
  const char* env = getenv("CORVEX_SIMULATOR_ADDRESS");
  // An empty variable counts as unset.
  return env && *env ? env : kDefaultAddress;
}

}  // namespace

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  char buf[8];
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        // `continue` moves on to the next loop round, while the `break` in the default case only
        // leaves the switch and goes on to the checks below it.
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '<':
      case '>':
      case '&':
        snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8_decode(s + i, n - i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
      out += buf;
      i += len;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  out += '"';
  return out;
}

// Indexes argv without checking, so `run` must have verified the count: argv[4] has to exist. It
// holds the params of a property but the event code of an event, whose params follow in argv[5].
std::string build_message(int argc, const char* const* argv) {
  const std::string type = argv[1];
  const bool property = type == "property";
  std::string m = "{\"productKey\":" + json_quote(argv[2]);
  m += ",\"deviceName\":" + json_quote(argv[3]);
  m += ",\"type\":" + json_quote(type);
  m += ",\"identifier\":" + json_quote(property ? "property" : argv[4]);
  // The params are sent as a JSON string, not as a nested object: {"temperature":30} becomes
  // "{\"temperature\":30}".
  m += ",\"params\":" + json_quote(property ? argv[4] : (argc > 5 ? argv[5] : ""));
  m += "}";
  return m;
}

int run(int argc, const char* const* argv, FILE* out, FILE* err) {
  if (argc < 3) {
    fputs(kUsage, out);
    return 0;
  }
  const bool property = strcmp(argv[1], "property") == 0;
  // argc - 1 leaves out the program name but includes the command, so a property needs command,
  // key, device and params. Commands other than "property" are counted like an event.
  if (argc - 1 < (property ? 4 : 5)) return fail(err, "No enough params");

  const std::string addr = address();
  // The last colon separates the port.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(err, "missing port in address " + addr);
  const std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return fail(err, "resolve " + addr + ": " + gai_strerror(gai));
  int fd = -1;
  // Reported unchanged if the address list turns out empty; otherwise the last failed attempt
  // overwrites it.
  std::string connect_error = "no address for " + addr;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      connect_error = std::string("socket: ") + strerror(errno);
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    // The text is built before close, which may change errno.
    connect_error = "connect " + addr + ": " + strerror(errno);
    close(fd);
    // -1 marks "not connected" for the check after the loop.
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return fail(err, connect_error);

  struct timeval tv = {kReplyTimeoutS, 0};
  // When the time runs out, recv returns -1 and the tool ends with a "read:" error.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string msg = build_message(argc, argv);
  for (size_t done = 0; done < msg.size();) {
    // send may accept only part of the message, so the loop continues from `done`. MSG_NOSIGNAL
    // turns a closed peer into an EPIPE error where SIGPIPE would end the process.
    ssize_t w = send(fd, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      close(fd);
      return fail(err, std::string("write: ") + strerror(e));
    }
    done += size_t(w);
  }
  char reply[kMaxReply];
  ssize_t r;
  do {
    r = recv(fd, reply, sizeof reply, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    close(fd);
    return fail(err, std::string("read: ") + strerror(e));
  }
  close(fd);
  if (r == 0) return fail(err, "read: the simulator closed the connection without an answer");
  // The reply has no terminating zero, so it is written by length.
  fwrite(reply, 1, size_t(r), out);
  fputc('\n', out);
  return 0;
}

}  // namespace simctl
