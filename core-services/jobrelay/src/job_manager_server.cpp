/*
 * Turns bus traffic into calls on the registry, the scheduler link and the context. Method calls
 * go through one router filled in the constructor, so dispatch and introspection work from the
 * same rows. Signals get no reply: they are told apart by member, and those that lead to action
 * must first come from the expected sender. The name-to-owner cache behind that check is filled
 * both by NameOwnerChanged and by asking the bus daemon when the cached owner does not match.
 */
#include "job_manager_server.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>

#include "dbus_wrap/d_proxy.h"
#include "dbus_wrap/event_loop.h"
#include "executor_registry.h"
#include "jobrelay_codes.h"
#include "jobrelay_context.h"
#include "json_util.h"
#include "scheduler_link.h"
#include "slog.h"
#include "slog_macros.h"

namespace jobrelay {
namespace {

constexpr char kSelfDescribing[] =
    R"({"code":0,"message":"success","data":{"ability":{"securied":{"algorithm":"aes-256-cbc","padding":"zero"}}}})";

}  // namespace

std::vector<std::string> listenerMatchRules() {
  // These rules filter on the object path, not on the sender, so the origin of a signal has to be
  // checked later, in onSignalReceived.
  auto pathRule = [](const char* p) { return std::string("type='signal',path='") + p + "'"; };
  return {pathRule("/iot/runtime/js"), pathRule("/iot/bridge/mqtt"),
          pathRule("/iot/gateway/watchdog"),
          "type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
          pathRule("/home/morvix/component/fc")};
}

JobManagerServer::JobManagerServer(std::string name, std::string path, Context& ctx,
                                   ExecutorRegistry& registry, SchedulerLink& scheduler)
    : DServer(std::move(name), std::move(path)),
      ctx_(ctx),
      registry_(registry),
      scheduler_(scheduler) {
  auto method = [this](const char* member, bool takesArgument, Handler h) {
    corvex::bus::MethodInfo info{kServiceName, member, {}, {{"result", "s"}}};
    if (takesArgument) info.in = {{"payload", "s"}};
    // Calls are matched on the member alone, whatever interface they name: the listed row
    // takes this service's interface (and calls naming none), the unlisted one any other.
    router_.add(info, h);
    // The row above took a copy of h, so only this last use may move it.
    router_.add("", member, std::move(h));
  };
  // An empty error text means success; any other text becomes the message of a kJobmParamsError
  // reply.
  method("registerExecutor", true, jsonMethod("registerExecutor", [this](const std::string& p) {
           const std::string err = registry_.registerExecutor(p);
           return err.empty() ? replyText(corvex::kOk, "registerExecutor success")
                              : replyText(kJobmParamsError, err);
         }));
  method("registerParser", true, jsonMethod("registerParser", [this](const std::string& p) {
           const std::string err = registry_.registerParser(p);
           return err.empty() ? replyText(corvex::kOk, "registerParser success")
                              : replyText(kJobmParamsError, err);
         }));
  method("syncJobStatus", true, jsonMethod("syncJobStatus", [this](const std::string& p) {
           return scheduler_.reportJobStatus(p)
                      ? replyText(corvex::kOk, "syncJobStatus success")
                      : replyText(kJobmParamsError, "syncJobStatus fail, params error");
         }));
  // Takes no argument, so it bypasses jsonMethod. The constant is parsed and printed again to give
  // the reply the layout of pretty().
  method("getSelfDescribing", false,
         [](corvex::bus::Connection& conn, const corvex::bus::Message& call) {
           Json::Value v;
           parseJson(kSelfDescribing, v);
           conn.reply(call, pretty(v));
         });
  router_.add(DBUS_INTERFACE_INTROSPECTABLE, "Introspect",
              [this](corvex::bus::Connection& conn, const corvex::bus::Message& call) {
                conn.reply(call, router_.introspect());
              });
}

JobManagerServer::Handler JobManagerServer::jsonMethod(
    const char* member, std::function<std::string(const std::string&)> work) {
  // member is captured as a bare pointer and lives as long as the router row, so callers must pass
  // a string literal or storage that lasts as long.
  return [member, work](corvex::bus::Connection& conn, const corvex::bus::Message& call) {
    std::string res;
    // Nothing may escape a bus handler: an error becomes the general failure reply.
    try {
      // A wrong-typed argument reads as empty text (and is logged by the reader).
      const std::string payload = DMessage(call, DMessage::kRead).readString();
      res = work(payload);
      SLOG_INFO("onMethodCall %s res =%s\n", member, res.c_str());
    } catch (const std::exception& e) {
      SLOG_ERROR("onMethodCall %s exception %s\n", member, e.what());
      res = replyText(corvex::kErrInternal, e.what());
    }
    // Placed after the try block so that the success and failure paths share one reply.
    conn.reply(call, res);
  };
}

std::string JobManagerServer::introspect() const { return router_.introspect(); }

void JobManagerServer::onMethodCall(const std::string& member, const DMessagePtr& request,
                                    const DMessagePtr&) {
  SLOG_DEBUG("onMethodCall %s called.\n", member.c_str());
  // dispatch runs first, as an argument, so a matching row has done its work before answerUnknown
  // looks at the result.
  answerUnknown(connection(), request->message(),
                router_.dispatch(connection(), request->message()));
}

// Compares the signal's sender, a unique name, with the owner of a well-known name. If the cache
// holds ":1.7" and the signal comes from ":1.9", the daemon is asked: the answer ":1.9" is cached
// and gives true, any other gives false. The query blocks the caller until it is answered or
// fails.
bool JobManagerServer::sentBy(const DMessagePtr& msg, const std::string& name) {
  const std::string sender = msg->message().sender();
  auto it = owners_.find(name);
  if (it == owners_.end() || it->second != sender) {
    // Not known yet, or changed without us seeing it: ask the daemon.
    std::string owner;
    corvex::bus::Message q = corvex::bus::Message::method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner");
    auto d = ctx_.daemon();
    if (d && q.append(name)) {
      DMessagePtr rep =
          d->sendMessageWithReplyBlocking(std::make_shared<DMessage>(q, DMessage::kAppend));
      if (rep && rep->type() == DBUS_MESSAGE_TYPE_METHOD_RETURN) owner = rep->readString();
    }
    // Stored even when empty, after a failed query or for an unowned name: no real sender equals
    // it, so the next signal asks again.
    owners_[name] = owner;
  }
  // Without the empty test, a message lacking a sender would match a name whose cached owner is
  // empty.
  return !sender.empty() && owners_[name] == sender;
}

void JobManagerServer::onSignalReceived(const std::string& member, const DMessagePtr& msg) {
  try {
    if (member == "NameOwnerChanged") {
      // The daemon sends under this literal name, not a unique one, so a plain comparison replaces
      // sentBy.
      if (msg->message().sender() != "org.freedesktop.DBus") return;
      // Each read takes the next argument, so the three must stay in this order: name, old owner,
      // new owner.
      const std::string name = msg->readString();
      const std::string oldOwner = msg->readString();
      const std::string newOwner = msg->readString();
      // Done before the filter below, because sentBy also needs the owners of the other names.
      owners_[name] = newOwner;
      if (name != kRuleEngineName) return;
      SLOG_INFO("NameOwnerChanged called name = %s\n", name.c_str());
      SLOG_INFO("old_owner= %s  new_owner = %s \n", oldOwner.c_str(), newOwner.c_str());
      // Only a released name counts as offline; a handover such as ":1.7" to ":1.9" has a new
      // owner and passes.
      if (newOwner.empty()) {
        SLOG_WARN("%s offline...\n", name.c_str());
        ctx_.handleEngineDead(name);
      }
    } else if (member == "subscribe_event") {
      if (!sentBy(msg, "iot.bridge.mqtt")) {
        SLOG_WARN("subscribe_event from %s ignored: not the cloud bridge\n",
                  msg->message().sender().c_str());
        return;
      }
      const std::string topic = msg->readString();
      const std::string payload = msg->readString();
      scheduler_.dispatchMasterResponse(topic, payload);
    } else if (member == "jobstatus_event") {
      if (!sentBy(msg, kRuleEngineName)) return;
      const std::string payload = msg->readString();
      Json::Value v;
      if (!parseJson(payload, v)) {
        SLOG_ERROR("payload parse Error ! payload = %s\n", payload.c_str());
        return;
      }
      // Tested before asString, which in JsonCpp throws for an array or object.
      if (!hasText(v, "result")) {
        SLOG_ERROR("jobstatus_event Exception e = %s\n", "no text \"result\"");
        return;
      }
      ctx_.publishAsync(ctx_.topicPrefix() + "/edge/rule/post_log", v["result"].asString(), 1);
    } else if (member == "Terminate") {
      if (!sentBy(msg, "iot.gateway.watchdog")) {
        SLOG_WARN("Terminate from %s ignored: not the watchdog\n", msg->message().sender().c_str());
        return;
      }
      SLOG_ALWAYS("receive WatchDog Terminate signal.");
      // The log is destroyed last, so the steps before it can still write to it.
      ctx_.dropProxies();
      curl_global_cleanup();
      log_destroy();
      // The proxies and the log are gone: the process ends here, cleanly.
      if (on_terminate) {
        on_terminate();
      } else {
        // Unlike exit in stop(), _exit skips atexit handlers and static destructors, which would
        // otherwise run after curl and the log are gone.
        _exit(0);
      }
    } else if (member == "cloudConnectivityEvent") {
      SLOG_INFO("netChanged status= %s\n", msg->readString().c_str());
    }
  } catch (const std::exception& e) {
    SLOG_ERROR("onSignalReceived %s exception %s\n", member.c_str(), e.what());
  }
}

void JobManagerServer::stop() {
  SLOG_INFO("stop called.");
  event_loop::stop();
  // exit runs atexit handlers and static destructors on the calling thread, and does not return.
  exit(0);
}

}  // namespace jobrelay
