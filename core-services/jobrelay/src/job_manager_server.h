// The bus server of "iot.job.manager": the four methods of its API and the signals it listens
// to (cloud messages from the bridge, rule-engine log results, the watchdog's "Terminate",
// name owner changes of the rule-engine runtime).
//
// Signals that carry orders are taken only from the current owner of the name they stand
// for: "subscribe_event" from "iot.bridge.mqtt", "jobstatus_event" from "iot.runtime.js",
// "Terminate" from "iot.gateway.watchdog", "NameOwnerChanged" from the bus daemon.
#ifndef JOBRELAY_JOB_MANAGER_SERVER_H
#define JOBRELAY_JOB_MANAGER_SERVER_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbus_wrap/d_connection.h"

namespace jobrelay {

class Context;
class ExecutorRegistry;
class SchedulerLink;

// The five match rules the listener adds, in order.
std::vector<std::string> listenerMatchRules();

// Its methods are rows of one router, which also makes up their introspection document.
class JobManagerServer : public DServer {
 public:
  JobManagerServer(std::string name, std::string path, Context& ctx, ExecutorRegistry& registry,
                   SchedulerLink& scheduler);

  // Logs the call and runs its row; `reply` is unused (each handler answers through the
  // connection). A member no row lists is answered with
  // org.freedesktop.DBus.Error.UnknownMethod, so that its caller need not wait for a time-out;
  // "Introspect" answers the document of the rows.
  void onMethodCall(const std::string& member, const DMessagePtr& request,
                    const DMessagePtr& reply) override;
  void onSignalReceived(const std::string& member, const DMessagePtr& msg) override;
  // Logs "stop called.", stops the loop and ends the process with status 0.
  virtual void stop();

  // What "Terminate" does after its clean-up (default: end the process with status 0).
  std::function<void()> on_terminate;

  // The introspection document of the methods, as "Introspect" answers it.
  std::string introspect() const;

 private:
  using Handler = corvex::bus::Handler;
  // A method taking one JSON text and answering one: `work` turns the argument into the reply
  // text, which is logged ("onMethodCall %s res =%s\n") and sent.
  static Handler jsonMethod(const char* member,
                            std::function<std::string(const std::string&)> work);
  bool sentBy(const DMessagePtr& msg, const std::string& name);

  Context& ctx_;
  ExecutorRegistry& registry_;
  SchedulerLink& scheduler_;
  corvex::bus::Router router_;

  std::map<std::string, std::string> owners_;  // Well-known name -> unique name.
};

}  // namespace jobrelay

#endif
