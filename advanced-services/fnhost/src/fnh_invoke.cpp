/*
 * Carries an invocation to its destination function and brings the answer back later, through
 * callbacks stored with the request. Calls from the bus and from a runtime both pass through
 * fnh_invoke_fc, which finds the slot, gives the request a hash id and stores it before handing
 * the body to the engine or to the slot's task queue. The task carries the same hash id, which
 * ties its result to the waiting request. Callbacks must be set before fnh_invoke_fc is called.
 */
#include "fnh_invoke.h"

#include <cjson/cJSON.h>
#include <string.h>

#include <memory>

#include "fnh_engine.h"
#include "fnh_errors.h"
#include "fnh_json.h"
#include "fnh_pending_requests.h"
#include "fnh_process.h"
#include "fnh_reply.h"
#include "fnh_state.h"
#include "fnh_table.h"
#include "fnh_task_queue.h"
#include "slog_macros.h"

namespace {

fc_record_t* fc_at(int i) { return &g_fnh.region->shm->fc_table[i]; }

// A null result is answered like a failed one; a failing function's own body, when not empty,
// still goes back as the data.
void bus_result_cb(ws_req* waiting, const ws_req* result, const std::string*) {
  waiting->reply_us = fnh_mono_us();
  SLOG_DEBUG("[Request-uuid=%s][Round-Trip Time=%ld us].\n", waiting->tag.c_str(),
             long(waiting->reply_us - waiting->arrival_us));
  std::string data = result && !result->raw_body.empty() ? result->raw_body : "{}";
  std::string text;
  if (result && result->type == FC_WS_TASK_HANDLE_SUCCESS) {
    text = fnh_reply_json(corvex::kOk, "success", data.c_str());
    waiting->state = WS_REQ_ANSWERED;
  } else {
    text =
        fnh_reply_json(ERROR_FC_USER_FC_HANDLE_FAIL, "ERROR_FC_USER_FC_HANDLE_FAIL", data.c_str());
    waiting->state = WS_REQ_ANSWERED_ERROR;
  }
  SLOG_DEBUG("Response=%s\n", text.c_str());
  fnh_bus_reply(waiting->call, text);
}

// Also ends calls whose task could not be queued or handed to the engine, since fnh_invoke_fc
// leaves those requests stored.
void bus_timeout_cb(ws_req* waiting) {
  std::string text = fnh_reply_json(ERROR_FC_REQUEST_TIMEOUT, "ERROR_FC_REQUEST_TIMEOUT", "{}");
  SLOG_DEBUG("Response=%s\n", text.c_str());
  fnh_bus_reply(waiting->call, text);
}

void runtime_result_cb(ws_req* waiting, const ws_req* result, const std::string*) {
  waiting->reply_us = fnh_mono_us();
  SLOG_DEBUG("[Request-uuid=%s][Round-Trip Time=%ld us].\n", waiting->tag.c_str(),
             long(waiting->reply_us - waiting->forward_us));
  if (result && result->type == FC_WS_TASK_HANDLE_SUCCESS) {
    SLOG_DEBUG("[Response to Runtime][FC's Reply] %s\n", result->body.c_str());
    // The state becomes answered only once the send succeeds; a failed send turns into an error
    // answer.
    if (fnh_send_success(*waiting, result->body) == 0) {
      waiting->state = WS_REQ_ANSWERED;
      return;
    }
    waiting->error_code = ERROR_FNHOST_HANDLE_FAIL;
    error_handle_ws_req(*waiting, "ERROR_FNHOST_HANDLE_FAIL");
    return;
  }
  // A failed result passes on its own error code and body; a null one gets the general code and no
  // text.
  waiting->error_code = result ? result->error_code : ERROR_FC_USER_FC_HANDLE_FAIL;
  error_handle_ws_req(*waiting, result ? result->body.c_str() : nullptr);
}

}  // namespace

int64_t fnh_add_task(int index, const std::string& body, const std::string* context,
                     uint32_t hash_id) {
  bool start_on_demand = false;
  int64_t id = fnh_queue_append(index, body, context, hash_id, &start_on_demand);
  if (id < 0 || !start_on_demand) return id;
  // The task is queued before the process starts, so the process has work to fetch. If the start
  // fails the task is taken out again, and the caller sees -1.
  if (process_exec(index) != 0) {
    SLOG_ERROR("[FC:%s] job start failed.\n", fc_at(index)->function_name);
    fnh_queue_remove(index, uint64_t(id));
    return -1;
  }
  return id;
}

// Returns -1 only when the lookup or the store fails, before any task is handed on. After the
// store it returns 0 even if the hand-over fails: the time-out callback answers then, and -1 would
// make fnh_invoke_function send a reply of its own as well.
int fnh_invoke_fc(ws_req& req) {
  req.forward_us = fnh_mono_us();
  int dst;
  {
    // The time-out is read under the same lock as the lookup, so that both concern the same
    // record.
    FnhTableLock lock(g_fnh.region);
    dst = find_fc_by_function_id(g_fnh.region, req.dst_function_id.c_str());
    if (dst >= 0) req.timeout_s = fc_at(dst)->timeout;
  }
  if (dst < 0) {
    SLOG_ERROR("Find FC by [Dst functionid:%s] failed.\n", req.dst_function_id.c_str());
    return -1;
  }
  req.hash_id = fnh_local_id();
  if (ws_req_store(req) != 0) return -1;
  if (g_fnh.engine_mode) {
    if (fnh_ea_invoke(dst, req.raw_body, req.hash_id) != 0)
      SLOG_ERROR("[FC:%s] Invocation not handed to the engine; the caller gets the time-out.\n",
                 fc_at(dst)->function_name);
    return 0;
  }
  if (fnh_add_task(dst, req.raw_body, req.has_context ? &req.context : nullptr, req.hash_id) < 0)
    SLOG_ERROR("[FC:%s] Add invocation task failed; the caller gets the time-out.\n",
               fc_at(dst)->function_name);
  return 0;
}

void fnh_invoke_from_runtime(ws_req& req) {
  req.on_result = runtime_result_cb;
  req.on_timeout = fnh_runtime_timeout_cb;
  if (fnh_invoke_fc(req) != 0) SLOG_ERROR("fnh_invoke_fc failed.\n");
}

void fnh_invoke_function(const corvex::bus::Message& call) {
  std::string arg;
  corvex::bus::Reader reader(call);
  if (!reader.next_string(arg)) {
    SLOG_ERROR("DBus error:%s!", "no string argument");
    arg.clear();
  }
  SLOG_DEBUG("Invoke request=%s\n", arg.c_str());
  if (arg.empty()) {
    SLOG_ERROR("functions is Empty!");
    fnh_reply_code(call, ERROR_FC_PARAM_PARSE_FAIL);
    return;
  }
  cJSON* root = cJSON_Parse(arg.c_str());
  if (!root || !cJSON_IsObject(root)) {
    SLOG_ERROR("get json root failed: %s", arg.c_str());
    cJSON_Delete(root);
    fnh_reply_code(call, ERROR_FC_PARAM_PARSE_FAIL);
    return;
  }
  std::unique_ptr<cJSON, void (*)(cJSON*)> guard(root, cJSON_Delete);
  // The getter leaves its buffer alone when a key is missing, so these defaults survive; each
  // array size is the length limit plus the closing zero.
  char function_id[65] = "functionIdDefault", function_name[129] = "",
       service_name[129] = "serviceNameDefault", account[129] = "accountIdDefault",
       region[65] = "regionIdDefault";
  if (fnh_json_get_string(root, "functionId", function_id, sizeof function_id, 64, 0) < 0 ||
      fnh_json_get_string(root, "serviceName", service_name, sizeof service_name, 128, 0) < 0 ||
      fnh_json_get_string(root, "accountId", account, sizeof account, 128, 0) < 0 ||
      fnh_json_get_string(root, "regionId", region, sizeof region, 64, 0) < 0) {
    fnh_reply_code(call, ERROR_FC_PARAM_PARSE_FAIL);
    return;
  }
  // Without functionId the search goes by names and functionName becomes required: with
  // functionName "f" alone, it looks for serviceNameDefault and f.
  bool by_name = strcmp(function_id, "functionIdDefault") == 0;
  if (fnh_json_get_string(root, "functionName", function_name, sizeof function_name, 128,
                          by_name ? 1 : 0) < 0) {
    fnh_reply_code(call, ERROR_FC_PARAM_PARSE_FAIL);
    return;
  }
  // The payload must be a JSON string: the text "{\"a\":1}" is accepted, a nested object {"a":1}
  // is refused.
  const cJSON* payload = cJSON_GetObjectItemCaseSensitive(root, "payload");
  if (!payload || !cJSON_IsString(payload)) {
    SLOG_ERROR(payload ? "[Json Parse] Get %s type error, should be cJSON_String."
                       : "[Json Parse] Get %s failed!",
               "payload");
    fnh_reply_code(call, ERROR_FC_PARAM_PARSE_FAIL);
    return;
  }
  const cJSON* context = cJSON_GetObjectItemCaseSensitive(root, "context");
  if (context && !cJSON_IsString(context)) {
    SLOG_ERROR("[Json Parse] Get %s type error, should be cJSON_String.", "context");
    fnh_reply_code(call, ERROR_FC_PARAM_PARSE_FAIL);
    return;
  }
  int dst = by_name ? find_fc_by_service_function_name(g_fnh.region, service_name, function_name)
                    : find_fc_by_function_id(g_fnh.region, function_id);
  if (dst < 0) {
    fnh_reply_code(call, ERROR_FC_REQUEST_NOT_EXIST);
    return;
  }
  ws_req req;
  req.type = FC_WS_INVOKE_FC;
  req.arrival_us = fnh_mono_us();
  req.call = call;
  // The id comes from the record because fnh_invoke_fc searches again by id, even for a function
  // found by name here.
  req.dst_function_id = fc_at(dst)->function_id;
  req.raw_body = payload->valuestring;
  req.has_context = true;
  req.context = context ? context->valuestring : FNH_DEFAULT_CONTEXT;
  req.auth_token = fc_at(dst)->auth_token;
  req.tag = "bus-" + std::to_string(call.serial());
  req.on_result = bus_result_cb;
  req.on_timeout = bus_timeout_cb;
  if (fnh_invoke_fc(req) != 0) {
    fnh_reply_code(call, ERROR_FNHOST_HANDLE_FAIL);
    return;
  }
  SLOG_DEBUG(
      "fnh_invoke_function success. Response will be sent after receiving the destination "
      "FC feedback.\n");
}
