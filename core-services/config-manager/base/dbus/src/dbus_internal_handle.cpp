/*
 * Serves one private bus connection for a CDBusServer: connect_to_bus() opens it, claims the name
 * and starts a thread, whose run() loop reads messages and passes them to dispatch(). Incoming
 * calls and signals go to the server, while replies are matched by serial to a caller blocked in
 * block_call() or a callback left by unblock_call(). Both waiter maps are shared with the reading
 * thread under mutex_; connect_mutex_ keeps connecting and disconnecting apart. When the bus goes
 * away the thread fails the waiters and tells the server, but the connection stays until
 * disconnect_from_bus() releases it.
 */
#include "dbus_internal_handle.h"

#include "lock/semaphore.h"
#include "slog_macros.h"
#include "tick.h"

namespace Maruvo {
namespace Iot {
namespace DBus {

namespace {

// Bounds one blocking read, and with it how long a quiet bus can delay noticing a stop or a due
// feed_dog().
constexpr int kReadTimeoutMs = 100;

// Logs a set libdbus error once and frees it. True when there was one.
bool check_and_abort(DBusError* err) {
  if (!dbus_error_is_set(err)) return false;
  SLOG_FN(SLOG_LEVEL_ERROR, "check_and_abort", "dbus error:%s.", err->message ? err->message : "");
  // Also resets the error to its unset state, so callers can pass the same DBusError to their next
  // libdbus call.
  dbus_error_free(err);
  return true;
}

}  // namespace

// Shared by one block_call() and the reading thread; `closed` and `reply` are guarded by mutex_.
// The semaphore starts at zero, so the caller sleeps until a reply or a disconnect posts it.
struct CDBusInternalHandle::BlockWaiter {
  Platform::CSemaphore sem{0};
  bool closed = false;
  DBusMessage* reply = nullptr;
  ~BlockWaiter() {
    if (reply) dbus_message_unref(reply);
  }
};

CDBusInternalHandle::CDBusInternalHandle(CDBusServer* server, const std::string& address,
                                         const std::string& name,
                                         const std::vector<std::string>& match_rules)
    : Platform::CThread("DBus_handle_thread", Platform::kThreadPolicyNormal, 64, 0),
      server_(server),
      address_(address),
      name_(name),
      match_rules_(match_rules) {}

CDBusInternalHandle::~CDBusInternalHandle() { disconnect_from_bus(); }

bool CDBusInternalHandle::feed_due(uint64_t last_ms, uint64_t now_ms, int period_s) {
  // Whole seconds are compared with a strict >, so a period of 10 is due at 11000 ms but not at
  // 10999. A clock behind last_ms counts as not due, which also keeps the unsigned subtraction
  // from wrapping.
  return period_s > 0 && now_ms >= last_ms && (now_ms - last_ms) / 1000 > uint64_t(period_s);
}

int CDBusInternalHandle::connect_to_bus() {
  corvex::MutexLock<corvex::Mutex> guard(connect_mutex_);
  // After a lost bus connected_ is false but connection_ is still held, so connecting again is
  // refused until disconnect_from_bus() has run.
  if (connected_ || connection_) {
    SLOG_ERROR("dbus already connected.");
    return -1;
  }
  dbus_threads_init_default();
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* raw = dbus_connection_open_private(address_.c_str(), &err);
  if (!raw) {
    check_and_abort(&err);
    SLOG_ERROR("dbus connection open fail, address:%s.", address_.c_str());
    return -2;
  }
  // From here on every failure closes and releases the connection with `conn`.
  corvex::bus::Connection conn = corvex::bus::Connection::adopt(raw);
  // A private connection must never end the process when the bus goes away: the engine
  // reports the loss to the server instead.
  dbus_connection_set_exit_on_disconnect(raw, FALSE);
  int rc = 0;
  bool name_requested = false;
  if (!dbus_bus_register(raw, &err)) {
    check_and_abort(&err);
    SLOG_ERROR("dbus register fail.");
    rc = -3;
  }
  // libdbus aborts the process on a malformed name, so it is checked before it is used.
  if (rc == 0 && !dbus_validate_bus_name(name_.c_str(), nullptr)) {
    SLOG_ERROR("dbus request name fail, name:%s.", name_.c_str());
    rc = -4;
  }
  if (rc == 0) {
    // Set before the request because flags of 0 let the daemon queue us behind the present owner.
    // Being queued counts as failure here, and the release below also takes us out of that queue.
    name_requested = true;
    const int reply = dbus_bus_request_name(raw, name_.c_str(), 0, &err);
    if (check_and_abort(&err) || reply != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      SLOG_ERROR("dbus request name fail, name:%s.", name_.c_str());
      rc = -4;
    }
  }
  for (size_t i = 0; rc == 0 && i < match_rules_.size(); ++i) {
    dbus_bus_add_match(raw, match_rules_[i].c_str(), &err);
    if (check_and_abort(&err)) {
      SLOG_ERROR("dbus add match fail, rule:%s.", match_rules_[i].c_str());
      rc = -5;
    }
  }
  if (rc == 0) {
    // Both must be in place before start(), since run() uses them at once.
    connection_ = std::move(conn);
    connected_ = true;
    {
      corvex::MutexLock<corvex::Mutex> lock(dog_mutex_);
      dog_last_ms_ = Platform::get_tick_count();
    }
    if (!start()) {
      SLOG_ERROR("create thread fail.");
      // Moved back so that `conn` closes it on return; `raw` stays valid for releasing the name
      // below.
      conn = std::move(connection_);
      connected_ = false;
      rc = -6;
    }
  }
  if (rc != 0) {
    if (name_requested) {
      dbus_bus_release_name(raw, name_.c_str(), &err);
      check_and_abort(&err);
    }
    return rc;
  }
  SLOG_INFO("connect to bus success, address:%s, name:%s.", address_.c_str(), name_.c_str());
  return 0;
}

void CDBusInternalHandle::fail_waiters() {
  std::map<uint32_t, AsyncWaiter> async;
  {
    corvex::MutexLock<corvex::Mutex> lock(mutex_);
    // Blocked callers are only marked and woken; each removes its own entry in block_call().
    // Callbacks get code 1 and an empty response, where a received reply brings code 0.
    for (auto& kv : block_waiters_) {
      kv.second->closed = true;
      kv.second->sem.post();
    }
    async.swap(async_waiters_);
  }
  // Callbacks run without the mutex, so they may call the engine again.
  for (auto& kv : async) {
    CDBusResponse empty(static_cast<DBusMessage*>(nullptr));
    if (kv.second.callback) kv.second.callback(1, empty, kv.second.user);
  }
}

void CDBusInternalHandle::release_connection() {
  if (!connection_) return;
  if (connection_.connected() && dbus_validate_bus_name(name_.c_str(), nullptr)) {
    DBusError err;
    dbus_error_init(&err);
    dbus_bus_release_name(connection_.get(), name_.c_str(), &err);
    check_and_abort(&err);
  }
  connection_.close();
}

void CDBusInternalHandle::disconnect_from_bus() {
  corvex::MutexLock<corvex::Mutex> guard(connect_mutex_);
  // The reading thread clears `connected` itself when the bus goes away; the connection is
  // then still ours to release.
  if (!connected_ && !connection_) return;
  // The order matters: new calls are refused first, then the reading is stopped and the waiters
  // are failed, and the connection they depend on goes last.
  connected_ = false;
  stop();
  fail_waiters();
  release_connection();
  set_feed_dog("", "", 0);
}

void CDBusInternalHandle::set_feed_dog(const std::string& path, const std::string& thread_name,
                                       int period_s) {
  corvex::MutexLock<corvex::Mutex> lock(dog_mutex_);
  dog_path_ = path;
  dog_thread_ = thread_name;
  dog_period_s_ = period_s > 0 ? period_s : 0;
}

void CDBusInternalHandle::feed_dog() {
  std::string path, thread_name;
  int period = 0;
  {
    corvex::MutexLock<corvex::Mutex> lock(dog_mutex_);
    const uint64_t now = Platform::get_tick_count();
    if (!feed_due(dog_last_ms_, now, dog_period_s_)) return;
    // Stamped before sending, so the next attempt waits a full period whether or not this one
    // succeeds.
    dog_last_ms_ = now;
    path = dog_path_;
    thread_name = dog_thread_;
    period = dog_period_s_;
  }
  corvex::bus::feed_dog(connection_, path, name_, thread_name, 2 * period);
}

// Returns 0 for a method return, -1 when disconnected, -2 when sending fails, -3 on timeout, -4
// when the connection ended meanwhile and -5 for an error reply; `reply` is filled for 0 and -5.
// Must not be called from a server callback or async callback on the reading thread, because that
// thread delivers the reply.
int CDBusInternalHandle::block_call(CDBusRequest& request, CDBusResponse& reply, int timeout_ms) {
  auto waiter = std::make_shared<BlockWaiter>();
  dbus_uint32_t serial = 0;
  {
    // Sending and registering share one lock, which handle_return_method() also takes, so even a
    // very fast reply finds its serial in the map.
    corvex::MutexLock<corvex::Mutex> lock(mutex_);
    if (!connected_) {
      SLOG_ERROR("block_call, dbus disconnected.");
      return -1;
    }
    if (!request.get_dbus_message() ||
        !dbus_connection_send(connection_.get(), request.get_dbus_message(), &serial)) {
      SLOG_ERROR("block_call, dbus connection send fail.");
      return -2;
    }
    block_waiters_[serial] = waiter;
  }
  waiter->sem.wait(timeout_ms > 0 ? unsigned(timeout_ms) : 0u);
  DBusMessage* got = nullptr;
  bool closed;
  {
    // The waiter's fields decide, not the result of the wait, so a reply that slips in between the
    // timeout and this lock still counts.
    corvex::MutexLock<corvex::Mutex> lock(mutex_);
    block_waiters_.erase(serial);
    closed = waiter->closed;
    got = waiter->reply;
    waiter->reply = nullptr;
  }
  if (closed || !got) {
    SLOG_ERROR("dbus wait response timeout, close:%d, timeout:%d, client_serial:%d.", int(closed),
               timeout_ms, int(serial));
    if (got) dbus_message_unref(got);
    return closed ? -4 : -3;
  }
  CDBusResponse wrapped(got);
  dbus_message_unref(got);
  reply = wrapped;
  return reply.get_result() ? 0 : -5;
}

// There is no timeout: the entry stays until a reply arrives or the connection ends. When the
// return value is not 0, the callback is not kept and will not run.
int CDBusInternalHandle::unblock_call(CDBusRequest& request, void* user,
                                      DBusAsyncCallback callback) {
  corvex::MutexLock<corvex::Mutex> lock(mutex_);
  if (!connected_) {
    SLOG_ERROR("dbus already connected.");
    return -1;
  }
  dbus_uint32_t serial = 0;
  if (!request.get_dbus_message() ||
      !dbus_connection_send(connection_.get(), request.get_dbus_message(), &serial)) {
    SLOG_ERROR("dbus connection send fail.");
    return -2;
  }
  async_waiters_[serial] = AsyncWaiter{std::move(callback), user};
  return 0;
}

bool CDBusInternalHandle::send_dbus_reply(const CDBusMessageOpr& message) {
  if (!connected_ || !connection_) {
    SLOG_ERROR("dbus already disconnected.");
    return false;
  }
  return message.get_dbus_message() &&
         dbus_connection_send(connection_.get(), message.get_dbus_message(), nullptr);
}

void CDBusInternalHandle::handle_method_call(DBusMessage* msg) {
  const corvex::bus::Message call = corvex::bus::Message::ref(msg);
  const corvex::bus::Message ret = corvex::bus::Message::reply_to(call);
  CDBusRequest request(msg);
  CDBusResponse response(ret.get());
  bool send_reply = true;
  server_->message_request(request, response, send_reply);
  // The return is built before the server fills it, so it is sent here rather than through
  // Connection::reply; the rule is the same: a call that asked for no reply gets none.
  if (send_reply && ret && !call.no_reply()) send_dbus_reply(response);
}

void CDBusInternalHandle::handle_return_method(DBusMessage* msg) {
  const uint32_t serial = dbus_message_get_reply_serial(msg);
  AsyncWaiter async;
  {
    corvex::MutexLock<corvex::Mutex> lock(mutex_);
    auto b = block_waiters_.find(serial);
    if (b != block_waiters_.end()) {
      // Needs a reference of its own, because run() drops its one after dispatch().
      if (!b->second->reply) b->second->reply = dbus_message_ref(msg);
      b->second->sem.post();
      return;
    }
    auto a = async_waiters_.find(serial);
    if (a == async_waiters_.end()) {
      SLOG_WARN("handle_return_method, no match, reply serial:%d.", int(serial));
      return;
    }
    // Taken out before the call, so a disconnect meanwhile cannot call it a second time.
    async = std::move(a->second);
    async_waiters_.erase(a);
  }
  CDBusResponse reply(msg);
  if (async.callback) async.callback(0, reply, async.user);
}

// An error carries a reply serial just like a return, so it ends the wait at once. block_call()
// turns it into -5, but an async callback still gets code 0 and must ask get_result().
void CDBusInternalHandle::handle_error_method(DBusMessage* msg) {
  const char* name = dbus_message_get_error_name(msg);
  SLOG_WARN("handle_error_method, name:%s.", name ? name : "");
  handle_return_method(msg);
}

void CDBusInternalHandle::run() {
  SLOG_FN(SLOG_LEVEL_INFO, "threadProc", "threadProc, dbus begin loop read message.");
  while (keep_running()) {
    feed_dog();
    const dbus_bool_t bret = dbus_connection_read_write(connection_.get(), kReadTimeoutMs);
    if (!bret) {
      SLOG_FN(SLOG_LEVEL_ERROR, "threadProc", "threadProc, dbus_connection_read_write bret:%d.",
              int(bret));
      // Cleared before the waiters are failed: callers test it under mutex_, so no new waiter can
      // join after the maps were handled.
      connected_ = false;
      fail_waiters();
      server_->message_error(-1);
      break;
    }
    if (!connected_) {
      SLOG_FN(SLOG_LEVEL_INFO, "threadProc", "threadProc, m_connected:%d.", int(connected_.load()));
      break;
    }
    // One read can bring in several messages, so the queue is emptied before blocking again;
    // otherwise the rest could sit there for another 100 ms.
    while (DBusMessage* msg = dbus_connection_pop_message(connection_.get())) {
      // A server callback that throws loses its message, not the reading thread.
      try {
        dispatch(msg);
      } catch (const std::exception& e) {
        SLOG_FN(SLOG_LEVEL_ERROR, "threadProc", "handling a message failed: %s.", e.what());
      } catch (...) {
        SLOG_FN(SLOG_LEVEL_ERROR, "threadProc", "handling a message failed.");
      }
      dbus_message_unref(msg);
    }
  }
  connected_ = false;
  SLOG_FN(SLOG_LEVEL_INFO, "threadProc", "threadProc, dbus end loop read message.");
}

void CDBusInternalHandle::dispatch(DBusMessage* msg) {
  switch (dbus_message_get_type(msg)) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL:
      handle_method_call(msg);
      break;
    case DBUS_MESSAGE_TYPE_METHOD_RETURN:
      handle_return_method(msg);
      break;
    case DBUS_MESSAGE_TYPE_SIGNAL: {
      CDBusSignal sig(msg);
      server_->message_signal(sig);
      break;
    }
    case DBUS_MESSAGE_TYPE_ERROR:
      handle_error_method(msg);
      break;
    default:
      SLOG_FN(SLOG_LEVEL_WARN, "threadProc", "dbus read a unknow message, type:%d.",
              dbus_message_get_type(msg));
      break;
  }
}

CDBusServer::CDBusServer(const std::string& address, const std::string& name,
                         const std::vector<std::string>& match_rules)
    : handle_(this, address, name, match_rules) {}

CDBusServer::~CDBusServer() = default;

bool CDBusServer::is_valid_bus_name(const std::string& name) {
  DBusError err;
  dbus_error_init(&err);
  if (dbus_validate_bus_name(name.c_str(), &err)) return true;
  check_and_abort(&err);
  return false;
}

}  // namespace DBus
}  // namespace Iot
}  // namespace Maruvo
