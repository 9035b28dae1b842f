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
#include <exception>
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
  // True for a call whose sender asked for no reply: the bus refuses a reply sent anyway.
  bool no_reply() const { return msg_ && dbus_message_get_no_reply(msg_); }
  // True when the arguments' signature is exactly `sig` ("" for a message without arguments).
  bool has_signature(const char* sig) const {
    return msg_ && sig && dbus_message_has_signature(msg_, sig);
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
  // An array of strings ("as"); false, with nothing appended, when one of them is not UTF-8.
  bool append_strings(const std::vector<std::string>& v);

  // Appends each value with the D-Bus type its C++ type names: text -> s, int32_t -> i,
  // uint32_t -> u, uint64_t -> t, bool -> b, std::vector<uint8_t> -> ay.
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
  bool append_one(const std::vector<std::string>& v) { return append_strings(v); }
  bool append_one(const std::vector<uint8_t>& v) { return append_bytes(v.data(), v.size()); }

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
  // An array of strings ("as").
  bool next_strings(std::vector<std::string>& out);

  // Reads every argument at once, after checking that the message's signature is exactly the
  // one the types of `out` name (std::string s, int32_t i, uint32_t u, uint64_t t, bool b,
  // std::vector<std::string> as, std::vector<uint8_t> ay): a call with an extra, missing or
  // mistyped argument is refused as a whole. The reader must not have read anything yet.
  template <typename... Args>
  bool read(Args&... out) {
    const std::string sig = (std::string() + ... + signature_of(out));
    if (!ok_ || !msg_.has_signature(sig.c_str())) {
      ok_ = false;
      return false;
    }
    return (next(out) && ...);
  }
  // Type code of the argument under the cursor, DBUS_TYPE_INVALID at the end.
  int current_type() const;
  bool at_end() const { return current_type() == DBUS_TYPE_INVALID; }
  bool ok() const { return ok_; }

 private:
  bool take_basic(int type, void* out);
  static const char* signature_of(const std::string&) { return "s"; }
  static const char* signature_of(const int32_t&) { return "i"; }
  static const char* signature_of(const uint32_t&) { return "u"; }
  static const char* signature_of(const uint64_t&) { return "t"; }
  static const char* signature_of(const bool&) { return "b"; }
  static const char* signature_of(const std::vector<std::string>&) { return "as"; }
  static const char* signature_of(const std::vector<uint8_t>&) { return "ay"; }
  bool next(std::string& v) { return next_string(v); }
  bool next(int32_t& v) { return next_int32(v); }
  bool next(uint32_t& v) { return next_uint32(v); }
  bool next(uint64_t& v) { return next_uint64(v); }
  bool next(bool& v) { return next_bool(v); }
  bool next(std::vector<std::string>& v) { return next_strings(v); }
  bool next(std::vector<uint8_t>& v) { return next_bytes(v); }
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
  // Takes over a private connection (dbus_connection_open_private) that the caller opened and
  // holds the only reference to, for code that registers it itself step by step. Destruction
  // then closes and unreferences it as for `open`.
  static Connection adopt(DBusConnection* private_conn) {
    Connection c;
    c.conn_ = private_conn;
    return c;
  }

  DBusConnection* get() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  bool connected() const { return conn_ && dbus_connection_get_is_connected(conn_); }
  std::string unique_name() const;
  void close();

  // RequestName; returns the libdbus reply code (DBUS_REQUEST_NAME_REPLY_*) or -1.
  int request_name(const char* name, unsigned flags, Error& err);
  bool add_match(const std::string& rule, Error& err);
  bool name_has_owner(const char* name, Error& err);
  // The unique name that owns `name` (GetNameOwner); "" when it has no owner or the bus cannot
  // be asked (then `err` is set, for a name without owner too).
  std::string name_owner(const std::string& name, Error& err, int timeout_ms = 2000);
  // Every name on the bus, unique ones included (ListNames). False when the bus cannot be asked.
  bool list_names(std::vector<std::string>& names, Error& err, int timeout_ms = 2000);

  // Queues `m` for sending; returns false when libdbus refuses it.
  bool send(const Message& m);
  // Answers `call` with a method return carrying `args` (typed as for Message::append). A call
  // that asked for no reply gets none, and that counts as success. False when the reply
  // cannot be built (text not UTF-8, no memory) or sent.
  template <typename... Args>
  bool reply(const Message& call, const Args&... args) {
    if (call.no_reply()) return true;
    Message r = Message::reply_to(call);
    return r && r.append(args...) && send(r);
  }
  // Answers `call` with the error `name` and `text`, under the same rule.
  bool reply_error(const Message& call, const char* name, const std::string& text);
  // Blocks for the reply up to `timeout_ms` (-1: libdbus default). On a bus error the reply
  // is empty and `err` is set.
  Message call(const Message& m, int timeout_ms, Error& err);
  void flush() {
    if (conn_) dbus_connection_flush(conn_);
  }

 private:
  DBusConnection* conn_ = nullptr;
};

// Runs `f` and catches whatever it throws, so that no exception crosses a libdbus callback, a
// C interface or a bus handler. True when `f` returned normally; otherwise false, with the
// exception's text in `what` when given.
template <typename F>
bool run_guarded(F&& f, std::string* what = nullptr) noexcept {
  // The text is copied inside the handler: the exception object ends with it.
  auto note = [what](const char* text) noexcept {
    if (!what) return;
    try {
      *what = text;
    } catch (...) {
    }
  };
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    note(e.what());
  } catch (...) {
    note("unknown exception");
  }
  return false;
}

// Handler of one method: reads the call's arguments, works, sends its own reply.
using Handler = std::function<void(Connection& conn, const Message& call)>;

// One argument of a method or signal in the introspection document.
struct Arg {
  std::string name;
  std::string type;
};

// What the introspection document says of one method.
struct MethodInfo {
  std::string iface;
  std::string member;
  std::vector<Arg> in;
  std::vector<Arg> out;
  // Carries the annotation "org.freedesktop.DBus.Deprecated" = "true".
  bool deprecated = false;
};

struct SignalInfo {
  std::string iface;
  std::string member;
  std::vector<Arg> args;
};

// The standard introspection document: the DOCTYPE line, interface
// "org.freedesktop.DBus.Introspectable" (method "Introspect", out "data" s), then one element
// per interface, in the order each first appears, holding its methods and then its signals.
std::string introspection_xml(const std::vector<MethodInfo>& methods,
                              const std::vector<SignalInfo>& signals = {});

// Method table: rows of (interface, member, handler), looked up by one router. An empty
// interface matches a call without or with any interface. Rows added with a MethodInfo also
// make up the introspection document, so the document cannot drift from what is served.
class Router {
 public:
  void add(std::string iface, std::string member, Handler h);
  void add(MethodInfo info, Handler h);
  // Runs the handler for `call`; returns false when no row matches. A handler that throws is
  // stopped at this edge: the call is answered with org.freedesktop.DBus.Error.Failed (unless
  // it asked for no reply) and `on_exception`, when set, hears of it.
  bool dispatch(Connection& conn, const Message& call) const;
  std::function<void(const Message& call, const std::string& what)> on_exception;

  // The introspection document of the rows added with a MethodInfo, and of `signals`.
  std::string introspect(const std::vector<SignalInfo>& signals = {}) const;

 private:
  struct Row {
    std::string iface;
    std::string member;
    Handler handler;
    bool listed = false;
    MethodInfo info;
  };
  std::vector<Row> rows_;
};

// Blocks until `name` has an owner (`owned` true) or has none (`owned` false). The match rule
// is in place before the bus is asked, so no change slips between the two. Everything else
// that arrives meanwhile is dispatched to the connection's filters (libdbus answers unhandled
// calls), so use it on a connection that does not serve yet or has its handlers installed.
// False on time-out, a lost connection or a bus error (then in `err`).
bool wait_for_name_owner(Connection& conn, const std::string& name, int timeout_ms, Error& err,
                         bool owned = true);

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

// Sends the watchdog's "feedDog" signal from object path `path` to "iot.gateway.watchdog":
// service name, thread name, count-down in seconds. The one builder of that signal; each
// service passes the path its signal is sent from. False when libdbus refuses the message.
bool feed_dog(DBusConnection* conn, const std::string& path, const std::string& service,
              const std::string& thread, int32_t countdown_s);
inline bool feed_dog(Connection& conn, const std::string& path, const std::string& service,
                     const std::string& thread, int32_t countdown_s) {
  return feed_dog(conn.get(), path, service, thread, countdown_s);
}
// The watchdog's own object path, for services whose signal carries no path of their own.
constexpr const char* kWatchdogPath = "/iot/gateway/watchdog";

// Object path of a well-known name: "iot.dmp.datastore" -> "/iot/dmp/datastore".
std::string path_of(const std::string& well_known_name);

}  // namespace corvex::bus

#endif
