/*
 * Runs simulated devices behind one poll loop over non-blocking TCP sockets. Each pass of run()
 * accepts at most one connection, reads from the ready clients and passes their bytes to
 * consume(), which cuts out whole JSON values and gives each to handle(). Handlers change the
 * shared device map but only append text to the clients' output buffers; the second half of the
 * pass sends it, so one client's change goes out to watchers without another wait. listen() must
 * succeed before run(), and stop() ends the loop through an eventfd.
 */
#include "simulator.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace simulator {

namespace {

// Bounds input that still holds no complete value: 65536 buffered bytes may wait for more, 65537
// are refused.
constexpr size_t kMaxRequest = 64 * 1024;

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

Json make(cJSON* j) { return Json(j, cJSON_Delete); }

std::string print(const cJSON* j) {
  char* text = cJSON_PrintUnformatted(j);
  std::string out = text ? text : "{}";
  cJSON_free(text);
  return out;
}

// An answer object; `line` ends it with a newline (the framing of the driver requests, whose
// connections carry several).
std::string answer(int code, const std::string& message, cJSON* data = nullptr, bool line = true) {
  Json o = make(cJSON_CreateObject());
  cJSON_AddNumberToObject(o.get(), "code", code);
  cJSON_AddStringToObject(o.get(), "message", message.c_str());
  // The answer object takes ownership of `data`, so callers must neither free nor reuse it.
  if (data) cJSON_AddItemToObject(o.get(), "data", data);
  return print(o.get()) + (line ? "\n" : "");
}

// Null for a missing key or a value that is not a string. The pointer belongs to `obj` and dies
// with it.
const char* text_of(const cJSON* obj, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(v) ? v->valuestring : nullptr;
}

// `in` holds bytes not yet cut into requests, `out` text not yet sent. Once close_after_write is
// set no further request is taken, and the connection closes when `out` is empty.
struct Client {
  int fd = -1;
  std::string in;
  std::string out;
  bool watching = false;
  std::string watch_product;  // empty: every product
  bool close_after_write = false;
};

}  // namespace

// Keeps no state between calls: the buffer is scanned from its start again whenever more bytes
// arrive. The result includes leading white space, so the caller can erase exactly that many
// bytes.
size_t json_value_end(const char* buf, size_t len) {
  size_t i = 0;
  while (i < len && (buf[i] == ' ' || buf[i] == '\n' || buf[i] == '\r' || buf[i] == '\t')) ++i;
  if (i == len) return 0;
  if (buf[i] != '{' && buf[i] != '[') {
    // A scalar at top level: complete at the next white space.
    for (size_t j = i; j < len; ++j)
      if (buf[j] == ' ' || buf[j] == '\n' || buf[j] == '\r' || buf[j] == '\t') return j;
    return 0;
  }
  // For {"a":"}"} the brace inside the string is not counted and the result is 9. Both bracket
  // kinds share one depth, so a mismatched pair is left for the parser to reject.
  int depth = 0;
  bool in_string = false;
  for (; i < len; ++i) {
    char c = buf[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string. If
        // the buffer stops at the backslash, the loop ends and the value counts as incomplete.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

struct Simulator::Impl {
  int listen_fd = -1;
  int wake_fd = -1;
  std::vector<Client> clients;
  // (productKey, deviceName) -> properties object
  std::map<std::pair<std::string, std::string>, Json> devices;

  // With `create` false an unknown device stays out of the map, so asking about it does not make
  // it appear in "list". The map keeps ownership of the returned object.
  cJSON* properties_of(const std::string& pk, const std::string& dn, bool create) {
    auto key = std::make_pair(pk, dn);
    auto it = devices.find(key);
    if (it == devices.end()) {
      if (!create) return nullptr;
      it = devices.emplace(key, make(cJSON_CreateObject())).first;
    }
    return it->second.get();
  }

  cJSON* device_record(const std::string& pk, const std::string& dn) {
    cJSON* d = cJSON_CreateObject();
    cJSON_AddStringToObject(d, "productKey", pk.c_str());
    cJSON_AddStringToObject(d, "deviceName", dn.c_str());
    cJSON* props = properties_of(pk, dn, false);
    // A deep copy, because the record is deleted with its answer while the stored properties live
    // on.
    cJSON_AddItemToObject(d, "properties",
                          props ? cJSON_Duplicate(props, true) : cJSON_CreateObject());
    return d;
  }

  void notify(const std::string& pk, cJSON* change) {
    const std::string line = print(change) + "\n";
    for (Client& c : clients)
      if (c.watching && (c.watch_product.empty() || c.watch_product == pk)) c.out += line;
  }

  // Handles one request of `c`, queueing its answer (and marking the connection to close
  // after it where the request says so).
  void handle(Client& c, const cJSON* req) {
    if (!cJSON_IsObject(req)) {
      c.out += answer(1, "the request is not a JSON object");
      c.close_after_write = true;
      return;
    }
    // A text "request" selects the driver requests, which keep the connection open unless they
    // fail. A "get" without both names falls through to the unknown-request answer.
    if (const char* request = text_of(req, "request")) {
      const char* pk = text_of(req, "productKey");
      const char* dn = text_of(req, "deviceName");
      if (strcmp(request, "get") == 0 && pk && dn) {
        c.out += answer(0, "success", device_record(pk, dn));
      } else if (strcmp(request, "list") == 0) {
        cJSON* all = cJSON_CreateArray();
        for (const auto& d : devices)
          cJSON_AddItemToArray(all, device_record(d.first.first, d.first.second));
        c.out += answer(0, "success", all);
      } else if (strcmp(request, "watch") == 0) {
        c.watching = true;
        // A later "watch" on the same connection replaces the earlier filter.
        c.watch_product = pk ? pk : "";
        c.out += answer(0, "success");
      } else {
        c.out += answer(1, std::string("unknown request ") + request);
        c.close_after_write = true;
      }
      return;
    }
    // Set before any check, so that every return below closes the connection, errors included.
    // That close marks the end of these answers, which carry no newline.
    c.close_after_write = true;
    const char* pk = text_of(req, "productKey");
    const char* dn = text_of(req, "deviceName");
    const char* type = text_of(req, "type");
    const char* identifier = text_of(req, "identifier");
    const char* params = text_of(req, "params");
    if (!pk || !*pk || !dn || !*dn || !type || !*type || !identifier || !params) {
      c.out += answer(1, "productKey, deviceName, type, identifier and params must be texts",
                      nullptr, false);
      return;
    }
    Json value = make(cJSON_Parse(params));
    if (strcmp(type, "property") == 0) {
      // Also catches the null left by text that did not parse. It comes before the device is
      // created, so refused params add no device.
      if (!cJSON_IsObject(value.get())) {
        c.out += answer(1, "params is not a JSON object", nullptr, false);
        return;
      }
      cJSON* props = properties_of(pk, dn, true);
      // Merges top-level keys only: {"a":1,"b":2} with params {"b":3,"c":4} becomes
      // {"a":1,"b":3,"c":4}, and a nested object is replaced whole. Items are copied because they
      // still belong to `value`.
      for (cJSON* item = value->child; item; item = item->next) {
        cJSON* copy = cJSON_Duplicate(item, true);
        if (cJSON_GetObjectItemCaseSensitive(props, item->string)) {
          cJSON_ReplaceItemInObjectCaseSensitive(props, item->string, copy);
        } else {
          cJSON_AddItemToObject(props, item->string, copy);
        }
      }
      Json change = make(cJSON_CreateObject());
      cJSON_AddStringToObject(change.get(), "productKey", pk);
      cJSON_AddStringToObject(change.get(), "deviceName", dn);
      cJSON_AddStringToObject(change.get(), "type", "property");
      cJSON_AddItemToObject(change.get(), "params", cJSON_Duplicate(value.get(), true));
      // Runs before the answer is queued, so a connection that watches and also makes the change
      // gets the change line first.
      notify(pk, change.get());
      c.out += answer(0, "success", device_record(pk, dn), false);
      return;
    }
    // An event: its parameters are passed on as JSON when they parse, else as the text.
    properties_of(pk, dn, true);
    // The text 5 becomes the number 5, while the text open does not parse and stays a string.
    cJSON* event_params = value ? cJSON_Duplicate(value.get(), true) : cJSON_CreateString(params);
    Json change = make(cJSON_CreateObject());
    cJSON_AddStringToObject(change.get(), "productKey", pk);
    cJSON_AddStringToObject(change.get(), "deviceName", dn);
    cJSON_AddStringToObject(change.get(), "type", type);
    cJSON_AddStringToObject(change.get(), "identifier", identifier);
    // The notification needs its own copy: event_params goes into the answer below, and each tree
    // deletes its children.
    cJSON_AddItemToObject(change.get(), "params", cJSON_Duplicate(event_params, true));
    notify(pk, change.get());
    cJSON* data = cJSON_CreateObject();
    cJSON_AddStringToObject(data, "productKey", pk);
    cJSON_AddStringToObject(data, "deviceName", dn);
    cJSON_AddStringToObject(data, "event", identifier);
    cJSON_AddItemToObject(data, "params", event_params);
    c.out += answer(0, "success", data, false);
  }

  // Takes every complete request out of the client's input.
  void consume(Client& c) {
    while (!c.close_after_write) {
      size_t end = json_value_end(c.in.data(), c.in.size());
      if (end == 0) {
        if (c.in.size() > kMaxRequest) {
          c.out += answer(1, "request too large");
          c.close_after_write = true;
        }
        return;
      }
      Json req = make(cJSON_ParseWithLength(c.in.data(), end));
      c.in.erase(0, end);
      if (!req) {
        c.out += answer(1, "the request is not valid JSON");
        c.close_after_write = true;
        return;
      }
      handle(c, req.get());
    }
  }
};

Simulator::Simulator() : impl_(new Impl) {
  // Opened here so that stop() works before listen(). Non-blocking, so that a write from a signal
  // handler cannot hang.
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Simulator::~Simulator() {
  for (Client& c : impl_->clients) close(c.fd);
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  if (impl_->wake_fd >= 0) close(impl_->wake_fd);
  delete impl_;
}

int Simulator::listen(const std::string& address, std::string& error) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    error = "address must be host:port";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints,
                        &res);
  if (gai != 0) {
    error = std::string("resolve ") + address + ": " + gai_strerror(gai);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
    error = std::string("listen on ") + address + ": " + strerror(errno);
    freeaddrinfo(res);
    if (fd >= 0) close(fd);
    return -1;
  }
  freeaddrinfo(res);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // Asks for the bound address because port 0 in the request lets the system choose the real one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  impl_->listen_fd = fd;
  return 0;
}

void Simulator::stop() {
  uint64_t one = 1;
  if (write(impl_->wake_fd, &one, sizeof one) < 0) {
    // Nothing to do: the counter is already non-zero and the loop will wake.
  }
}

int Simulator::run() {
  Impl& s = *impl_;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({s.wake_fd, POLLIN, 0});
    fds.push_back({s.listen_fd, POLLIN, 0});
    // POLLOUT is requested only while output is pending; an idle socket is usually writable and
    // would make poll return at once.
    for (const Client& c : s.clients)
      fds.push_back({c.fd, short(c.out.empty() ? POLLIN : (POLLIN | POLLOUT)), 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      // A signal whose handler calls stop() can land here; the next poll then finds the eventfd
      // readable.
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[0].revents) return 0;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Client c;
        c.fd = fd;
        s.clients.push_back(std::move(c));
      }
    }
    // Clients keep their order; a closed one is dropped after the pass.
    std::vector<bool> drop(s.clients.size(), false);
    // Client i sits at fds[i + 2], after the eventfd and the listener. A client accepted in this
    // pass has no slot yet: with two polled clients fds has 4 entries, so index 2 is left for the
    // next pass.
    for (size_t i = 0; i < s.clients.size() && i + 2 < fds.size(); ++i) {
      Client& c = s.clients[i];
      const short ev = fds[i + 2].revents;
      if (ev & POLLIN) {
        char buf[4096];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n > 0) {
          c.in.append(buf, size_t(n));
          s.consume(c);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          drop[i] = true;
          continue;
        }
      } else if (ev & (POLLHUP | POLLERR)) {
        // Reached only when there is nothing to read, so the last bytes of a closing peer are
        // handled first.
        drop[i] = true;
        continue;
      }
    }
    // Write out every pending answer and notification (a watcher can be anywhere in the list).
    for (size_t i = 0; i < s.clients.size(); ++i) {
      Client& c = s.clients[i];
      if (drop[i]) continue;
      while (!c.out.empty()) {
        ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w > 0) {
          c.out.erase(0, size_t(w));
        } else {
          // A full socket buffer leaves the rest in `out` for a later pass; other errors drop the
          // client.
          if (w < 0 && errno != EAGAIN && errno != EINTR) drop[i] = true;
          break;
        }
      }
      if (c.out.empty() && c.close_after_write) drop[i] = true;
    }
    // Goes backwards so that erasing a client leaves the lower indexes matched with `drop`.
    for (size_t i = s.clients.size(); i-- > 0;) {
      if (!drop[i]) continue;
      close(s.clients[i].fd);
      s.clients.erase(s.clients.begin() + long(i));
    }
  }
}

}  // namespace simulator
