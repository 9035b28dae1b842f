// echo-service: the benchmarks' baseline bus service.
#include "echo_service.h"
#include "slog.h"

int main() {
  log_init("echo", 1, 0, 2);
  int rc = echo::EchoService().run();
  log_destroy();
  return rc;
}
