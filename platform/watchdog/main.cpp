// watchdog: watches the "feedDog" signals of the gateway's services.
#include "slog.h"
#include "watchdog_service.h"

int main() {
  log_init("watchdog", 1, 0, 2);
  int rc = watchdog::WatchdogService().run();
  log_destroy();
  return rc;
}
