// signal-router: the stand-in for the gateway's signal router "iot.dmp.subscribe".
#include "signal_router.h"
#include "slog.h"

int main() {
  log_init("signal-router", 1, 0, 2);
  int rc = signal_router::SignalRouter().run();
  log_destroy();
  return rc;
}
