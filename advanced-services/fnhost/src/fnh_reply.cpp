/*
 * Builds the JSON answers of bus methods and sends them; the coded form looks up its text, wraps
 * it and hands it to the sender.
 */
#include "fnh_reply.h"

#include <cjson/cJSON.h>

#include "fnh_errors.h"
#include "fnh_json.h"
#include "fnh_state.h"
#include "slog_macros.h"

std::string fnh_reply_json(int code, const char* message, const char* data) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "code", code);
  cJSON_AddStringToObject(root, "message", message ? message : "");
  cJSON_AddStringToObject(root, "data", data ? data : "");
  return fnh_json_print_free(root);
}

void fnh_bus_reply(const corvex::bus::Message& call, const std::string& text) {
  // An empty call or a bus that is not set makes this a silent no-op.
  if (!call || !g_fnh.bus) return;
  if (!g_fnh.bus.reply(call, text)) SLOG_ERROR("build reply failed.\n");
  // A deferred reply leaves from another thread: the bus loop flushes it.
  g_fnh.loop.wake();
}

void fnh_reply_code(const corvex::bus::Message& call, int code) {
  char msg[FNH_DETAIL_MSG_SIZE];
  fnh_reply_message(code, msg, sizeof msg);
  fnh_bus_reply(call, fnh_reply_json(code, msg, "{}"));
}
