/*
 * Brings the dispatcher up step by step: proxies, a check that no other instance owns the name,
 * the listener and heartbeat threads, identity, settings, registration with the scheduler and last
 * the subscription. Each step waits for what the next one needs, so the order matters. The threads
 * work on members of this object, and the calling thread stays in `run` to keep it alive.
 */
#include "relay.h"

#include <pthread.h>
#include <unistd.h>

#include <thread>

#include "dbus_wrap/d_proxy.h"
#include "dbus_wrap/event_loop.h"
#include "finder.h"
#include "slog_macros.h"
#include "util/job_content.h"
#include "util/job_crypto.h"

namespace jobrelay {

int Relay::run() {
  ctx_.makeProxies();
  if (ctx_.nameHasOwner(kServiceName)) {
    SLOG_ALWAYS("%s existed, will not restart.\n", kServiceName);
    return 0;
  }
  setDeviceSecretSource([this] { return ctx_.getConfig("gw_system_devicesecret"); });
  curl_init();

  pthread_t listener;
  if (pthread_create(&listener, nullptr, startListenSignals, this) != 0)
    SLOG_ERROR("pthread_create startListenSignals Error\n");
  std::thread([this] { heartbeatThread(); }).detach();

  ctx_.handleEngineDead(kRuleEngineName);
  registry_.initAllExecutors();
  waitForIdentity();
  ctx_.loadSettings();

  // Registration is sent again every 5 seconds until an id has arrived; setRunnerId ends the wait
  // early.
  while (ctx_.runnerId() == 0) {
    scheduler_.registerRunner(4, 1000000000, "[ConfigManager]", "1.1");
    ctx_.waitForRunner(5000);
  }
  SLOG_ALWAYS("runnerId =%lld\n ", static_cast<long long>(ctx_.runnerId()));

  createThread_discovery();

  bool subscribed;
  while (!(subscribed = scheduler_.subscribeInvoke())) {
    SLOG_INFO("subscribeInvoke status =%d\n", subscribed ? 1 : 0);
    sleep(1);
  }
  SLOG_INFO("subscribeInvoke status =%d\n", 1);
  // pause returns after a handled signal, hence the loop. Returning would destroy the object under
  // its detached threads.
  for (;;) pause();
}

void Relay::waitForIdentity() {
  for (;;) {
    const std::string pk = ctx_.getConfig("gw_system_productkey");
    const std::string dn = ctx_.getConfig("gw_system_devicename");
    // Both must be set in the same round. A failed read gives "" and so simply leads to another
    // try.
    if (!pk.empty() && !dn.empty()) {
      ctx_.setIdentity(pk, dn);
      SLOG_INFO("productKey = %s deviceName = %s\n", pk.c_str(), dn.c_str());
      return;
    }
    sleep(1);
  }
}

void* Relay::startListenSignals(void* relay) {
  // Nobody joins this thread, so it detaches itself to have its resources released when it ends.
  pthread_detach(pthread_self());
  static_cast<Relay*>(relay)->startListenDBusSignals(listenerMatchRules(), 5);
  return nullptr;
}

void Relay::startListenDBusSignals(const std::vector<std::string>& rules, int count) {
  SLOG_INFO("startListenDBusSignals begin...\n");
  server_ =
      std::make_unique<JobManagerServer>(kServiceName, kServicePath, ctx_, registry_, scheduler_);
  if (!server_->prepare()) {
    SLOG_ERROR("prepare server for %s failed.\n", kServiceName);
    return;
  }
  for (int i = 0; i < count && i < static_cast<int>(rules.size()); ++i)
    server_->addMatchRule(rules[i]);
  server_->setRunFlag(true);
  SLOG_INFO("startListen server started...\n");
  event_loop::attach();
  DProxy::startSweeps();
  server_->run();
}

void Relay::feedDog() {
  if (auto self = ctx_.self())
    self->feedDog(kServicePath, kServiceName, kServiceName, kWatchdogCountdownS);
}

void Relay::heartbeatThread() {
  pthread_setname_np(pthread_self(), "heartbeat");
  for (;;) {
    // Fed before the first wait, so the watchdog is served right at start. With the default period
    // the next feeding comes after about 9 seconds, well within the 19 granted.
    feedDog();
    ctx_.waitHeartbeat();
    scheduler_.handleHeartbeat();
  }
}

}  // namespace jobrelay
