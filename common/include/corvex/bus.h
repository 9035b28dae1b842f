// RAII over libdbus, shared by every program of the gateway.
//
// Ownership rules:
//  - `Message` holds one reference. Copy takes another (dbus_message_ref), destruction drops
//    it. `Message::adopt` takes over a reference the caller already owns (a reply returned by a
//    blocking call, a freshly created message); `Message::ref` takes a new one (a message
//    libdbus hands to a filter).
//  - `Connection` owns a private connection: destruction closes and unreferences it.
//  - `Error` is initialised on construction and freed on destruction.
// Nothing here throws; failures come back as empty objects, false or negative results.
#ifndef CORVEX_BUS_H
#define CORVEX_BUS_H

#include <dbus/dbus.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace corvex::bus {

class Error {
 public:
  Error() { dbus_error_init(&err_); }
  ~Error() { dbus_error_free(&err_); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  DBusError* get() { return &err_; }
  bool is_set() const { return dbus_error_is_set(&err_); }
  const char* name() const { return err_.name ? err_.name : ""; }
  const char* message() const { return err_.message ? err_.message : ""; }
  void clear() {
    dbus_error_free(&err_);
    dbus_error_init(&err_);
  }

 private:
  DBusError err_;
};

class Message {
 public:
  Message() = default;
  ~Message() { reset(); }
  Message(const Message& o) : msg_(o.msg_) {
    if (msg_) dbus_message_ref(msg_);
  }
  Message(Message&& o) noexcept : msg_(o.msg_) { o.msg_ = nullptr; }
  Message& operator=(Message o) noexcept {
    std::swap(msg_, o.msg_);
    return *this;
  }

  // Takes over a reference the caller owns.
  static Message adopt(DBusMessage* m) {
    Message r;
    r.msg_ = m;
    return r;
  }
  // Takes a new reference on a message owned elsewhere.
  static Message ref(DBusMessage* m) {
    if (m) dbus_message_ref(m);
    return adopt(m);
  }
  static Message method_call(const char* dest, const char* path, const char* iface,
                             const char* member) {
    return adopt(dbus_message_new_method_call(dest, path, iface, member));
  }
  static Message signal(const char* path, const char* iface, const char* member) {
    return adopt(dbus_message_new_signal(path, iface, member));
  }
  // A method return for `call`.
  static Message reply_to(const Message& call) {
    return adopt(call ? dbus_message_new_method_return(call.get()) : nullptr);
  }
  static Message error_to(const Message& call, const char* name, const char* text) {
    return adopt(call ? dbus_message_new_error(call.get(), name, text) : nullptr);
  }

  DBusMessage* get() const { return msg_; }
  // Hands the reference to the caller.
  DBusMessage* release() {
    DBusMessage* m = msg_;
    msg_ = nullptr;
    return m;
  }
  void reset() {
    if (msg_) dbus_message_unref(msg_);
    msg_ = nullptr;
  }
  explicit operator bool() const { return msg_ != nullptr; }

  int type() const { return msg_ ? dbus_message_get_type(msg_) : DBUS_MESSAGE_TYPE_INVALID; }
  std::string member() const { return text(msg_ ? dbus_message_get_member(msg_) : nullptr); }
  std::string interface() const { return text(msg_ ? dbus_message_get_interface(msg_) : nullptr); }
  std::string path() const { return text(msg_ ? dbus_message_get_path(msg_) : nullptr); }
  std::string sender() const { return text(msg_ ? dbus_message_get_sender(msg_) : nullptr); }
  std::string destination() const {
    return text(msg_ ? dbus_message_get_destination(msg_) : nullptr);
  }
  std::string signature() const { return text(msg_ ? dbus_message_get_signature(msg_) : nullptr); }
  std::string error_name() const {
    return text(msg_ ? dbus_message_get_error_name(msg_) : nullptr);
  }
  uint32_t serial() const { return msg_ ? dbus_message_get_serial(msg_) : 0; }
  uint32_t reply_serial() const { return msg_ ? dbus_message_get_reply_serial(msg_) : 0; }
  bool is_call(const char* iface, const char* member) const {
    return msg_ && dbus_message_is_method_call(msg_, iface, member);
  }
  bool is_signal(const char* iface, const char* member) const {
    return msg_ && dbus_message_is_signal(msg_, iface, member);
  }

  // Appending: each returns false when there is no message or libdbus runs out of memory.
  // Text that is not valid UTF-8 is refused here (libdbus would abort the process on it).
  bool append_string(const char* s);
  bool append_string(const std::string& s) { return append_string(s.c_str()); }
  bool append_int32(int32_t v);
  bool append_uint32(uint32_t v);
  bool append_uint64(uint64_t v);
  bool append_bool(bool v);
  bool append_bytes(const void* data, size_t len);

  // Appends each value with the D-Bus type its C++ type names: text -> s, int32_t -> i,
  // uint32_t -> u, uint64_t -> t, bool -> b.
  template <typename... Args>
  bool append(const Args&... args) {
    return (append_one(args) && ...);
  }

 private:
  static std::string text(const char* s) { return s ? s : ""; }
  bool append_one(const char* s) { return append_string(s); }
  bool append_one(const std::string& s) { return append_string(s); }
  bool append_one(int32_t v) { return append_int32(v); }
  bool append_one(uint32_t v) { return append_uint32(v); }
  bool append_one(uint64_t v) { return append_uint64(v); }
  bool append_one(bool v) { return append_bool(v); }

  DBusMessage* msg_ = nullptr;
};

// Reads a message's arguments in order, checking each one's type. A failed read leaves the
// reader at the offending argument; `ok()` then stays false.
class Reader {
 public:
  explicit Reader(const Message& m);
  bool next_string(std::string& out);
  bool next_int32(int32_t& out);
  bool next_uint32(uint32_t& out);
  bool next_uint64(uint64_t& out);
  bool next_bool(bool& out);
  bool next_bytes(std::vector<uint8_t>& out);
  // Type code of the argument under the cursor, DBUS_TYPE_INVALID at the end.
  int current_type() const;
  bool at_end() const { return current_type() == DBUS_TYPE_INVALID; }
  bool ok() const { return ok_; }

 private:
  bool take_basic(int type, void* out);
  DBusMessageIter iter_{};
  bool has_args_ = false;
  bool ok_ = true;
  Message msg_;
};

class Connection {
 public:
  Connection() = default;
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      close();
      conn_ = o.conn_;
      o.conn_ = nullptr;
    }
    return *this;
  }

  // Opens a private connection to `address` (the gateway's bus by default) and registers it
  // with the bus. Returns an unconnected object and fills `err` on failure.
  static Connection open(Error& err, const std::string& address = std::string());

  DBusConnection* get() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  bool connected() const { return conn_ && dbus_connection_get_is_connected(conn_); }
  std::string unique_name() const;
  void close();

  // RequestName; returns the libdbus reply code (DBUS_REQUEST_NAME_REPLY_*) or -1.
  int request_name(const char* name, unsigned flags, Error& err);
  bool add_match(const std::string& rule, Error& err);
  bool name_has_owner(const char* name, Error& err);

  // Queues `m` for sending; returns false when libdbus refuses it.
  bool send(const Message& m);
  // Blocks for the reply up to `timeout_ms` (-1: libdbus default). On a bus error the reply
  // is empty and `err` is set.
  Message call(const Message& m, int timeout_ms, Error& err);
  void flush() {
    if (conn_) dbus_connection_flush(conn_);
  }

 private:
  DBusConnection* conn_ = nullptr;
};

// Handler of one method: reads the call's arguments, works, sends its own reply.
using Handler = std::function<void(Connection& conn, const Message& call)>;

// Method table: rows of (interface, member, handler), looked up by one router. An empty
// interface matches a call without or with any interface.
class Router {
 public:
  void add(std::string iface, std::string member, Handler h);
  // Runs the handler for `call`; returns false when no row matches.
  bool dispatch(Connection& conn, const Message& call) const;

 private:
  struct Row {
    std::string iface;
    std::string member;
    Handler handler;
  };
  std::vector<Row> rows_;
};

// Event loop over one connection: blocks on the connection's socket and a wake-up eventfd,
// dispatches every incoming message to `on_message`, and runs `on_timer` whenever the time
// it last asked for has passed. `stop()` is async-signal-safe.
class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // `on_message` gets every message libdbus does not handle itself; `on_timer` returns the
  // milliseconds until it wants to run again (-1: never).
  using MessageFn = std::function<void(const Message&)>;
  using TimerFn = std::function<int()>;

  // Runs until stop() or until the bus goes away. Returns 0 after stop(), -1 when the
  // connection was lost.
  int run(Connection& conn, const MessageFn& on_message, const TimerFn& on_timer = nullptr,
          int first_timer_ms = -1);
  void stop();
  // Wakes the loop without stopping it (for example after queueing work for it).
  void wake();
  // Makes on_timer run within `ms` from now, sooner than it last asked for if need be. For
  // handlers that queue timed work; call it on the loop's own thread only.
  void run_timer_in(int ms);
  bool stopping() const { return stop_.load(); }

 private:
  int wake_fd_ = -1;
  int64_t next_timer_ = -1;  // Monotonic ms of the next on_timer run, -1: none.
  std::atomic<bool> stop_{false};
};

// Makes SIGINT and SIGTERM call loop.stop() (once installed, for the whole process).
void stop_loop_on_signals(Loop& loop);

// Sends the watchdog's "feedDog" signal: service name, thread name, count-down in seconds.
bool feed_dog(Connection& conn, const std::string& service, const std::string& thread,
              int32_t countdown_s);

// Object path of a well-known name: "iot.dmp.datastore" -> "/iot/dmp/datastore".
std::string path_of(const std::string& well_known_name);

}  // namespace corvex::bus

#endif
