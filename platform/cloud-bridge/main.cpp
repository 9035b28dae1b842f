// cloud-bridge: the gateway's stand-in for the cloud bridge service (README.md, CONTROL.md).
#include "bridge_service.h"
#include "slog.h"

int main() {
  log_init("cloud-bridge", 1, 0, 2);
  corvex::bridge::BridgeService service;
  return service.run();
}
