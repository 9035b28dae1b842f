/*
 * Joins the bus under one name, registers a single handler that sends its string argument back,
 * then serves; a failed join or serve becomes exit status 1.
 */
#include "echo_service.h"

#include "slog_macros.h"

namespace echo {

using corvex::bus::Connection;
using corvex::bus::Message;

namespace {
const char kName[] = "iot.bench.echo";
}  // namespace

int EchoService::run() {
  corvex::bus::Error err;
  const int joined = bus_.join(kName, err);
  if (joined != corvex::bus::kServiceOk) {
    SLOG_ERROR("%s", corvex::bus::Service::join_failure(joined, kName, err).c_str());
    return 1;
  }
  // kName is both the bus name and the interface the method is registered under.
  router_.add(kName, "echo", [](Connection& c, const Message& call) {
    corvex::bus::Reader r(call);
    std::string text;
    if (!r.read(text)) {
      c.reply_error(call, DBUS_ERROR_INVALID_ARGS, "echo takes one string");
      // The error is already the reply, so leave before the normal one.
      return;
    }
    c.reply(call, text);
  });
  corvex::bus::ServeHooks hooks;
  hooks.unknown_method_text = [](const Message&) { return std::string("no such method"); };
  return bus_.serve(router_, hooks) == corvex::bus::kServiceOk ? 0 : 1;
}

}  // namespace echo
