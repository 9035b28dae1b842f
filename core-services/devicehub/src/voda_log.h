// Former logging macros of the device manager, kept as plain aliases of the gateway's one
// logging front (slog_macros.h) so that code written against them still builds; new code uses
// SLOG_DEBUG/INFO/WARN/ERROR/ALWAYS directly.
#ifndef DEVICEHUB_VODA_LOG_H
#define DEVICEHUB_VODA_LOG_H

#include "slog_macros.h"

#define VLOG_DEBUG SLOG_DEBUG
#define VLOG_INFO SLOG_INFO
#define VLOG_WARN SLOG_WARN
#define VLOG_ERROR SLOG_ERROR
#define VLOG_ALWAYS SLOG_ALWAYS

#endif
