/*
 * Puts a service on the message bus and drives it from a libuv loop. prepare() must succeed first:
 * it opens the connection and takes the well-known name. run() then watches the connection's
 * descriptor, and each wake-up leads to receive(), which drains the waiting messages and passes
 * signals and method calls to the virtual handlers. Outgoing messages are flushed right away,
 * because the loop watches only for reading and disconnection.
 */
#include "dbus_wrap/d_connection.h"

#include <cstdio>
#include <cstdlib>

#include "corvex/settings.h"
#include "dbus_wrap/event_loop.h"
#include "slog_macros.h"

namespace jobrelay {

// Gives a caller an error at once instead of letting it wait for its timeout. Signals, and calls
// that asked for no reply, get nothing.
void answerUnknown(corvex::bus::Connection& conn, const corvex::bus::Message& call, bool handled) {
  if (handled || call.type() != DBUS_MESSAGE_TYPE_METHOD_CALL || call.no_reply()) return;
  conn.reply_error(call, DBUS_ERROR_UNKNOWN_METHOD,
                   "No such method: " + call.interface() + "." + call.member());
  conn.flush();
}

corvex::bus::Connection DConnection::getDbusConnection(const std::string& who) {
  corvex::bus::Error err;
  corvex::bus::Connection c = corvex::bus::Connection::open(err, corvex::bus_address());
  if (!c) {
    printf("[%s] getDbusConnection failed: %s \n", who.c_str(), err.message());
    return c;
  }
  dbus_connection_set_exit_on_disconnect(c.get(), TRUE);
  return c;
}

DServer::DServer(std::string well_known_name, std::string object_path)
    : name_(std::move(well_known_name)), path_(std::move(object_path)) {}

DServer::~DServer() {
  if (polling_) uv_poll_stop(&poll_);
}

// By default every call goes on to onMethodCall. An override that returns true ends the handling
// in receive(), which then builds no reply.
bool DServer::preFilter(const std::string&, const DMessagePtr&) { return false; }

void DServer::feedWatchDog(const std::string& name, int seconds) {
  SLOG_DEBUG("feedWatchDog seconds: %d\n", seconds);
  if (corvex::bus::feed_dog(conn_, path_, name_, name, seconds)) conn_.flush();
}

bool DServer::prepare() {
  conn_ = getDbusConnection(name_);
  if (!conn_) {
    SLOG_ERROR("[%s]: get dbus session connection failed.\n", name_.c_str());
    return false;
  }
  corvex::bus::Error err;
  const int ret = conn_.request_name(name_.c_str(), DBUS_NAME_FLAG_REPLACE_EXISTING, err);
  // Being queued behind an owner that does not give the name up counts as failure too. That answer
  // is no bus error, so err may be unset.
  if (ret != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    SLOG_ERROR("get dbus name for '%s' failed. ret is : %d\n", name_.c_str(), ret);
    if (err.is_set()) SLOG_ERROR("get dbus name failed message: %s\n", err.message());
    return false;
  }
  return true;
}

bool DServer::addMatchRule(const std::string& rule) {
  SLOG_INFO("addMatchRule : %s\n", rule.c_str());
  corvex::bus::Error err;
  const bool ok = conn_.add_match(rule, err);
  conn_.flush();
  return ok;
}

bool DServer::sendSignal(const std::string& member, const std::string& payload) {
  DMessagePtr s = DMessage::makeSignalMessage(path_, name_, member);
  // An empty payload sends the signal with no argument at all, not with an empty string.
  if (!s || (!payload.empty() && !s->appendString(payload)) || !send(s)) {
    SLOG_ERROR("sendSignal '%s' failed. \n", member.c_str());
    return false;
  }
  return true;
}

bool DServer::send(const DMessagePtr& msg) {
  if (!msg || !conn_) return false;
  const bool ok = conn_.send(msg->message());
  conn_.flush();
  return ok;
}

void DServer::run() {
  event_loop::attach();
  int fd = -1;
  if (conn_ && dbus_connection_get_unix_fd(conn_.get(), &fd) && fd >= 0 &&
      uv_poll_init(event_loop::loop(), &poll_, fd) == 0) {
    // The callback finds its server through data, so this must be set before polling starts.
    poll_.data = this;
    polling_ = uv_poll_start(&poll_, UV_READABLE | UV_DISCONNECT, on_readable) == 0;
  }
  // Messages that arrived while the name was being taken are already buffered.
  receive();
  if (run_flag_) uv_run(event_loop::loop(), UV_RUN_DEFAULT);
}

void DServer::on_readable(uv_poll_t* handle, int, int) {
  static_cast<DServer*>(handle->data)->receive();
}

void DServer::receive() {
  // Data already read into libdbus's buffer does not make the descriptor readable again, so the
  // loop repeats until nothing remains to dispatch.
  do {
    // A timeout of 0 never blocks the event loop; false means that the connection is lost, which
    // ends the process.
    if (!dbus_connection_read_write(conn_.get(), 0)) {
      SLOG_ERROR("DServer connection to dbus-daemon disconnected, quit DServer.\n");
      event_loop::stop();
      exit(1);
    }
    for (;;) {
      DBusMessage* raw = dbus_connection_pop_message(conn_.get());
      if (!raw) break;
      corvex::bus::Message m = corvex::bus::Message::adopt(raw);
      const int type = m.type();
      if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) continue;
      const std::string member = m.member();
      if (type == DBUS_MESSAGE_TYPE_SIGNAL) {
        onSignalReceived(member, std::make_shared<DMessage>(m, DMessage::kRead));
      } else if (type == DBUS_MESSAGE_TYPE_METHOD_CALL) {
        DMessagePtr request = std::make_shared<DMessage>(m, DMessage::kRead);
        if (preFilter(member, request)) continue;
        DMessagePtr reply = DMessage::makeReturnMessage(*request);
        // The reply is only prepared here; sending it is left to the handler.
        if (reply) onMethodCall(member, request, reply);
      } else {
        printf("dbus_message_get_type type=%d \n", type);
      }
    }
    conn_.flush();
  } while (dbus_connection_get_dispatch_status(conn_.get()) == DBUS_DISPATCH_DATA_REMAINS);
}

}  // namespace jobrelay
