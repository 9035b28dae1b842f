// The WebSocket task protocol between the host and the function runtimes: the request record
// (ws_req), the parse of a runtime's request into it, and the responses built and queued on a
// runtime's connection.
#ifndef FNHOST_FNH_WS_CODEC_H
#define FNHOST_FNH_WS_CODEC_H

#include <cjson/cJSON.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "corvex/bus.h"

enum fnh_ws_type {
  FC_WS_GET_TASK = 0,
  FC_WS_POST_TASK_RESULT = 1,
  FC_WS_TASK_HANDLE_SUCCESS = 2,
  FC_WS_TASK_HANDLE_ERROR = 3,
  FC_WS_INVOKE_ROUTER = 4,
  FC_WS_INVOKE_THING = 5,
  FC_WS_INVOKE_FC = 6,
  FC_WS_GET_INVOKE_RESULT = 7,
  FC_WS_GET_THING_BY_TAG = 8,
  FC_WS_GET_CREDENTIAL = 9,
};

enum fnh_req_state {
  WS_REQ_NEW = 0,
  WS_REQ_WAITING = 1,
  WS_REQ_HANDLED = 3,
  WS_REQ_HANDLED_ERROR = 4,
  WS_REQ_TIMEOUT = 5,
  WS_REQ_ANSWERED = 6,
  WS_REQ_ANSWERED_ERROR = 7,
  WS_REQ_DROPPED = 8,
};

#define FNH_DEFAULT_CONTEXT "eyJjdXN0b20iOnsiZGF0YSI6IkN1c3RvbSBjb250ZXh0IGZyb20gSW52b2tlciJ9fQ=="
#define FNH_REQ_DEFAULT_TIMEOUT_S 5

struct ws_req;
// Result callback of a waiting request: `result` is the request that carried the answer (a
// task result) or NULL; `reply` the text of a bus reply or NULL.
typedef void (*ws_result_cb)(ws_req* waiting, const ws_req* result, const std::string* reply);
typedef void (*ws_timeout_cb)(ws_req* waiting);

struct ws_req {
  int type = -1;
  void* conn = nullptr;  // WebSocket connection, NULL for bus invocations
  uint32_t hash_id = 0;
  uint64_t invocation_id = 0;
  std::string tag;  // the runtime's request id
  std::string dst_function_id;
  std::string publish_source;
  std::string product_key, device_name, service_name;
  std::string auth_token;
  std::string caller_id;  // function id of the runtime that sent the request
  std::vector<std::pair<std::string, std::string>> tags;
  bool has_body = false;
  std::string body;      // decoded
  std::string raw_body;  // base64 as received, or the bus caller's payload
  bool has_context = false;
  std::string context;  // base64 as received
  std::string context_decoded;
  std::string topic;
  corvex::bus::Message call;  // the saved bus call of an invocation
  int64_t arrival_us = 0, forward_us = 0, reply_us = 0;
  ws_result_cb on_result = nullptr;
  ws_timeout_cb on_timeout = nullptr;
  int state = WS_REQ_NEW;
  int error_code = 0;
  uint64_t timeout_s = 0;  // 0: FNH_REQ_DEFAULT_TIMEOUT_S
  bool engine = false;
};

const char* fnh_ws_type_name(int type);

// Parses one runtime request: the type, the function named by its token (whose runtime
// connection becomes `conn`), the body, and the checks of its type. 0, or -1 with the error
// answer already queued (unless the request named no deployed function).
int parse_ws_request(void* conn, const char* data, ws_req& req);

// Context and body checks of the request parse; 0 or -1 (logged).
int parse_thing_invoke_context(ws_req& req);
int parse_router_invoke_context(ws_req& req);
int parse_get_thing_by_tag_body(ws_req& req);
// The product-key / device-name rule: 4 to 32 characters of letters, digits and "-_@.:".
bool fnh_check_pk_dn(const std::string& s);
// A publish topic: 2 to 64 characters, beginning with '/', of letters, digits, '/' and '_'.
bool fnh_check_topic(const std::string& s);

// Queues `text` on a runtime connection. 0, or -1 when there is none or the server refuses it.
int fnh_ws_queue_text(void* conn, const std::string& text);
// Answers to a runtime.
void fnh_send_ack(const ws_req& req);
int fnh_send_success(const ws_req& req, const std::string& answer);
void error_handle_ws_req(ws_req& req, const char* text);
// Queues a response on the request's connection; `log_text` replaces the text in the log
// (NULL: the response itself). 0 or -1.
int fnh_ws_send_response(const ws_req& req, const std::string& text, const char* log_what,
                         const char* log_text);
// {"tag":..,"status":"success","value":{"statusCode":..,"headers":..,"body":..}}; takes
// `headers` (NULL: {}); no "body" member when `body` is NULL.
std::string fnh_build_response(const std::string& tag, int status_code, cJSON* headers,
                               const std::string* body);
// The runtime time-out answer: 101503.
void fnh_runtime_timeout_cb(ws_req* waiting);

// Copies `in` with the value of every "Authorization" member replaced by "***", for logging.
std::string fnh_redact(const std::string& in);

#endif
