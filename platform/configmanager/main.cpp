// configmanager: the gateway's configuration service.
#include <stdio.h>

#include "config_service.h"
#include "slog.h"

int main(int argc, char** argv) {
  configmanager::Options options;
  if (configmanager::parse_options(argc, argv, options) != 0) {
    fprintf(stderr, "usage: configmanager [--db PATH] [--notify-timeout-ms N]\n");
    return 2;
  }
  log_init("configmanager", 1, 0, 2);
  // The service is a temporary destroyed at the end of this statement, so its database is closed
  // before logging is torn down.
  int rc = configmanager::ConfigService(options).run();
  log_destroy();
  return rc;
}
