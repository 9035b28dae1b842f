// jobrelay: the gateway's task dispatcher ("iot.job.manager").
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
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
    // Each frame as backtrace_symbols writes it, but through dladdr, which allocates nothing:
    // the thread that crashed may hold the allocator's lock.
    for (int i = 0; i < n; ++i) {
      Dl_info info;
      if (dladdr(frames[i], &info) && info.dli_fname) {
        const void* base = info.dli_sname ? info.dli_saddr : info.dli_fbase;
        SLOG_ERROR("  [%02d] %s(%s+0x%lx) [%p]\n", i, info.dli_fname,
                   info.dli_sname ? info.dli_sname : "",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(frames[i]) -
                                              reinterpret_cast<uintptr_t>(base)),
                   frames[i]);
      } else {
        SLOG_ERROR("  [%02d] [%p]\n", i, frames[i]);
      }
    }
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
  // backtrace() loads its unwinder on first use, which allocates: that happens here, so that
  // the handler only walks the stack.
  void* warm[1];
  backtrace(warm, 1);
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
