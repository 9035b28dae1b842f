// rule-engine: stand-in for the rule-engine runtime "iot.runtime.js", started by the bus daemon
// on demand (service activation). It takes the dispatcher's rule resources like any executor
// and records the rule-trigger signals "IFTTTEngine_Event_Invoke" it receives.
#include <cstdlib>

#include "slog.h"
#include "standin_executor.h"

int main() {
  // Started by the bus daemon: the gateway's bus is the one that started it.
  if (const char* starter = getenv("DBUS_STARTER_ADDRESS"))
    setenv("CORVEX_BUS_ADDRESS", starter, 1);
  log_init("rule-engine", 1, 0, 2);
  const int rc =
      standin::StandinExecutor("iot.runtime.js", "/iot/runtime/js", {"IFTTTEngine_Event_Invoke"})
          .run();
  log_destroy();
  return rc;
}
