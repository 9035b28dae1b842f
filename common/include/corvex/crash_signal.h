// Which signals are crashes. A program's signal handler prints a backtrace for these only, so
// that its output tells a crash from a stop (SIGTERM, SIGINT, SIGHUP, ...).
#ifndef CORVEX_CRASH_SIGNAL_H
#define CORVEX_CRASH_SIGNAL_H

#include <signal.h>

namespace corvex {

// True for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. Async-signal-safe.
constexpr bool is_crash_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGABRT;
}

}  // namespace corvex

#endif
