/*
 * Answers a bus method that returns the one string it was given. The run joins the bus, claims the
 * service name and registers the handler before entering the loop, which offers each method call
 * to the router.
 */
#include "echo_service.h"

#include "slog.h"

#define ECHO_LOG(level, ...) \
  log_print(level, "color", "tag", __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace echo {

using corvex::bus::Connection;
using corvex::bus::Message;

namespace {
const char kName[] = "iot.bench.echo";
}  // namespace

int EchoService::run() {
  corvex::bus::Error err;
  conn_ = Connection::open(err);
  if (!conn_) {
    ECHO_LOG(3, "cannot join the bus: %s", err.message());
    return 1;
  }
  // Without queueing, a second instance fails here instead of waiting for the name. That refusal
  // may leave `err` unset, hence the fallback text.
  if (conn_.request_name(kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, err) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    ECHO_LOG(3, "cannot own %s: %s", kName, err.is_set() ? err.message() : "owned elsewhere");
    return 1;
  }
  router_.add(kName, "echo", [](Connection& c, const Message& call) {
    corvex::bus::Reader r(call);
    std::string text;
    if (call.signature() != "s" || !r.next_string(text)) {
      c.send(Message::error_to(call, DBUS_ERROR_INVALID_ARGS, "echo takes one string"));
      return;
    }
    Message reply = Message::reply_to(call);
    if (reply.append(text)) c.send(reply);
  });
  corvex::bus::stop_loop_on_signals(loop_);
  int rc = loop_.run(conn_, [this](const Message& m) {
    // Only unrouted method calls get the error reply; other message types are ignored.
    if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL || router_.dispatch(conn_, m)) return;
    conn_.send(Message::error_to(m, DBUS_ERROR_UNKNOWN_METHOD, "no such method"));
  });
  return rc == 0 ? 0 : 1;
}

}  // namespace echo
