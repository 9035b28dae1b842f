#include "job_manager_server.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>

#include "dbus_wrap/d_proxy.h"
#include "dbus_wrap/event_loop.h"
#include "executor_registry.h"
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
  auto pathRule = [](const char* p) { return std::string("type='signal',path='") + p + "'"; };
  return {pathRule("/iot/runtime/js"), pathRule("/iot/bridge/mqtt"),
          pathRule("/iot/gateway/watchdog"),
          "type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
          pathRule("/home/morvix/component/fc")};
}

JobManagerServer::JobManagerServer(std::string name, std::string path)
    : DServer(std::move(name), std::move(path)) {}

void JobManagerServer::reply(const DMessagePtr& r, const std::string& text) {
  if (r && r->appendString(text)) send(r);
}

void JobManagerServer::onMethodCall(const std::string& member, const DMessagePtr& request,
                                    const DMessagePtr& r) {
  SLOG_DEBUG("onMethodCall %s called.\n", member.c_str());
  // Nothing may escape a bus handler.
  try {
    if (member == "registerExecutor" || member == "registerParser") {
      const std::string payload = request->readString();
      ExecutorRegistry& reg = ExecutorRegistry::get();
      const std::string err = member == "registerExecutor" ? reg.registerExecutor(payload)
                                                           : reg.registerParser(payload);
      const std::string res =
          err.empty() ? replyText(0, member + " success") : replyText(100000, err);
      SLOG_INFO("onMethodCall %s res =%s\n", member.c_str(), res.c_str());
      reply(r, res);
    } else if (member == "syncJobStatus") {
      const std::string payload = request->readString();
      const std::string res = reportJobStatus(payload)
                                  ? replyText(0, "syncJobStatus success")
                                  : replyText(100000, "syncJobStatus fail, params error");
      SLOG_INFO("onMethodCall %s res =%s\n", member.c_str(), res.c_str());
      reply(r, res);
    } else if (member == "getSelfDescribing") {
      Json::Value v;
      parseJson(kSelfDescribing, v);
      reply(r, pretty(v));
    }
    // Any other member gets no reply.
  } catch (const std::exception& e) {
    SLOG_ERROR("onMethodCall %s exception %s\n", member.c_str(), e.what());
    reply(r, replyText(100000, e.what()));
  }
}

bool JobManagerServer::sentBy(const DMessagePtr& msg, const std::string& name) {
  const std::string sender = msg->message().sender();
  auto it = owners_.find(name);
  if (it == owners_.end() || it->second != sender) {
    // Not known yet, or changed without us seeing it: ask the daemon.
    std::string owner;
    corvex::bus::Message q = corvex::bus::Message::method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner");
    auto d = Context::get().daemon();
    if (d && q.append(name)) {
      DMessagePtr rep =
          d->sendMessageWithReplyBlocking(std::make_shared<DMessage>(q, DMessage::kAppend));
      if (rep && rep->type() == DBUS_MESSAGE_TYPE_METHOD_RETURN) owner = rep->readString();
    }
    owners_[name] = owner;
  }
  return !sender.empty() && owners_[name] == sender;
}

void JobManagerServer::onSignalReceived(const std::string& member, const DMessagePtr& msg) {
  try {
    if (member == "NameOwnerChanged") {
      if (msg->message().sender() != "org.freedesktop.DBus") return;
      const std::string name = msg->readString();
      const std::string oldOwner = msg->readString();
      const std::string newOwner = msg->readString();
      owners_[name] = newOwner;
      if (name != kRuleEngineName) return;
      SLOG_INFO("NameOwnerChanged called name = %s\n", name.c_str());
      SLOG_INFO("old_owner= %s  new_owner = %s \n", oldOwner.c_str(), newOwner.c_str());
      if (newOwner.empty()) {
        SLOG_WARN("%s offline...\n", name.c_str());
        handleEngineDead(name);
      }
    } else if (member == "subscribe_event") {
      if (!sentBy(msg, "iot.bridge.mqtt")) {
        SLOG_WARN("subscribe_event from %s ignored: not the cloud bridge\n",
                  msg->message().sender().c_str());
        return;
      }
      const std::string topic = msg->readString();
      const std::string payload = msg->readString();
      dispatchMasterResponse(topic, payload);
    } else if (member == "jobstatus_event") {
      if (!sentBy(msg, kRuleEngineName)) return;
      const std::string payload = msg->readString();
      Json::Value v;
      if (!parseJson(payload, v)) {
        SLOG_ERROR("payload parse Error ! payload = %s\n", payload.c_str());
        return;
      }
      if (!hasText(v, "result")) {
        SLOG_ERROR("jobstatus_event Exception e = %s\n", "no text \"result\"");
        return;
      }
      publishAsync(Context::get().topicPrefix() + "/edge/rule/post_log", v["result"].asString(), 1);
    } else if (member == "Terminate") {
      if (!sentBy(msg, "iot.gateway.watchdog")) {
        SLOG_WARN("Terminate from %s ignored: not the watchdog\n", msg->message().sender().c_str());
        return;
      }
      SLOG_ALWAYS("receive WatchDog Terminate signal.");
      Context::get().dropProxies();
      curl_global_cleanup();
      log_destroy();
      // The proxies and the log are gone: the process ends here, cleanly.
      if (on_terminate) {
        on_terminate();
      } else {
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
  exit(0);
}

void startListenDBusSignals(const std::vector<std::string>& rules, int count) {
  SLOG_INFO("startListenDBusSignals begin...\n");
  static JobManagerServer* server = new JobManagerServer(kServiceName, kServicePath);
  if (!server->prepare()) {
    SLOG_ERROR("prepare server for %s failed.\n", kServiceName);
    return;
  }
  for (int i = 0; i < count && i < static_cast<int>(rules.size()); ++i)
    server->addMatchRule(rules[i]);
  server->setRunFlag(true);
  SLOG_INFO("startListen server started...\n");
  event_loop::attach();
  DProxy::startSweeps();
  server->run();
}

}  // namespace jobrelay
