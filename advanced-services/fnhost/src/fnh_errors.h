// Result codes of the function host and the detail message that bus replies carry.
#ifndef FNHOST_FNH_ERRORS_H
#define FNHOST_FNH_ERRORS_H

#include <stddef.h>

#include "corvex/codes.h"

enum fnh_error_code {
  ERROR_FC_DEPLOY_REACH_MAXSIZE = 101500,
  ERROR_FC_PARAM_PARSE_FAIL = 101501,
  ERROR_FC_DEPLOY_RUN_FC_FAIL = 101502,
  ERROR_FC_REQUEST_TIMEOUT = 101503,
  ERROR_FC_CORVEX_HANDLE_FAIL = 101504,
  ERROR_FC_USER_FC_HANDLE_FAIL = 101505,
  ERROR_FC_DRIVER_HANDLE_FAIL = 101506,
  ERROR_FNHOST_HANDLE_FAIL = 101507,
  ERROR_FC_REQUEST_NOT_EXIST = 101508,
};

// Generic failure of the simple bus methods, with the message "error".
#define FNH_GENERIC_ERROR CORVEX_ERR_INTERNAL
#define FNH_DETAIL_MSG_SIZE 1024

// Detail sentences of failed deploy steps (printf formats).
#define FNH_DETAIL_TABLE_FULL "[Deploy failed: functionID=%s] FC table is full."
#define FNH_DETAIL_NO_CODE_PATH \
  "[codePath error] %s: No such directory. The codePath is recommended under /corvex/run/."
#define FNH_DETAIL_BAD_RUNTIME "[fcRuntime error:%s]. Only nodejs8/python3/c are supportted."
#define FNH_DETAIL_BAD_DEBUG_PORT \
  "[Deploy failed: functionID=%s] Debug port=%llu: Should between 1024 ~ 65535."
#define FNH_DETAIL_DEBUG_OFF \
  "[Deploy failed: functionID=%s] Debug mode is not allowed on this host (CORVEX_FNHOST_DEBUG)."

// The name of a function-host code ("ERROR_FC_..."), "error" for any other code.
const char* fnh_error_name(int code);

// Formats a sentence into the process-wide detail message (cut at 1023 characters).
void fnh_detail_set(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the message of a reply with `code` into `out`: the detail message when one was set
// (which is then cleared to all zeros), else the code's name. Returns `out`.
char* fnh_reply_message(int code, char* out, size_t out_size);

#endif
