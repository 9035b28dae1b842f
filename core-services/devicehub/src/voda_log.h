// Logging of the device manager: every line names its level, source unit, function and line.
// Levels: 0 debug, 1 information, 2 warning, 3 error, 5 always shown. Device secrets are never
// passed to these macros.
#ifndef DEVICEHUB_VODA_LOG_H
#define DEVICEHUB_VODA_LOG_H

#include "slog_macros.h"

#define VLOG_DEBUG(...) SLOG(0, __VA_ARGS__)
#define VLOG_INFO(...) SLOG(1, __VA_ARGS__)
#define VLOG_WARN(...) SLOG(2, __VA_ARGS__)
#define VLOG_ERROR(...) SLOG(3, __VA_ARGS__)
#define VLOG_ALWAYS(...) SLOG(5, __VA_ARGS__)

#endif
