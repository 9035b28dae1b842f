/*
 * Maps error codes to names and holds one detail text shared by all threads. fnh_detail_set
 * overwrites that text; fnh_reply_message prefers it to the code's name and clears it under the
 * same lock, so a detail serves one reply.
 */
#include "fnh_errors.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "corvex/thread_annotations.h"

namespace {

// Indexed by code minus ERROR_FC_DEPLOY_REACH_MAXSIZE, so the order must follow the consecutive
// codes; codes outside give "error".
const char* const kNames[] = {
    "ERROR_FC_DEPLOY_REACH_MAXSIZE", "ERROR_FC_PARAM_PARSE_FAIL",   "ERROR_FC_DEPLOY_RUN_FC_FAIL",
    "ERROR_FC_REQUEST_TIMEOUT",      "ERROR_FC_CORVEX_HANDLE_FAIL", "ERROR_FC_USER_FC_HANDLE_FAIL",
    "ERROR_FC_DRIVER_HANDLE_FAIL",   "ERROR_FNHOST_HANDLE_FAIL",    "ERROR_FC_REQUEST_NOT_EXIST",
};

corvex::Mutex g_detail_mu;
char g_detail[FNH_DETAIL_MSG_SIZE] GUARDED_BY(g_detail_mu);

}  // namespace

const char* fnh_error_name(int code) {
  int i = code - ERROR_FC_DEPLOY_REACH_MAXSIZE;
  if (i < 0 || i >= int(sizeof kNames / sizeof kNames[0])) return "error";
  return kNames[i];
}

void fnh_detail_set(const char* fmt, ...) {
  corvex::MutexLock<corvex::Mutex> lock(g_detail_mu);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_detail, sizeof g_detail, fmt, ap);
  va_end(ap);
}

char* fnh_reply_message(int code, char* out, size_t out_size) {
  if (!out || out_size == 0) return out;
  corvex::MutexLock<corvex::Mutex> lock(g_detail_mu);
  const char* text = g_detail[0] ? g_detail : fnh_error_name(code);
  snprintf(out, out_size, "%s", text);
  memset(g_detail, 0, sizeof g_detail);
  return out;
}
