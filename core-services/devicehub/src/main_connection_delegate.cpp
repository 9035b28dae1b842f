#include "main_connection_delegate.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "json_util.h"
#include "voda_codes.h"
#include "voda_log.h"
#include "voda_module_base.h"

namespace voda {

using corvex::bus::Connection;
using corvex::bus::Error;
using corvex::bus::Message;

const char* const kIntrospectionXml =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"data\" direction=\"out\" type=\"s\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"iot.dmp.voda\">\n"
#define VODA_METHOD(name)                                       \
  "    <method name=\"" name                                    \
  "\">\n"                                                       \
  "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"  \
  "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n" \
  "    </method>\n"
#define VODA_DEPRECATED_METHOD(name)                                              \
  "    <method name=\"" name                                                      \
  "\">\n"                                                                         \
  "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"                    \
  "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"                   \
  "      <annotation name=\"org.freedesktop.DBus.Deprecated\" value=\"true\"/>\n" \
  "    </method>\n"
#define VODA_NOARG_METHOD(name)                                 \
  "    <method name=\"" name                                    \
  "\">\n"                                                       \
  "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n" \
  "    </method>\n"
    VODA_METHOD("connect") VODA_METHOD("disconnect") VODA_METHOD("authorizeDevice")
        VODA_METHOD("unauthorizeDevice") VODA_DEPRECATED_METHOD("registerDevice")
            VODA_DEPRECATED_METHOD("unregisterDevice") VODA_DEPRECATED_METHOD("startupDevice")
                VODA_DEPRECATED_METHOD("shutdownDevice") VODA_DEPRECATED_METHOD("getDeviceProfile")
                    VODA_METHOD("getDeviceList") VODA_METHOD("getLocalDeviceLastSeenTime")
                        VODA_METHOD("getLocalDeviceState") VODA_METHOD("getDeviceState")
                            VODA_METHOD("allocateDeviceNameAndAuthorizeAsLocalId")
                                VODA_METHOD("getDeviceTags") VODA_METHOD("setDeviceTags")
                                    VODA_METHOD("appendDeviceTags") VODA_METHOD("removeDeviceTags")
                                        VODA_METHOD("registerDriver")
                                            VODA_METHOD("unregisterDriver")
                                                VODA_NOARG_METHOD("getTags")
                                                    VODA_NOARG_METHOD("getDriverList")
#undef VODA_METHOD
#undef VODA_DEPRECATED_METHOD
#undef VODA_NOARG_METHOD
                                                        "    <signal name=\"deviceStateChanged\">\n"
                                                        "      <arg name=\"state\" type=\"s\"/>\n"
                                                        "    </signal>\n"
                                                        "  </interface>\n"
                                                        "</node>\n";

struct MainConnectionDelegate::State {
  std::mutex mu;
  std::condition_variable cv;
  // Unique name of one of this process's connections -> its parked message (empty: none).
  // Entries are created on first use and never erased.
  std::map<std::string, Message> queryList;
  bool stopping = false;
  std::thread::id mainThread;
  bool attached = false;
};

MainConnectionDelegate::State& MainConnectionDelegate::state() const {
  static State s;
  return s;
}

MainConnectionDelegate& MainConnectionDelegate::instance() {
  static MainConnectionDelegate d;
  return d;
}

void MainConnectionDelegate::attach(Connection* main) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  main_ = main;
  s.mainThread = std::this_thread::get_id();
  s.attached = main != nullptr;
  s.stopping = false;
}

void MainConnectionDelegate::detach() {
  State& s = state();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.stopping = true;
    s.attached = false;
    main_ = nullptr;
    for (auto& e : s.queryList) e.second.reset();
  }
  s.cv.notify_all();
}

void MainConnectionDelegate::setModules(VodaModuleBase* registration, VodaModuleBase* tag) {
  registration_ = registration;
  tag_ = tag;
}

bool MainConnectionDelegate::onMainThread() const {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.attached && s.mainThread == std::this_thread::get_id();
}

bool MainConnectionDelegate::park(const std::string& name, const Message& m) {
  State& s = state();
  std::unique_lock<std::mutex> lk(s.mu);
  s.cv.wait(lk, [&] {
    if (s.stopping) return true;
    auto it = s.queryList.find(name);
    return it == s.queryList.end() || !it->second;
  });
  if (s.stopping) return false;
  s.queryList[name] = m;
  return true;
}

void MainConnectionDelegate::unpark(const std::string& name) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.queryList.find(name);
    if (it != s.queryList.end()) it->second.reset();
  }
  s.cv.notify_all();
}

namespace {

DBusHandlerResult relay_filter(DBusConnection*, DBusMessage* m, void*) {
  return MainConnectionDelegate::instance().handleRelay(Message::ref(m))
             ? DBUS_HANDLER_RESULT_HANDLED
             : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}
DBusHandlerResult introspect_filter(DBusConnection*, DBusMessage* m, void*) {
  return MainConnectionDelegate::instance().handleIntrospect(Message::ref(m))
             ? DBUS_HANDLER_RESULT_HANDLED
             : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}
DBusHandlerResult deploy_filter(DBusConnection*, DBusMessage* m, void*) {
  return MainConnectionDelegate::instance().handleDeployConfig(Message::ref(m))
             ? DBUS_HANDLER_RESULT_HANDLED
             : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace

bool MainConnectionDelegate::installFilters() {
  if (!main_ || !*main_) return false;
  DBusConnection* c = main_->get();
  return dbus_connection_add_filter(c, relay_filter, nullptr, nullptr) &&
         dbus_connection_add_filter(c, introspect_filter, nullptr, nullptr) &&
         dbus_connection_add_filter(c, deploy_filter, nullptr, nullptr);
}

bool MainConnectionDelegate::handleRelay(const Message& m) {
  if (!m.is_call(kServiceInterface, "methodDelegate")) return false;
  const std::string sender = m.sender();
  if (sender.empty() || !main_) return true;

  State& s = state();
  const char* error = nullptr;
  Message held;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.queryList.find(sender);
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
    const bool wants_reply =
        held.type() == DBUS_MESSAGE_TYPE_METHOD_CALL && !dbus_message_get_no_reply(held.get());
    if (!wants_reply) {
      main_->send(held);
      main_->flush();
      return true;
    }
    Error err;
    Message reply = main_->call(held, 20000, err);
    if (!reply) {
      error = "Operation error, didn't receive reply from destination.";
    } else {
      Message ret = Message::reply_to(m);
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
  if (main_) send_text_reply(*main_, m, kIntrospectionXml);
  return true;
}

bool MainConnectionDelegate::handleDeployConfig(const Message& m) {
  if (!m.is_call(kServiceInterface, "deployConfig")) return false;
  VLOG_INFO("Received deployConfig from Task Dispatcher.");
  std::string text, busError;
  if (!read_string_arg(m, text, &busError)) {
    VLOG_ERROR("Unable to get message from %s.%s: [%s] %s", kServiceInterface, "deployConfig",
               "org.freedesktop.DBus.Error.InvalidArgs", busError.c_str());
  }
  if (!main_) return true;
  if (!Message::reply_to(m)) {
    VLOG_ERROR("Unable to create reply message from deployConfig.");
    return true;
  }
  std::string message;
  int code = tag_ ? tag_->deployConfig(text, &message) : kOk;
  if (code == kOk) {
    message.clear();
    code = registration_ ? registration_->deployConfig(text, &message) : kOk;
  }
  const std::string reply = code != kOk ? standard_reply(code, message) : standard_reply(kOk);
  Message r = make_text_reply(m, reply);
  if (!r) {
    VLOG_ERROR("Unable to append error message to DBus message, error message is: %s.",
               message.c_str());
    return true;
  }
  main_->send(r);
  return true;
}

int delegateSendMessage(Connection& priv, const Message& m) {
  MainConnectionDelegate& f = MainConnectionDelegate::instance();
  if (!m) return 1;
  if (f.onMainThread()) {
    Connection* main = f.main();
    if (!main || !main->send(m)) return 1;
    main->flush();
    return 0;
  }
  const std::string name = priv.unique_name();
  if (name.empty()) return 1;
  if (!f.park(name, m)) return 1;
  Message call =
      Message::method_call(kServiceName, kServicePath, kServiceInterface, "methodDelegate");
  if (!call) {
    f.unpark(name);
    return 1;
  }
  dbus_message_set_no_reply(call.get(), TRUE);
  if (!priv.send(call)) {
    f.unpark(name);
    return 1;
  }
  priv.flush();
  return 0;
}

Message delegateSendMessageWithReply(Connection& priv, const Message& m, int timeout_ms,
                                     Error& err) {
  VLOG_DEBUG("Entered: delegateSendMessageWithReply");
  MainConnectionDelegate& f = MainConnectionDelegate::instance();
  if (!m) return Message();
  if (f.onMainThread()) {
    Connection* main = f.main();
    return main ? main->call(m, timeout_ms, err) : Message();
  }
  const std::string name = priv.unique_name();
  if (name.empty()) {
    VLOG_ERROR("delegateSendMessageWithReply: can not get connection bus unique name.");
    return Message();
  }
  if (!f.park(name, m)) return Message();
  Message call =
      Message::method_call(kServiceName, kServicePath, kServiceInterface, "methodDelegate");
  VLOG_DEBUG("delegateSendMessageWithReply: before sending message.");
  Message reply = priv.call(call, timeout_ms, err);
  if (!call || err.is_set()) f.unpark(name);
  VLOG_DEBUG("delegateSendMessageWithReply: reply received.");
  return reply;
}

Message make_text_reply(const Message& call, const std::string& text) {
  Message r = Message::reply_to(call);
  if (!r) return r;
  if (r.append_string(text)) return r;
  r = Message::reply_to(call);
  if (r && r.append_string(standard_reply(kInvalidParam, "Invalid parameter."))) return r;
  return Message();
}

bool send_text_reply(Connection& conn, const Message& call, const std::string& text) {
  if (dbus_message_get_no_reply(call.get())) return true;
  Message r = make_text_reply(call, text);
  return r && conn.send(r);
}

bool read_string_arg(const Message& call, std::string& out, std::string* error) {
  Error err;
  const char* s = nullptr;
  if (!call ||
      !dbus_message_get_args(call.get(), err.get(), DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID)) {
    if (error) *error = err.is_set() ? err.message() : "no message";
    return false;
  }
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
