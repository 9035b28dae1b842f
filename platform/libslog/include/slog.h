/* The gateway's logging library.
 *
 * Every call is thread-safe, never fails its caller and never blocks it for long: a line goes
 * to the module's file under <run dir>/log/ with one write, and to standard error only when
 * that can take it without waiting. Lines longer than 8 KiB are cut.
 *
 * Levels: 0 debug, 1 information, 2 warning, 3 error, 4 fatal, 5 always shown. Lines below
 * the level named by "gw_logger_level" in <run dir>/config-manager/logger/primary.json (or
 * secondary.json; default 1: debug lines only when asked) are dropped; level 5 always passes.
 * A file that reaches "gw_logger_file_size" bytes (default 4 MiB) becomes <name>.log.1, the
 * older ones shift up and those beyond "gw_logger_file_count" (default 2) are removed. The log
 * folder and files are readable by their owner only. With CORVEX_LOG_STDERR=0 in the
 * environment, lines go to standard error only when the file cannot be opened (for a
 * supervisor that keeps the program's output in a file of its own). */
#ifndef SLOG_H
#define SLOG_H

#include "corvex/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Names the process's module and opens its log file. The three integers are accepted for
 * compatibility and not interpreted. Returns 0 (also when the file cannot be opened: lines
 * then go to standard error only), -1 for a null or empty module name. */
CORVEX_EXPORT int log_init(const char* module, int a, int b, int c);

/* Same as log_init for programs with sub-module files (see log_sub_print). */
CORVEX_EXPORT int log_layered_init(const char* module, int mode);

CORVEX_EXPORT void log_print(int level, const char* color, const char* tag, const char* file,
                             const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 7, 8)));

/* Files the line under a sub-module: <run dir>/log/<module>.<sub>.log. Characters of the
 * sub-module name other than letters, digits, '-', '_' and '.' become '_'. */
CORVEX_EXPORT void log_sub_print(int level, const char* sub, const char* file, const char* func,
                                 int line, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

/* Closes the files; later lines go to standard error only. */
CORVEX_EXPORT void log_destroy(void);

#ifdef __cplusplus
}
#endif

#endif
