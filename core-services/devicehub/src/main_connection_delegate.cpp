/*
 * Sends messages of other threads through the main connection and answers three kinds of call that
 * arrive there. A sending thread parks its message under its connection's unique name, then sends
 * "methodDelegate" on that connection; the filter on the dispatching thread takes the message out
 * and sends it, handing back the answer if one is wanted. The dispatching thread itself skips this
 * path and sends directly. Each connection has one slot, guarded by the state's mutex, so a second
 * message waits until the first is taken. attach() must come before installFilters(), which needs
 * the main connection.
 */
#include "main_connection_delegate.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "corvex/thread_annotations.h"
#include "device_register.h"
#include "json_util.h"
#include "slog_macros.h"
#include "voda_codes.h"
#include "voda_module_base.h"

namespace voda {

using corvex::bus::Connection;
using corvex::bus::Error;
using corvex::bus::Message;

struct MainConnectionDelegate::State {
  // The query list's mutex; the waits for a parked message to leave are on it too.
  corvex::Mutex mu;
  // The `_any` form can wait on a mutex type other than std::mutex. Notified when a slot empties
  // or the frame stops.
  std::condition_variable_any cv;
  // Unique name of one of this process's connections -> its parked message (empty: none).
  // Entries are created on first use and never erased.
  std::map<std::string, Message> queryList GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::thread::id mainThread GUARDED_BY(mu);
  bool attached GUARDED_BY(mu) = false;
};

namespace {
// The frame the free functions relay through; set by attach(), cleared by detach().
std::atomic<MainConnectionDelegate*> g_attached{nullptr};
}  // namespace

MainConnectionDelegate::MainConnectionDelegate() : state_(new State) {}

// The filters go first: removing them needs main_, which detach() clears, and they carry `this` as
// their data pointer.
MainConnectionDelegate::~MainConnectionDelegate() {
  removeFilters();
  detach();
}

MainConnectionDelegate* MainConnectionDelegate::attached() { return g_attached.load(); }

void MainConnectionDelegate::attach(Connection* main) {
  State& s = *state_;
  {
    corvex::MutexLock<corvex::Mutex> lk(s.mu);
    main_ = main;
    s.mainThread = std::this_thread::get_id();
    s.attached = main != nullptr;
    // Lets a frame that was detached be attached again; otherwise park() would keep refusing.
    s.stopping = false;
  }
  g_attached.store(this);
}

void MainConnectionDelegate::detach() {
  MainConnectionDelegate* self = this;
  // Clears the global pointer only if it still names this frame, so detaching an old frame leaves
  // a newer attached one in place.
  g_attached.compare_exchange_strong(self, nullptr);
  State& s = *state_;
  {
    corvex::MutexLock<corvex::Mutex> lk(s.mu);
    s.stopping = true;
    s.attached = false;
    main_ = nullptr;
    // Empties the slots but keeps their names. Threads blocked in park() wake at the notify below,
    // see `stopping` and return false.
    for (auto& e : s.queryList) e.second.reset();
  }
  s.cv.notify_all();
}

void MainConnectionDelegate::setModules(VodaModuleBase* registration, VodaModuleBase* tag) {
  registration_ = registration;
  tag_ = tag;
}

bool MainConnectionDelegate::onMainThread() const {
  State& s = *state_;
  corvex::MutexLock<corvex::Mutex> lk(s.mu);
  // The thread id outlives detach(), so `attached` is tested too.
  return s.attached && s.mainThread == std::this_thread::get_id();
}

// Must not run on the dispatching thread: a full slot is emptied by handleRelay there, so the wait
// would block the very thread it depends on.
bool MainConnectionDelegate::park(const std::string& name, const Message& m) {
  State& s = *state_;
  corvex::MutexLock<corvex::Mutex> lk(s.mu);
  // Tested again after each wake-up, because notify_all wakes waiters for every name and another
  // thread may have filled this slot first.
  while (!s.stopping) {
    auto it = s.queryList.find(name);
    if (it == s.queryList.end() || !it->second) break;
    s.cv.wait(s.mu);
  }
  if (s.stopping) return false;
  // The first parking for a name creates its entry, and that entry is what makes handleRelay
  // accept the connection from then on.
  s.queryList[name] = m;
  return true;
}

void MainConnectionDelegate::unpark(const std::string& name) {
  State& s = *state_;
  {
    corvex::MutexLock<corvex::Mutex> lk(s.mu);
    auto it = s.queryList.find(name);
    if (it != s.queryList.end()) it->second.reset();
  }
  s.cv.notify_all();
}

namespace {

// Each filter runs one handler of the frame it was installed by; nothing it throws may
// unwind into libdbus.
template <bool (MainConnectionDelegate::*Handle)(const Message&)>
DBusHandlerResult frame_filter(DBusConnection*, DBusMessage* m, void* data) {
  auto* frame = static_cast<MainConnectionDelegate*>(data);
  // Stays false if the handler throws, so libdbus then treats the message as not handled.
  bool handled = false;
  corvex::bus::run_guarded([&] { handled = (frame->*Handle)(Message::ref(m)); });
  return handled ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}
// Each instantiation is a function of its own. removeFilters must pass the same function and data
// pointer, since libdbus matches a filter on both.
constexpr auto relay_filter = frame_filter<&MainConnectionDelegate::handleRelay>;
constexpr auto introspect_filter = frame_filter<&MainConnectionDelegate::handleIntrospect>;
constexpr auto deploy_filter = frame_filter<&MainConnectionDelegate::handleDeployConfig>;

}  // namespace

bool MainConnectionDelegate::installFilters() {
  if (!main_ || !*main_) return false;
  DBusConnection* c = main_->get();
  filtersInstalled_ = dbus_connection_add_filter(c, relay_filter, this, nullptr) &&
                      dbus_connection_add_filter(c, introspect_filter, this, nullptr) &&
                      dbus_connection_add_filter(c, deploy_filter, this, nullptr);
  return filtersInstalled_;
}

void MainConnectionDelegate::removeFilters() {
  if (filtersInstalled_ && main_ && *main_) {
    dbus_connection_remove_filter(main_->get(), relay_filter, this);
    dbus_connection_remove_filter(main_->get(), introspect_filter, this);
    dbus_connection_remove_filter(main_->get(), deploy_filter, this);
  }
  filtersInstalled_ = false;
}

bool MainConnectionDelegate::handleRelay(const Message& m) {
  if (!m.is_call(kServiceInterface, "methodDelegate")) return false;
  const std::string sender = m.sender();
  // Counts as handled although nothing is sent: there is either nobody to answer or no connection
  // to answer on.
  if (sender.empty() || !main_) return true;

  State& s = *state_;
  const char* error = nullptr;
  Message held;
  {
    corvex::MutexLock<corvex::Mutex> lk(s.mu);
    auto it = s.queryList.find(sender);
    // No entry means that the sender never parked a message here; an entry with an empty slot
    // means that its message was already taken or cleared. The two cases get different error
    // texts.
    if (it == s.queryList.end()) {
      error = "Permission denied. You're not in the white-list.";
    } else {
      held = std::move(it->second);
      it->second.reset();
      if (!held) error = "Operation error, message was not found in query list.";
    }
  }
  // A parked message was taken: a waiting relay of the same connection may go on.
  if (!error) s.cv.notify_all();

  if (!error) {
    // Replies and calls marked no-reply leave as they are; only a call whose answer is wanted
    // is waited for and handed back to the relaying connection.
    const bool wants_reply = held.type() == DBUS_MESSAGE_TYPE_METHOD_CALL && !held.no_reply();
    if (!wants_reply) {
      main_->send(held);
      main_->flush();
      return true;
    }
    Error err;
    // Runs without the mutex, so other threads can park meanwhile, but it holds the dispatching
    // thread for up to 20 seconds. This limit is fixed: a caller of sendWithReply that allows
    // 30000 ms still gets the relay's error after 20000.
    Message reply = main_->call(held, 20000, err);
    if (!reply) {
      error = "Operation error, didn't receive reply from destination.";
    } else {
      Message ret = Message::reply_to(m);
      // The reply received answers the relay's own call, so a copy is readdressed. Its destination
      // becomes the relaying connection and its reply serial that of the "methodDelegate" call
      // `m`, which is how the blocked priv.call recognises it.
      Message copy = Message::adopt(dbus_message_copy(reply.get()));
      if (!ret || !copy ||
          !dbus_message_set_destination(copy.get(), dbus_message_get_destination(ret.get())) ||
          !dbus_message_set_reply_serial(copy.get(), m.serial())) {
        error = "Operation error, couldn't create reply message for sender.";
      } else {
        main_->send(copy);
        main_->flush();
        return true;
      }
    }
  }
  Message e = Message::error_to(m, kRelayErrorName, error);
  main_->send(e);
  return true;
}

bool MainConnectionDelegate::handleIntrospect(const Message& m) {
  if (!m.is_call("org.freedesktop.DBus.Introspectable", "Introspect")) return false;
  // Built at the first request and reused for later ones.
  static const std::string xml = VodaRegisterRecipient::introspectionXml();
  if (main_) send_text_reply(*main_, m, xml);
  return true;
}

bool MainConnectionDelegate::handleDeployConfig(const Message& m) {
  if (!m.is_call(kServiceInterface, "deployConfig")) return false;
  SLOG_INFO("Received deployConfig from Task Dispatcher.");
  std::string text, busError;
  if (!read_string_arg(m, text, &busError)) {
    SLOG_ERROR("Unable to get message from %s.%s: [%s] %s", kServiceInterface, "deployConfig",
               "org.freedesktop.DBus.Error.InvalidArgs", busError.c_str());
  }
  if (!main_) return true;
  // Tested before the modules run, so that a configuration is not applied when no reply can be
  // created.
  if (!Message::reply_to(m)) {
    SLOG_ERROR("Unable to create reply message from deployConfig.");
    return true;
  }
  std::string message;
  // The tag module goes first, and registration runs only if it succeeds. A module that is not set
  // counts as success. Clearing the message keeps text left by the first module out of the second
  // one's error.
  int code = tag_ ? tag_->deployConfig(text, &message) : kOk;
  if (code == kOk) {
    message.clear();
    code = registration_ ? registration_->deployConfig(text, &message) : kOk;
  }
  const std::string reply = code != kOk ? standard_reply(code, message) : standard_reply(kOk);
  Message r = make_text_reply(m, reply);
  if (!r) {
    SLOG_ERROR("Unable to append error message to DBus message, error message is: %s.",
               message.c_str());
    return true;
  }
  main_->send(r);
  return true;
}

int delegateSendMessage(Connection& priv, const Message& m) {
  MainConnectionDelegate* f = MainConnectionDelegate::attached();
  return f ? f->send(priv, m) : 1;
}

Message delegateSendMessageWithReply(Connection& priv, const Message& m, int timeout_ms,
                                     Error& err) {
  MainConnectionDelegate* f = MainConnectionDelegate::attached();
  return f ? f->sendWithReply(priv, m, timeout_ms, err) : Message();
}

int MainConnectionDelegate::send(Connection& priv, const Message& m) {
  MainConnectionDelegate& f = *this;
  if (!m) return 1;
  if (f.onMainThread()) {
    Connection* main = f.main();
    if (!main || !main->send(m)) return 1;
    main->flush();
    return 0;
  }
  const std::string name = priv.unique_name();
  if (name.empty()) return 1;
  // Parked before the call is sent; in the other order the dispatching thread could look in the
  // slot too early and answer with an error.
  if (!f.park(name, m)) return 1;
  Message call =
      Message::method_call(kServiceName, kServicePath, kServiceInterface, "methodDelegate");
  if (!call) {
    f.unpark(name);
    return 1;
  }
  // The relay's outcome is not awaited, so 0 means that the "methodDelegate" call was accepted for
  // sending, not that `m` has left.
  dbus_message_set_no_reply(call.get(), TRUE);
  if (!priv.send(call)) {
    // Without this the slot would stay full, and the next park() for this connection would wait
    // for a relay that never comes.
    f.unpark(name);
    return 1;
  }
  priv.flush();
  return 0;
}

Message MainConnectionDelegate::sendWithReply(Connection& priv, const Message& m, int timeout_ms,
                                              Error& err) {
  SLOG_DEBUG("Entered: delegateSendMessageWithReply");
  MainConnectionDelegate& f = *this;
  if (!m) return Message();
  if (f.onMainThread()) {
    Connection* main = f.main();
    return main ? main->call(m, timeout_ms, err) : Message();
  }
  const std::string name = priv.unique_name();
  if (name.empty()) {
    SLOG_ERROR("delegateSendMessageWithReply: can not get connection bus unique name.");
    return Message();
  }
  if (!f.park(name, m)) return Message();
  Message call =
      Message::method_call(kServiceName, kServicePath, kServiceInterface, "methodDelegate");
  SLOG_DEBUG("delegateSendMessageWithReply: before sending message.");
  Message reply = priv.call(call, timeout_ms, err);
  // After an error the relay may never have taken the message, so the slot is freed for the next
  // sender.
  if (!call || err.is_set()) f.unpark(name);
  SLOG_DEBUG("delegateSendMessageWithReply: reply received.");
  return reply;
}

int answer_later(Connection& priv, const Message& call, const std::string& text) {
  if (call.no_reply()) return 0;
  // If no reply can be built, the empty message makes the send return 1.
  return delegateSendMessage(priv, make_text_reply(call, text));
}

Message make_text_reply(const Message& call, const std::string& text) {
  Message r = Message::reply_to(call);
  if (!r) return r;
  if (r.append_string(text)) return r;
  // The fallback starts from a new method return, not from the one whose append failed.
  r = Message::reply_to(call);
  if (r && r.append_string(standard_reply(kInvalidParam, "Invalid parameter."))) return r;
  return Message();
}

bool send_text_reply(Connection& conn, const Message& call, const std::string& text) {
  // Checked beforehand because libdbus requires string arguments to be valid UTF-8.
  if (dbus_validate_utf8(text.c_str(), nullptr)) return conn.reply(call, text);
  return conn.reply(call, standard_reply(kInvalidParam, "Invalid parameter."));
}

bool read_string_arg(const Message& call, std::string& out, std::string* error) {
  Error err;
  const char* s = nullptr;
  if (!call ||
      !dbus_message_get_args(call.get(), err.get(), DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID)) {
    // With an empty `call` libdbus is never asked and `err` stays unset, hence the fixed text.
    if (error) *error = err.is_set() ? err.message() : "no message";
    return false;
  }
  // Copied because the string libdbus returns belongs to the message. On failure `out` is left as
  // it was.
  out = s ? s : "";
  return true;
}

int read_request_text(const Message& call, std::string& out, std::string& reply) {
  std::string busError;
  if (read_string_arg(call, out, &busError)) return kOk;
  reply = code_message_reply(kBusArgs, busError);
  return kBusArgs;
}

}  // namespace voda
