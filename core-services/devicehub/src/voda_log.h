// Logging of the device manager: every line names its level, source unit, function and line.
// Levels: 0 debug, 1 information, 2 warning, 3 error, 5 always shown. Device secrets are never
// passed to these macros.
#ifndef DEVICEHUB_VODA_LOG_H
#define DEVICEHUB_VODA_LOG_H

#include "slog.h"

#define VLOG(level, ...) \
  log_print((level), "color", "tag", __FILE__, __func__, __LINE__, __VA_ARGS__)
#define VLOG_DEBUG(...) VLOG(0, __VA_ARGS__)
#define VLOG_INFO(...) VLOG(1, __VA_ARGS__)
#define VLOG_WARN(...) VLOG(2, __VA_ARGS__)
#define VLOG_ERROR(...) VLOG(3, __VA_ARGS__)
#define VLOG_ALWAYS(...) VLOG(5, __VA_ARGS__)

#endif
