// The frame every bus service of the gateway runs in: join the bus, own a well-known name,
// then serve method calls through a Router until a stop request or the loss of the bus.
//
// A service fills its Router, calls join() and, when that returned kServiceOk, serve(). Both
// return one of the kService* codes below; a service turns them into its exit status and logs
// them as it likes: nothing here logs or throws.
#ifndef CORVEX_SERVICE_H
#define CORVEX_SERVICE_H

#include <functional>
#include <string>
#include <vector>

#include "corvex/bus.h"

namespace corvex::bus {

// What join() and serve() return.
enum : int {
  // join(): the name is ours. serve(): stopped by Loop::stop(), SIGINT or SIGTERM.
  kServiceOk = 0,
  // No connection to the bus could be opened or registered; the Error says why.
  kServiceCannotJoin = 1,
  // The name, or a match rule taken with it, could not be had: another connection owns the
  // name (Error not set) or the bus refused a request (Error set).
  kServiceNameTaken = 2,
  // The bus went away while serving, or serve() was called without a joined connection.
  kServiceBusLost = 3,
};

struct JoinOptions {
  // Added before the name is requested, so that the name never has an owner that would miss
  // a message these rules take (broadcast signals, for example).
  std::vector<std::string> match_rules;
  // Bus address; empty: the gateway's bus (CORVEX_BUS_ADDRESS).
  std::string address;
  // Makes SIGINT and SIGTERM stop the loop, installed before the bus is joined so that a stop
  // request sent once the name has an owner never meets the default action. Off for a service
  // run inside a process that handles those signals itself (a test).
  bool stop_on_signals = true;
};

struct ServeHooks {
  // Sees every incoming message first and returns true when it has dealt with it. Method
  // calls it leaves go to the Router; other messages it leaves are dropped.
  std::function<bool(const Message&)> on_message;
  // Text of the org.freedesktop.DBus.Error.UnknownMethod error that answers a call no row of
  // the Router takes; "no method <member>" when not set. Calls that ask for no reply get none.
  std::function<std::string(const Message&)> unknown_method_text;
  // As for Loop::run: runs on the loop's thread, returns the milliseconds until it wants to
  // run again (-1: only when brought forward by Loop::run_timer_in).
  Loop::TimerFn on_timer;
  int first_timer_ms = -1;
};

// Owns the service's private connection and its loop. Handlers reach both through
// connection() and loop(), on the loop's thread only; Loop::stop() may come from anywhere.
// Once stop signals are installed, the object must live as long as the process takes them.
class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens the connection, adds the match rules and requests `name` without queueing. Returns
  // kServiceOk when the connection is the name's primary owner, otherwise kServiceCannotJoin
  // or kServiceNameTaken with `err` filled as described above.
  int join(const std::string& name, Error& err, const JoinOptions& options = JoinOptions());
  // The reply code of the last RequestName (DBUS_REQUEST_NAME_REPLY_*), -1 when it was not
  // sent or the bus answered it with an error.
  int name_reply() const { return name_reply_; }
  // The usual text for a failed join(): "cannot join the bus: <why>" for kServiceCannotJoin,
  // otherwise "cannot own <name>: <why>", where <why> is "owned elsewhere" when `err` is not
  // set.
  static std::string join_failure(int code, const std::string& name, const Error& err);

  // Runs the loop, dispatching calls through `router` (which must outlive the call), until a
  // stop (kServiceOk) or the loss of the bus (kServiceBusLost).
  int serve(const Router& router, const ServeHooks& hooks = ServeHooks());

  Connection& connection() { return conn_; }
  Loop& loop() { return loop_; }

 private:
  Connection conn_;
  Loop loop_;
  int name_reply_ = -1;
};

}  // namespace corvex::bus

#endif
