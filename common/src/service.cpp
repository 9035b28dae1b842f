/*
 * Joins the bus, claims the service's name and serves it: join must open the connection before
 * serve, whose loop offers each message to the on_message hook, then calls to the router, and
 * answers those left over with an unknown-method error unless no reply is wanted.
 */
#include "corvex/service.h"

namespace corvex::bus {

int Service::join(const std::string& name, Error& err, const JoinOptions& options) {
  if (options.stop_on_signals) stop_loop_on_signals(loop_);
  name_reply_ = -1;
  conn_ = Connection::open(err, options.address);
  if (!conn_) return kServiceCannotJoin;
  // Rules go in before the name is claimed, so that their signals are already selected when
  // clients first see the service.
  for (const std::string& rule : options.match_rules) {
    if (!conn_.add_match(rule, err)) return kServiceNameTaken;
  }
  name_reply_ = conn_.request_name(name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, err);
  return name_reply_ == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER ? kServiceOk : kServiceNameTaken;
}

std::string Service::join_failure(int code, const std::string& name, const Error& err) {
  if (code == kServiceCannotJoin) return std::string("cannot join the bus: ") + err.message();
  // Losing the name to another owner leaves err unset, hence the fixed text.
  return "cannot own " + name + ": " + (err.is_set() ? err.message() : "owned elsewhere");
}

int Service::serve(const Router& router, const ServeHooks& hooks) {
  if (!conn_) return kServiceBusLost;
  auto on_message = [this, &router, &hooks](const Message& m) {
    if (hooks.on_message && hooks.on_message(m)) return;
    if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL || router.dispatch(conn_, m)) return;
    if (m.no_reply()) return;
    const std::string text =
        hooks.unknown_method_text ? hooks.unknown_method_text(m) : "no method " + m.member();
    conn_.reply_error(m, DBUS_ERROR_UNKNOWN_METHOD, text);
  };
  const int rc = loop_.run(conn_, on_message, hooks.on_timer, hooks.first_timer_ms);
  return rc == 0 ? kServiceOk : kServiceBusLost;
}

}  // namespace corvex::bus
