// Logging of the function host through the gateway's logging library.
#ifndef FNHOST_FNH_LOG_H
#define FNHOST_FNH_LOG_H

#include "slog.h"

#define FNH_LOG_DEBUG 0
#define FNH_LOG_INFO 1
#define FNH_LOG_WARN 2
#define FNH_LOG_ERROR 3
#define FNH_LOG_ALWAYS 5

#define FNH_LOG(level, ...) \
  log_print((level), "", "fnhost", __FILE__, __func__, __LINE__, __VA_ARGS__)

#endif
