// netdoctor [log]: the connectivity diagnosis a technician runs when the gateway will not come
// online. Exit status 0 whatever the checks show; 1 on a fatal signal.
#include <execinfo.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "diagnosis.h"
#include "slog_macros.h"

namespace {

constexpr int kMaxFrames = 64;

void on_signal(int sig) {
  DIAG_LOG(SLOG_LEVEL_ERROR, "Recv signal = %d. Terminating...", sig);
  if (sig == SIGSEGV) {
    DIAG_LOG(SLOG_LEVEL_ERROR, "now got a segmentation violation signal ");
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    DIAG_LOG(SLOG_LEVEL_ERROR, "backtrace() returned %d addresses\n", n);
    char** names = backtrace_symbols(frames, n);
    if (!names) {
      DIAG_LOG(SLOG_LEVEL_ERROR, "backtrace_synbols: %s", strerror(errno));
      _exit(1);
    }
    for (int i = 0; i < n; ++i) DIAG_LOG(SLOG_LEVEL_ERROR, "  [%02d] %s\n", i, names[i]);
  }
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGINT, SIGSEGV, SIGILL, SIGTERM, SIGPIPE, SIGQUIT, SIGHUP, SIGABRT, SIGTSTP})
    signal(sig, on_signal);
  netdoctor::Diagnosis d;
  d.verbose = argc > 1 && strncmp(argv[1], "log", 3) == 0;
  netdoctor::diag_set_verbose(d.verbose);
  netdoctor::diagnosis_run(d);
  return 0;
}
