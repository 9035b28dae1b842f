// jobrelay: the gateway's task dispatcher ("iot.job.manager").
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "corvex/crash_signal.h"
#include "relay.h"
#include "slog.h"
#include "slog_macros.h"

namespace {

void onSignal(int sig) {
  SLOG_ERROR("Recv signal = %d. Terminating...\n", sig);
  if (sig == SIGSEGV) SLOG_ERROR("Received segmentation fault.\n");
  if (sig == SIGTERM) {
    SLOG_INFO("User requested shutdown...\n");
    _exit(0);
  }
  if (corvex::is_crash_signal(sig)) {
    void* frames[64];
    const int n = backtrace(frames, 64);
    SLOG_ERROR("backtrace() returned %d addresses\n", n);
    char** symbols = backtrace_symbols(frames, n);
    if (!symbols) {
      SLOG_ERROR("backtrace_symbols");
      _exit(1);
    }
    for (int i = 0; i < n; ++i) SLOG_ERROR("  [%02d] %s\n", i, symbols[i]);
  }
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

}  // namespace

int main() {
  installSignals();
  int status;
  while ((status = log_init("jobrelay", 1, 1, 2)) != 0) {
    printf("log_init status = %d\n", status);
    sleep(1);
  }
  SLOG_ALWAYS("Jobrelay started...\n");

  jobrelay::Relay relay;
  return relay.run();
}
