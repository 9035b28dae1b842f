// The SDK's internal log front: every message becomes "[nexa-sdk (file:line)]" + text, cut to
// 512 characters, and goes to the installed hook or to standard output.
#ifndef NEXA_LOG_H
#define NEXA_LOG_H

#include "nexa_sdk.h"

void nexa_log_write(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define nexa_err(...) nexa_log_write(NEXA_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define nexa_warn(...) nexa_log_write(NEXA_LOG_WARNING, __FILE__, __LINE__, __VA_ARGS__)
#define nexa_info(...) nexa_log_write(NEXA_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define nexa_debug(...) nexa_log_write(NEXA_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)

#endif
