/*
 * Wraps libdbus for bus services: typed message arguments, private connections, routing of method
 * calls, and the loop that drives them. Appenders return false for what libdbus would not survive;
 * readers walk the arguments in order and stay failed after the first mismatch. Loop::run waits on
 * the bus socket and an eventfd and passes messages through loop_filter to a callback, which may
 * hand calls to Router::dispatch. Stop requests reach it through a flag and that eventfd, so a
 * signal handler can make them.
 */
#include "corvex/bus.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "corvex/clock.h"
#include "corvex/settings.h"

namespace corvex::bus {

namespace {

// A signature is at most 255 characters; libdbus does not check that when appending and
// corrupts the message's header past it, so the argument is refused here.
bool signature_has_room(DBusMessage* m, size_t codes) {
  // A basic argument adds one code and an array of a basic type two: after 254 codes an int32
  // still fits (255), a byte array does not (256).
  const char* sig = dbus_message_get_signature(m);
  return (sig ? strlen(sig) : 0) + codes <= DBUS_MAXIMUM_SIGNATURE_LENGTH;
}

// value is the address of the value, so for a string it is the address of the char pointer, not
// the pointer itself.
bool append_basic(DBusMessage* m, int type, const void* value) {
  if (!m || !signature_has_room(m, 1)) return false;
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  return dbus_message_iter_append_basic(&it, type, value);
}

}  // namespace

bool Message::append_string(const char* s) {
  if (!s) return false;
  // libdbus aborts the process on invalid UTF-8 in a string argument; check first.
  if (!dbus_validate_utf8(s, nullptr)) return false;
  return append_basic(msg_, DBUS_TYPE_STRING, &s);
}
bool Message::append_int32(int32_t v) { return append_basic(msg_, DBUS_TYPE_INT32, &v); }
bool Message::append_uint32(uint32_t v) { return append_basic(msg_, DBUS_TYPE_UINT32, &v); }
bool Message::append_uint64(uint64_t v) {
  dbus_uint64_t x = v;
  return append_basic(msg_, DBUS_TYPE_UINT64, &x);
}
bool Message::append_bool(bool v) {
  // dbus_bool_t is four bytes wide; given the address of a bool, libdbus would read past it.
  dbus_bool_t b = v ? TRUE : FALSE;
  return append_basic(msg_, DBUS_TYPE_BOOLEAN, &b);
}
bool Message::append_bytes(const void* data, size_t len) {
  // Null data is accepted only with a zero length, which appends an empty array.
  if (!msg_ || (!data && len) || !signature_has_room(msg_, 2)) return false;
  DBusMessageIter it, sub;
  dbus_message_iter_init_append(msg_, &it);
  if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &sub))
    return false;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (!dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &p, int(len))) {
    // Abandoning frees the open container, but the message is then unusable and must be built
    // anew, not sent.
    dbus_message_iter_abandon_container(&it, &sub);
    return false;
  }
  return dbus_message_iter_close_container(&it, &sub);
}

bool Message::append_strings(const std::vector<std::string>& v) {
  if (!msg_ || !signature_has_room(msg_, 2)) return false;
  // All strings are checked before the container is opened, so a bad one leaves the message
  // unchanged.
  for (const std::string& s : v)
    if (!dbus_validate_utf8(s.c_str(), nullptr)) return false;
  DBusMessageIter it, sub;
  dbus_message_iter_init_append(msg_, &it);
  if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &sub))
    return false;
  for (const std::string& s : v) {
    const char* p = s.c_str();
    if (!dbus_message_iter_append_basic(&sub, DBUS_TYPE_STRING, &p)) {
      dbus_message_iter_abandon_container(&it, &sub);
      return false;
    }
  }
  return dbus_message_iter_close_container(&it, &sub);
}

Reader::Reader(const Message& m) : msg_(m) {
  if (msg_) has_args_ = dbus_message_iter_init(msg_.get(), &iter_);
}

int Reader::current_type() const {
  if (!has_args_) return DBUS_TYPE_INVALID;
  return dbus_message_iter_get_arg_type(const_cast<DBusMessageIter*>(&iter_));
}

// Nothing is converted: asking for a uint32 where an int32 stands fails. The first mismatch or
// missing argument clears ok_, and later reads then fail too without touching their output, so one
// check after a series of reads is enough.
bool Reader::take_basic(int type, void* out) {
  if (!ok_ || current_type() != type) {
    ok_ = false;
    return false;
  }
  dbus_message_iter_get_basic(&iter_, out);
  // From here current_type gives DBUS_TYPE_INVALID, so a third read on a message of two arguments
  // fails. The value just taken still counts as read.
  if (!dbus_message_iter_next(&iter_)) has_args_ = false;
  return true;
}

bool Reader::next_string(std::string& out) {
  const char* s = nullptr;
  if (!take_basic(DBUS_TYPE_STRING, &s)) return false;
  // libdbus only lends a pointer into the message; the copy may outlive it.
  out = s ? s : "";
  return true;
}
bool Reader::next_int32(int32_t& out) {
  dbus_int32_t v = 0;
  if (!take_basic(DBUS_TYPE_INT32, &v)) return false;
  out = v;
  return true;
}
bool Reader::next_uint32(uint32_t& out) {
  dbus_uint32_t v = 0;
  if (!take_basic(DBUS_TYPE_UINT32, &v)) return false;
  out = v;
  return true;
}
bool Reader::next_uint64(uint64_t& out) {
  dbus_uint64_t v = 0;
  if (!take_basic(DBUS_TYPE_UINT64, &v)) return false;
  out = v;
  return true;
}
bool Reader::next_bool(bool& out) {
  dbus_bool_t v = FALSE;
  if (!take_basic(DBUS_TYPE_BOOLEAN, &v)) return false;
  out = v;
  return true;
}
bool Reader::next_bytes(std::vector<uint8_t>& out) {
  // The order of the tests matters: the element type may be asked for only when the argument is an
  // array.
  if (!ok_ || current_type() != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&iter_) != DBUS_TYPE_BYTE) {
    ok_ = false;
    return false;
  }
  DBusMessageIter sub;
  dbus_message_iter_recurse(&iter_, &sub);
  const unsigned char* p = nullptr;
  int n = 0;
  dbus_message_iter_get_fixed_array(&sub, &p, &n);
  // The bytes belong to the message, hence the copy. A null p counts as no bytes, so an empty
  // array succeeds with an empty vector.
  out.assign(p, p + (p ? n : 0));
  if (!dbus_message_iter_next(&iter_)) has_args_ = false;
  return true;
}

bool Reader::next_strings(std::vector<std::string>& out) {
  if (!ok_ || current_type() != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&iter_) != DBUS_TYPE_STRING) {
    ok_ = false;
    return false;
  }
  DBusMessageIter sub;
  dbus_message_iter_recurse(&iter_, &sub);
  out.clear();
  // Past the last element the type is DBUS_TYPE_INVALID; an empty array shows it at once and
  // yields an empty list, not a failure.
  while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRING) {
    const char* s = nullptr;
    dbus_message_iter_get_basic(&sub, &s);
    out.emplace_back(s ? s : "");
    dbus_message_iter_next(&sub);
  }
  if (!dbus_message_iter_next(&iter_)) has_args_ = false;
  return true;
}

// On failure the returned connection is closed and err tells why. It must be a private one,
// because close() closes it and libdbus forbids that for shared connections.
Connection Connection::open(Error& err, const std::string& address) {
  Connection c;
  const std::string addr = address.empty() ? corvex::bus_address() : address;
  DBusConnection* raw = dbus_connection_open_private(addr.c_str(), err.get());
  if (!raw) return c;
  // A lost bus must not end the process: each service decides what to do about it.
  dbus_connection_set_exit_on_disconnect(raw, FALSE);
  c.conn_ = raw;
  // Opening by address does not say Hello to the bus; this does, and until then the connection has
  // no unique name and the bus accepts nothing else from it.
  if (!dbus_bus_register(raw, err.get())) c.close();
  return c;
}

void Connection::close() {
  if (!conn_) return;
  // A private connection must be closed before its last reference goes. Clearing conn_ afterwards
  // makes a second close harmless.
  dbus_connection_close(conn_);
  dbus_connection_unref(conn_);
  conn_ = nullptr;
}

std::string Connection::unique_name() const {
  const char* n = conn_ ? dbus_bus_get_unique_name(conn_) : nullptr;
  return n ? n : "";
}

// Returns the bus's reply code, or -1 without a connection or with err set. A name owned elsewhere
// is not an error, so the caller must compare the code with the one it wants.
int Connection::request_name(const char* name, unsigned flags, Error& err) {
  if (!conn_) return -1;
  int r = dbus_bus_request_name(conn_, name, flags, err.get());
  return err.is_set() ? -1 : r;
}

bool Connection::add_match(const std::string& rule, Error& err) {
  if (!conn_) return false;
  // Given an error to fill, libdbus waits for the bus's answer, so true means that the rule is in
  // force.
  dbus_bus_add_match(conn_, rule.c_str(), err.get());
  return !err.is_set();
}

// False covers no owner, no connection and a failed question; only the last sets err.
bool Connection::name_has_owner(const char* name, Error& err) {
  return conn_ && dbus_bus_name_has_owner(conn_, name, err.get());
}

// Empty when nobody owns the name: the bus answers that with an error, which lands in err just as
// a time-out does.
std::string Connection::name_owner(const std::string& name, Error& err, int timeout_ms) {
  Message q =
      Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
  std::string owner;
  if (!q.append_string(name)) return owner;
  Message r = call(q, timeout_ms, err);
  if (!r || !Reader(r).read(owner)) owner.clear();
  return owner;
}

bool Connection::list_names(std::vector<std::string>& names, Error& err, int timeout_ms) {
  Message r = call(
      Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "ListNames"),
      timeout_ms, err);
  return r && Reader(r).read(names);
}

// True means queued, not delivered. Loop::run flushes the queue before it waits and once more when
// it ends.
bool Connection::send(const Message& m) {
  return conn_ && m && dbus_connection_send(conn_, m.get(), nullptr);
}

bool Connection::reply_error(const Message& call, const char* name, const std::string& text) {
  if (call.no_reply()) return true;
  // An error text that is not UTF-8 would make libdbus abort; the name alone still answers.
  const char* t = dbus_validate_utf8(text.c_str(), nullptr) ? text.c_str() : "";
  return send(Message::error_to(call, name, t));
}

// An error reply comes back as an empty Message with err set. Without a connection or message the
// result is empty too, but err is untouched. Other messages arriving meanwhile stay queued for
// later dispatch.
Message Connection::call(const Message& m, int timeout_ms, Error& err) {
  if (!conn_ || !m) return Message();
  return Message::adopt(
      dbus_connection_send_with_reply_and_block(conn_, m.get(), timeout_ms, err.get()));
}

void Router::add(std::string iface, std::string member, Handler h) {
  Row r;
  r.iface = std::move(iface);
  r.member = std::move(member);
  r.handler = std::move(h);
  rows_.push_back(std::move(r));
}

void Router::add(MethodInfo info, Handler h) {
  Row r;
  r.iface = info.iface;
  r.member = info.member;
  r.handler = std::move(h);
  r.listed = true;
  // info is moved last, since iface and member above are copied from it.
  r.info = std::move(info);
  rows_.push_back(std::move(r));
}

std::string Router::introspect(const std::vector<SignalInfo>& signals) const {
  std::vector<MethodInfo> methods;
  for (const Row& r : rows_)
    if (r.listed) methods.push_back(r.info);
  return introspection_xml(methods, signals);
}

namespace {

// A null direction leaves the attribute out, as signal arguments have none.
void append_args(std::string& x, const std::vector<Arg>& args, const char* direction) {
  for (const Arg& a : args) {
    x += "      <arg name=\"" + a.name + "\"";
    if (direction) x += std::string(" direction=\"") + direction + "\"";
    x += " type=\"" + a.type + "\"/>\n";
  }
}

}  // namespace

std::string introspection_xml(const std::vector<MethodInfo>& methods,
                              const std::vector<SignalInfo>& signals) {
  // Interfaces are collected first, each once and in order of appearance, so that methods and
  // signals of the same interface share one element and an interface with signals only still gets
  // its own.
  std::vector<std::string> ifaces;
  auto note = [&](const std::string& i) {
    for (const std::string& k : ifaces)
      if (k == i) return;
    ifaces.push_back(i);
  };
  for (const MethodInfo& m : methods) note(m.iface);
  for (const SignalInfo& s : signals) note(s.iface);

  std::string x =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n"
      "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
      "    <method name=\"Introspect\">\n"
      "      <arg name=\"data\" direction=\"out\" type=\"s\"/>\n"
      "    </method>\n"
      "  </interface>\n";
  for (const std::string& iface : ifaces) {
    x += "  <interface name=\"" + iface + "\">\n";
    for (const MethodInfo& m : methods) {
      if (m.iface != iface) continue;
      x += "    <method name=\"" + m.member + "\">\n";
      append_args(x, m.in, "in");
      append_args(x, m.out, "out");
      if (m.deprecated)
        x += "      <annotation name=\"org.freedesktop.DBus.Deprecated\" value=\"true\"/>\n";
      x += "    </method>\n";
    }
    for (const SignalInfo& s : signals) {
      if (s.iface != iface) continue;
      x += "    <signal name=\"" + s.member + "\">\n";
      append_args(x, s.args, nullptr);
      x += "    </signal>\n";
    }
    x += "  </interface>\n";
  }
  x += "</node>\n";
  return x;
}

// Returns whether a row matched, not whether its handler succeeded: a call whose handler threw has
// had its error reply and must not get another from the caller.
bool Router::dispatch(Connection& conn, const Message& call) const {
  if (call.type() != DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
  const std::string member = call.member();
  const std::string iface = call.interface();
  for (const Row& r : rows_) {
    // D-Bus lets a call omit its interface; the first row added with that member then takes it. A
    // row with an empty interface takes the member under any interface, hiding later rows for it.
    if (r.member == member && (r.iface.empty() || iface.empty() || r.iface == iface)) {
      std::string what;
      // The caller gets only a fixed text; the details in what go to on_exception, which is
      // guarded as well.
      if (!run_guarded([&] { r.handler(conn, call); }, &what)) {
        conn.reply_error(call, DBUS_ERROR_FAILED, "internal error");
        if (on_exception) run_guarded([&] { on_exception(call, what); });
      }
      return true;
    }
  }
  return false;
}

namespace {

// Lives on the stack of Loop::run, which therefore removes the filter before it returns.
struct LoopContext {
  const Loop::MessageFn* on_message;
};

DBusHandlerResult loop_filter(DBusConnection*, DBusMessage* m, void* data) {
  auto* ctx = static_cast<LoopContext*>(data);
  // libdbus is C: nothing may unwind through it.
  run_guarded([&] { (*ctx->on_message)(Message::ref(m)); });
  // Ends libdbus's own handling, including its default answer to unknown methods, so the callback
  // must answer the calls it does not know.
  return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace

// Non-blocking, so that neither the write in wake nor the read in run can hang. If creation fails
// the descriptor is -1, which wake skips and poll ignores.
Loop::Loop() { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Loop::~Loop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Loop::stop() {
  // The flag goes first: a loop woken before it was set could use up the wake-up and block again.
  // This also runs in a signal handler, so it must keep to async-signal-safe steps.
  stop_.store(true);
  wake();
}

void Loop::wake() {
  uint64_t one = 1;
  if (wake_fd_ >= 0) {
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;
  }
}

// Returns 0 after a stop and -1 when the connection is unusable or lost or poll fails. on_timer
// returns the milliseconds until its next run, negative for none. stop_ is not cleared here, so a
// stop made before the run still counts.
int Loop::run(Connection& conn, const MessageFn& on_message, const TimerFn& on_timer,
              int first_timer_ms) {
  int fd = -1;
  if (!conn || !dbus_connection_get_unix_fd(conn.get(), &fd)) return -1;
  LoopContext ctx{&on_message};
  if (!dbus_connection_add_filter(conn.get(), loop_filter, &ctx, nullptr)) return -1;

  next_timer_ = first_timer_ms >= 0 ? corvex::mono_ms() + first_timer_ms : -1;
  int result = 0;
  while (!stop_.load()) {
    // Hand out everything already read before blocking again.
    while (dbus_connection_dispatch(conn.get()) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    if (stop_.load()) break;
    // Tested after dispatching, so that messages read before the bus went away are still handed
    // out.
    if (!dbus_connection_get_is_connected(conn.get())) {
      result = -1;
      break;
    }
    if (on_timer && next_timer_ >= 0 && corvex::mono_ms() >= next_timer_) {
      // The return value replaces next_timer_, so a run_timer_in made inside on_timer has no
      // effect.
      int again = on_timer();
      next_timer_ = again >= 0 ? corvex::mono_ms() + again : -1;
      continue;
    }
    dbus_connection_flush(conn.get());
    // Flushing can read what arrived meanwhile; that is handed out before blocking, or it would
    // wait for the next message to come.
    if (dbus_connection_get_dispatch_status(conn.get()) == DBUS_DISPATCH_DATA_REMAINS) continue;

    int timeout = -1;
    if (next_timer_ >= 0) {
      int64_t left = next_timer_ - corvex::mono_ms();
      // With 1500 ms left poll sleeps at most that long; a timer that fell due since the check
      // above gives 0, so poll returns at once.
      timeout = left < 0 ? 0 : int(left);
    }
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    // An interrupted poll is no failure: neither descriptor is looked at and the loop tests stop_
    // again.
    if (n < 0 && errno != EINTR) {
      result = -1;
      break;
    }
    if (n > 0 && (fds[1].revents & POLLIN)) {
      // One read resets the counter however many wakes there were; without it poll would keep
      // returning at once.
      uint64_t v;
      ssize_t r = ::read(wake_fd_, &v, sizeof v);
      (void)r;
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      // Reads what arrived without blocking; a hang-up marks the connection closed.
      dbus_connection_read_write(conn.get(), 0);
    }
  }
  dbus_connection_remove_filter(conn.get(), loop_filter, &ctx);
  // Sends the replies queued by the last handlers before the stop.
  dbus_connection_flush(conn.get());
  return result;
}

// Only brings the timer forward: if it is due in 300 ms, 1000 changes nothing and 100 moves it. It
// does not wake a blocked poll, but a call from a message handler counts before the next one.
void Loop::run_timer_in(int ms) {
  int64_t due = corvex::mono_ms() + (ms < 0 ? 0 : ms);
  if (next_timer_ < 0 || due < next_timer_) next_timer_ = due;
}

namespace {
std::atomic<Loop*> g_signal_loop{nullptr};
void on_stop_signal(int) {
  Loop* l = g_signal_loop.load();
  if (l) l->stop();
}
}  // namespace

void stop_loop_on_signals(Loop& loop) {
  // Stored before the handlers are installed, so that the first signal already finds the loop. A
  // later call replaces it, and the loop must outlive its use by the handler.
  g_signal_loop.store(&loop);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool feed_dog(DBusConnection* conn, const std::string& path, const std::string& service,
              const std::string& thread, int32_t countdown_s) {
  if (!conn || !dbus_validate_path(path.c_str(), nullptr)) return false;
  Message m = Message::signal(path.c_str(), "iot.gateway.watchdog", "feedDog");
  // With a destination the signal goes to the watchdog alone instead of being broadcast.
  if (!m || !dbus_message_set_destination(m.get(), "iot.gateway.watchdog")) return false;
  if (!m.append(service, thread, countdown_s)) return false;
  return dbus_connection_send(conn, m.get(), nullptr);
}

namespace {

// Shared by wait_for_name_owner and its two callbacks. owned is the state waited for; seen says
// whether the latest known state equals it, and can turn false again.
struct OwnerWatch {
  std::string name;
  bool owned;
  // Set once the bus's answer about the owner has been dispatched: changes dispatched before
  // it (queued from an earlier wait, or sent before the answer) are already reflected in it.
  bool answered = false;
  bool seen = false;
  bool failed = false;
};

DBusHandlerResult owner_filter(DBusConnection*, DBusMessage* m, void* data) {
  auto* w = static_cast<OwnerWatch*>(data);
  if (w->answered && dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
    // An empty new owner means the name was given up. With owned true, a change from :1.5 to empty
    // clears seen, and one from empty to :1.9 sets it.
    const char *n = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &n, DBUS_TYPE_STRING, &old_owner,
                              DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
        w->name == n)
      w->seen = (new_owner[0] != '\0') == w->owned;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Runs when the answer to NameHasOwner is dispatched, in order with the signals around it.
void owner_answered(DBusPendingCall* pending, void* data) {
  auto* w = static_cast<OwnerWatch*>(data);
  Message reply = Message::adopt(dbus_pending_call_steal_reply(pending));
  bool has_owner = false;
  w->answered = true;
  // libdbus delivers its own time-out as an error message, so a silent bus ends up here as failed.
  if (reply.type() != DBUS_MESSAGE_TYPE_METHOD_RETURN || !Reader(reply).read(has_owner))
    w->failed = true;
  else
    w->seen = has_owner == w->owned;
}

}  // namespace

// True once the name is in the wanted state; false on time-out, lost connection or failed
// question. Messages dispatched during the wait are not kept for a later Loop::run.
bool wait_for_name_owner(Connection& conn, const std::string& name, int timeout_ms, Error& err,
                         bool owned) {
  // A valid bus name holds no quote, so it can go into the quoted match rule below as it is.
  if (!conn || !dbus_validate_bus_name(name.c_str(), nullptr)) return false;
  const std::string rule =
      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "'";
  if (!conn.add_match(rule, err)) return false;
  OwnerWatch watch{name, owned};
  DBusPendingCall* pending = nullptr;
  Message ask =
      Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameHasOwner");
  // The question is asked only once the match is in place, so no change slips between the
  // two; its answer is taken in dispatch order, so no earlier change overrides it.
  const bool asked = dbus_connection_add_filter(conn.get(), owner_filter, &watch, nullptr);
  // On a closed connection libdbus can report success yet leave pending null, hence the separate
  // test.
  if (asked && ask.append_string(name) &&
      dbus_connection_send_with_reply(conn.get(), ask.get(), &pending, -1) && pending &&
      dbus_pending_call_set_notify(pending, owner_answered, &watch, nullptr)) {
    const int64_t deadline = corvex::mono_ms() + timeout_ms;
    while (!watch.seen && !watch.failed && conn.connected()) {
      if (dbus_connection_dispatch(conn.get()) == DBUS_DISPATCH_DATA_REMAINS) continue;
      // With a time-out of 5000 and an unwanted answer after 20 ms, about 4980 ms remain for a
      // change to arrive.
      const int64_t left = deadline - corvex::mono_ms();
      if (watch.seen || (watch.answered && left <= 0)) break;
      // The answer is awaited whatever the time-out (the bus's own time-out ends a silent
      // bus); after it, only until the deadline.
      dbus_connection_read_write(conn.get(), watch.answered ? int(left) : -1);
    }
  }
  if (pending) {
    // Not answered in time: the late answer must not reach a watch that is gone.
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
  }
  if (asked) dbus_connection_remove_filter(conn.get(), owner_filter, &watch);
  // With a null error the removal does not wait for the bus.
  dbus_bus_remove_match(conn.get(), rule.c_str(), nullptr);
  return watch.seen;
}

// Turns iot.gateway.watchdog into /iot/gateway/watchdog; only dots are replaced.
std::string path_of(const std::string& well_known_name) {
  std::string p = "/" + well_known_name;
  for (char& c : p)
    if (c == '.') c = '/';
  return p;
}

}  // namespace corvex::bus
