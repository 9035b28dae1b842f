// jobrelay: the gateway's task dispatcher ("iot.job.manager").
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "executor_registry.h"
#include "finder.h"
#include "job_manager_server.h"
#include "jobrelay_context.h"
#include "scheduler_link.h"
#include "slog.h"
#include "slog_macros.h"
#include "util/job_content.h"
#include "util/job_crypto.h"

using namespace jobrelay;

namespace {

void onSignal(int sig) {
  SLOG_ERROR("Recv signal = %d. Terminating...\n", sig);
  if (sig == SIGSEGV) SLOG_ERROR("Received segmentation fault.\n");
  if (sig == SIGTERM) {
    SLOG_INFO("User requested shutdown...\n");
    _exit(0);
  }
  void* frames[64];
  const int n = backtrace(frames, 64);
  SLOG_ERROR("backtrace() returned %d addresses\n", n);
  char** symbols = backtrace_symbols(frames, n);
  if (!symbols) {
    SLOG_ERROR("backtrace_symbols");
    _exit(1);
  }
  for (int i = 0; i < n; ++i) SLOG_ERROR("  [%02d] %s\n", i, symbols[i]);
  if (sig == SIGSEGV || sig == SIGABRT || sig == SIGILL) {
    // A crash stays a crash: the default action ends the process with this signal.
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
  }
  _exit(0);
}

void installSignals() {
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGSEGV, SIGQUIT, SIGHUP, SIGILL, SIGABRT, SIGTSTP})
    sigaction(sig, &sa, nullptr);
  // A peer that goes away mid-write must not end the dispatcher.
  signal(SIGPIPE, SIG_IGN);
}

void* startListenSignals(void*) {
  pthread_detach(pthread_self());
  const std::vector<std::string> rules = listenerMatchRules();
  startListenDBusSignals(rules, 5);
  return nullptr;
}

void feedDog() {
  if (auto self = Context::get().self())
    self->feedDog(kServicePath, kServiceName, kServiceName, 19);
}

// Heartbeats and watchdog feeding, from start-up on: the watchdog is fed whether or not the
// cloud has taken the runner yet.
void heartbeatThread() {
  pthread_setname_np(pthread_self(), "heartbeat");
  for (;;) {
    feedDog();
    Context::get().waitHeartbeat();
    handleHeartbeat();
  }
}

}  // namespace

int main() {
  installSignals();
  int status;
  while ((status = log_init("jobrelay", 1, 1, 2)) != 0) {
    printf("log_init status = %d\n", status);
    sleep(1);
  }
  SLOG_ALWAYS("Jobrelay started...\n");

  Context& ctx = Context::get();
  ctx.makeProxies();
  if (nameHasOwner(kServiceName)) {
    SLOG_ALWAYS("%s existed, will not restart.\n", kServiceName);
    return 0;
  }
  setDeviceSecretSource([] { return getConfig("gw_system_devicesecret"); });
  curl_init();

  pthread_t listener;
  if (pthread_create(&listener, nullptr, startListenSignals, nullptr) != 0)
    SLOG_ERROR("pthread_create startListenSignals Error\n");
  std::thread(heartbeatThread).detach();

  handleEngineDead(kRuleEngineName);
  ExecutorRegistry::get().initAllExecutors();

  for (;;) {
    const std::string pk = getConfig("gw_system_productkey");
    const std::string dn = getConfig("gw_system_devicename");
    if (!pk.empty() && !dn.empty()) {
      ctx.setIdentity(pk, dn);
      SLOG_INFO("productKey = %s deviceName = %s\n", pk.c_str(), dn.c_str());
      break;
    }
    sleep(1);
  }
  ctx.loadSettings();

  while (ctx.runner_id.load() == 0) {
    registerRunner(4, 1000000000, "[ConfigManager]", "1.1");
    waitForRunner(5000);
  }
  SLOG_ALWAYS("runnerId =%lld\n ", static_cast<long long>(ctx.runner_id.load()));

  createThread_discovery();

  bool subscribed;
  while (!(subscribed = subscribeInvoke())) {
    SLOG_INFO("subscribeInvoke status =%d\n", subscribed ? 1 : 0);
    sleep(1);
  }
  SLOG_INFO("subscribeInvoke status =%d\n", 1);
  for (;;) pause();
}
