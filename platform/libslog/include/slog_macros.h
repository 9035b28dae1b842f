/* SLOG(level, fmt, ...): log_print with the calling place (file, function, line) filled in,
 * for the gateway's own services. Levels and formatting are those of slog.h. */
#ifndef SLOG_MACROS_H
#define SLOG_MACROS_H

#include "slog.h"

#define SLOG(level, ...) \
  log_print((level), "color", "tag", __FILE__, __func__, __LINE__, __VA_ARGS__)

#endif
