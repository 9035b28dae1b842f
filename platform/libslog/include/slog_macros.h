/* The one logging front of the gateway's own programs: log_print with the calling place (file,
 * function, line) filled in. Levels and formatting are those of slog.h.
 *
 *   SLOG_INFO("device %s online", name);   // named level
 *   SLOG(SLOG_LEVEL_WARN, "...");          // level chosen at run time
 *   SLOG_FN(SLOG_LEVEL_INFO, "threadProc", "...");  // function name given
 */
#ifndef SLOG_MACROS_H
#define SLOG_MACROS_H

#include "slog.h"

enum {
  SLOG_LEVEL_DEBUG = 0,
  SLOG_LEVEL_INFO = 1,
  SLOG_LEVEL_WARN = 2,
  SLOG_LEVEL_ERROR = 3,
  SLOG_LEVEL_FATAL = 4,
  SLOG_LEVEL_ALWAYS = 5, /* never filtered: transitions, deployments, process starts */
};

#define SLOG(level, ...) \
  log_print((level), "color", "tag", __FILE__, __func__, __LINE__, __VA_ARGS__)
/* The same with the function named by the caller (a lambda or callback that logs under the
 * name of the routine it belongs to). */
#define SLOG_FN(level, func, ...) \
  log_print((level), "color", "tag", __FILE__, (func), __LINE__, __VA_ARGS__)

#define SLOG_DEBUG(...) SLOG(SLOG_LEVEL_DEBUG, __VA_ARGS__)
#define SLOG_INFO(...) SLOG(SLOG_LEVEL_INFO, __VA_ARGS__)
#define SLOG_WARN(...) SLOG(SLOG_LEVEL_WARN, __VA_ARGS__)
#define SLOG_ERROR(...) SLOG(SLOG_LEVEL_ERROR, __VA_ARGS__)
#define SLOG_ALWAYS(...) SLOG(SLOG_LEVEL_ALWAYS, __VA_ARGS__)

#endif
