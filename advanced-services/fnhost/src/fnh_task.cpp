/*
 * Carries invocations between callers and function runtimes over WebSocket. A call from the bus or
 * from a runtime is stored as a waiting request in a hash bucket, then queued as a task for the
 * destination slot; the runtime fetches the task, posts a result, and the task's hash id leads
 * back to the waiting request, whose callback answers the caller. Tasks and requests are separate
 * records with their own locks and time limits, and a scan run once a second expires, counts and
 * erases both. The table lock comes before a queue lock, and a bucket lock before the table lock.
 */
#include "fnh_task.h"

#include <cjson/cJSON.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <list>
#include <memory>

#include "fnh_b64.h"
#include "fnh_engine.h"
#include "fnh_errors.h"
#include "fnh_json.h"
#include "fnh_process.h"
#include "fnh_reply.h"
#include "fnh_services.h"
#include "fnh_state.h"
#include "fnh_table.h"
#include "slog_macros.h"
#include "wsserver.h"

namespace {

// Indexed directly by request type in fnh_ws_type_name, so the order must follow the FC_WS_
// values.
const char* const kTypeNames[] = {
    "FC_WS_GET_TASK",          "FC_WS_POST_TASK_RESULT",  "FC_WS_TASK_HANDLE_SUCCESS",
    "FC_WS_TASK_HANDLE_ERROR", "FC_WS_INVOKE_ROUTER",     "FC_WS_INVOKE_THING",
    "FC_WS_INVOKE_FC",         "FC_WS_GET_INVOKE_RESULT", "FC_WS_GET_THING_BY_TAG",
    "FC_WS_GET_CREDENTIAL",
};

// The order matters: scan_tasks erases a task once its state is TASK_TIMEOUT or above. A task in
// TASK_RESULT or TASK_RESULT_ERROR is therefore kept while its result is still being delivered.
enum task_state {
  TASK_QUEUED = 0,
  TASK_SENT = 1,
  TASK_RESULT = 3,
  TASK_RESULT_ERROR = 4,
  TASK_TIMEOUT = 5,
  TASK_DONE = 6,
  TASK_FAILED = 7,
  TASK_DROPPED = 8,
};

// One invocation in a slot's queue. `hash_id` names the waiting request to complete, 0 for none;
// the times are monotonic microseconds, and a `finished_us` of 0 means that no result came back.
struct task_node {
  std::string body;
  bool has_context = false;
  std::string context;
  void* conn = nullptr;
  uint64_t invocation_id = 0;
  uint32_t hash_id = 0;
  int64_t arrival_us = 0, sent_us = 0, finished_us = 0;
  int state = TASK_QUEUED;
};

// A runtime's GET-TASK that found the queue empty.
struct pending_get {
  std::string tag;
  void* conn = nullptr;
};

// The lists live in this process, while the matching counters and the pending flag live in the
// shared region. Code that changes one side must change the other under the same lock.
std::list<task_node> g_queues[FNH_TABLE_SIZE];  // guarded by fc_table[i].task_queue.lock
pending_get g_pending[FNH_TABLE_SIZE];          // same lock
std::list<ws_req> g_buckets[FNH_TABLE_SIZE];    // guarded by ws_buckets[i].lock

fc_record_t* fc_at(int i) { return &g_fnh.region->shm->fc_table[i]; }

// The table lock is taken before a slot's queue lock, never after it.
struct TableLock : FnhTableLock {
  TableLock() : FnhTableLock(g_fnh.region) {}
};

int find_by_token_locked(const char* token) {
  TableLock lock;
  return find_fc_by_token(g_fnh.region, token);
}

// Holds a slot's queue for a scope; the destructor releases it on early returns too.
// fnh_task_queue_reset and fnh_clear_pending_get_task take this lock themselves, so they must not
// be called while it is held.
class QueueLock {
 public:
  explicit QueueLock(int i) : sem_(&fc_at(i)->task_queue.lock) { fnh_sem_wait(sem_); }
  ~QueueLock() { fnh_sem_post(sem_); }

 private:
  fnh_sem_t* sem_;
};

class BucketLock {
 public:
  explicit BucketLock(unsigned b) : sem_(&g_fnh.region->shm->ws_buckets[b].lock) {
    fnh_sem_wait(sem_);
  }
  ~BucketLock() { fnh_sem_post(sem_); }

 private:
  fnh_sem_t* sem_;
};

// An average of 0 counts as "no sample yet" and is replaced outright: starting from 0, samples of
// 400 and 200 give 400 and then 300.
int32_t fold(int32_t avg, int64_t sample_us) {
  if (sample_us < 0) sample_us = 0;
  if (sample_us > INT32_MAX) sample_us = INT32_MAX;
  if (avg == 0) return int32_t(sample_us);
  return int32_t((sample_us + avg) / 2);
}

void now_tv(fnh_timeval32_t* tv) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  tv->tv_sec = int32_t(now.tv_sec);
  tv->tv_usec = int32_t(now.tv_usec);
}

// Names whose values never reach the log.
const char* const kSecretKeys[] = {"Authorization", "accessKeyId", "accessKeySecret",
                                   "securityToken", "X-Provider-Credential"};

// ---- Sending ----

int queue_text(void* conn, const std::string& text) {
  if (!conn) return -1;
  return wss_add_msg(conn, text.data(), int(text.size()), WSS_MODE_TEXT) == 0 ? 0 : -1;
}

// Sends queued `node` to the runtime that asked with (tag, conn). Called with the queue lock.
void send_task_node(int index, task_node& node, const std::string& tag, void* conn) {
  fc_record_t* fc = fc_at(index);
  cJSON* headers = cJSON_CreateObject();
  char id[32];
  // The id travels as decimal text; the runtime sends it back in the same header with its result,
  // where parse_ws_request turns it into a number again.
  snprintf(id, sizeof id, "%" PRIu64, node.invocation_id);
  cJSON_AddStringToObject(headers, "X-Fc-Invocation-Id", id);
  if (node.has_context)
    cJSON_AddStringToObject(headers, "X-Fc-Invoker-Context", node.context.c_str());
  else
    cJSON_AddNullToObject(headers, "X-Fc-Invoker-Context");
  // The body goes out as it was stored, with no encoding step here. The runtime's tag is echoed so
  // that it can pair this answer with its GET-TASK.
  std::string text = fnh_build_response(tag, 200, headers, &node.body);
  node.conn = conn;
  node.sent_us = fnh_mono_us();
  node.state = TASK_SENT;
  SLOG_DEBUG("[Task-invocationID=%" PRIu64 "][Accept-Wait Time=%ld us].\n", node.invocation_id,
             long(node.sent_us - node.arrival_us));
  SLOG_DEBUG("[TASK to Runtime]:%s\n", text.c_str());
  if (!conn) {
    SLOG_ERROR("ws_req connection is NULL. Send task [invocation id:%" PRIu64 "] failed.\n",
               node.invocation_id);
  } else if (queue_text(conn, text) != 0) {
    SLOG_ERROR("WebSocket send:[%s] failed. Delete this task.\n", text.c_str());
  } else {
    SLOG_DEBUG("Send task [invocation id:%" PRIu64 "] success.\n", node.invocation_id);
    return;
  }
  // A failed send is final: the task is not queued again, and the next scan counts it as an error
  // and erases it. A caller waiting on its hash id hears of it through the request time-out.
  node.state = TASK_FAILED;
  SLOG_ERROR("[Task-invocationID=%" PRIu64 "][Send failed].\n", node.invocation_id);
  (void)fc;
}

// ---- Result callbacks ----

void bus_result_cb(ws_req* waiting, const ws_req* result, const std::string*) {
  waiting->reply_us = fnh_mono_us();
  SLOG_DEBUG("[Request-uuid=%s][Round-Trip Time=%ld us].\n", waiting->tag.c_str(),
             long(waiting->reply_us - waiting->arrival_us));
  // A bus caller gets the body as the runtime sent it, still encoded, whereas runtime_result_cb
  // passes on the decoded body and has it encoded again.
  std::string data = result && !result->raw_body.empty() ? result->raw_body : "{}";
  std::string text;
  if (result && result->type == FC_WS_TASK_HANDLE_SUCCESS) {
    text = fnh_reply_json(0, "success", data.c_str());
    waiting->state = WS_REQ_ANSWERED;
  } else {
    // Reached for a missing result as well as for one the runtime marked as an error.
    text =
        fnh_reply_json(ERROR_FC_USER_FC_HANDLE_FAIL, "ERROR_FC_USER_FC_HANDLE_FAIL", data.c_str());
    waiting->state = WS_REQ_ANSWERED_ERROR;
  }
  SLOG_DEBUG("Response=%s\n", text.c_str());
  fnh_bus_reply(waiting->call, text);
}

// Leaves the state alone. Its callers see to it that no second answer follows: scan_requests sets
// the time-out state or erases the entry, and fnh_ws_buckets_clear empties the list.
void bus_timeout_cb(ws_req* waiting) {
  std::string text = fnh_reply_json(ERROR_FC_REQUEST_TIMEOUT, "ERROR_FC_REQUEST_TIMEOUT", "{}");
  SLOG_DEBUG("Response=%s\n", text.c_str());
  fnh_bus_reply(waiting->call, text);
}

// Answers the runtime that called another function. It runs inside ws_req_complete with the bucket
// lock held, so `waiting` is the stored entry and its state change is what the next scan reads.
void runtime_result_cb(ws_req* waiting, const ws_req* result, const std::string*) {
  waiting->reply_us = fnh_mono_us();
  SLOG_DEBUG("[Request-uuid=%s][Round-Trip Time=%ld us].\n", waiting->tag.c_str(),
             long(waiting->reply_us - waiting->forward_us));
  if (result && result->type == FC_WS_TASK_HANDLE_SUCCESS) {
    SLOG_DEBUG("[Response to Runtime][FC's Reply] %s\n", result->body.c_str());
    if (fnh_send_success(*waiting, result->body) == 0) {
      waiting->state = WS_REQ_ANSWERED;
      return;
    }
    // If the success answer could not be queued, an error answer is tried on the same connection.
    // error_handle_ws_req moves the state on whether or not that send works, so the request does
    // not stay waiting.
    waiting->error_code = ERROR_FNHOST_HANDLE_FAIL;
    error_handle_ws_req(*waiting, "ERROR_FNHOST_HANDLE_FAIL");
    return;
  }
  // With no result there is also no text, and error_handle_ws_req then puts in its default one.
  waiting->error_code = result ? result->error_code : ERROR_FC_USER_FC_HANDLE_FAIL;
  error_handle_ws_req(*waiting, result ? result->body.c_str() : nullptr);
}

// ---- Parsing ----

int fail_parse(void* conn, ws_req& req) {
  // Answers the peer before returning -1, so a caller of parse_ws_request must not answer again.
  // The answer carries the tag only if parsing got that far; before that it is empty.
  SLOG_ERROR("Parse ws request failed.\n");
  req.conn = conn;
  req.error_code = ERROR_FC_PARAM_PARSE_FAIL;
  error_handle_ws_req(req, "ERROR_FC_PARAM_PARSE_FAIL");
  return -1;
}

// The destination of an invocation from its path; 0 or -1.
int parse_invoke_destination(ws_req& req, const std::string& path) {
  size_t at = path.find("functions/");
  // The length test covers the whole path: "/v1/functions/abc" has 17 characters and is refused,
  // and after the 14 of "/v1/functions/" at least 18 more are needed.
  if (path.size() < 32 || at == std::string::npos) {
    SLOG_ERROR(
        "[Parse Runtime request Error] path=%s. Format should like "
        "/v1/functions/FUNCTIONID(/task).\n",
        path.c_str());
    return -1;
  }
  // Skips the 10 characters of "functions/" and cuts at the next slash, so a trailing part does
  // not end up in the id.
  std::string id = path.substr(at + 10);
  size_t slash = id.find('/');
  if (slash != std::string::npos) id.resize(slash);
  size_t svc = id.find("service:");
  size_t fn = id.find("function:");
  // The long form names service and function instead of an id. From
  // "acs:x:service:svcA:function:fnB" the service is what lies between "service:" and the next
  // colon, svcA, and the function is the whole rest after "function:", fnB. The table then
  // supplies the id, so later steps handle one form only.
  if (id.find("acs") != std::string::npos && svc != std::string::npos && fn != std::string::npos) {
    size_t end = id.find(':', svc + 8);
    if (end == std::string::npos) {
      SLOG_ERROR("Parse destination service name failed. Path=%s.\n", path.c_str());
      return -1;
    }
    std::string service = id.substr(svc + 8, end - svc - 8);
    std::string function = id.substr(fn + 9);
    int dst = find_fc_by_service_function_name(g_fnh.region, service.c_str(), function.c_str());
    if (dst < 0) return -1;
    id = fc_at(dst)->function_id;
  }
  if (id.empty() || id.size() > FNH_FUNCTION_ID_MAX) return -1;
  req.dst_function_id = id;
  return 0;
}

}  // namespace

const char* fnh_ws_type_name(int type) {
  if (type < 0 || type > FC_WS_GET_CREDENTIAL) return "FC_WS_UNKNOWN";
  return kTypeNames[type];
}

// Hashes the decimal text of the id, not its binary value, with the one-at-a-time scheme. Id 1 is
// the text "1" (49): the loop leaves 50977, the final mixing keeps 9 in the low six bits, and so
// it lands in bucket 9 of 64. Storing and completing must both use this function, or a result
// misses its request.
unsigned fnh_bucket_of(uint32_t hash_id) {
  char text[16];
  int n = snprintf(text, sizeof text, "%u", hash_id);
  uint32_t h = 0;
  for (int i = 0; i < n; ++i) {
    h += uint8_t(text[i]);
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h % FNH_TABLE_SIZE;
}

// Works on the text rather than on parsed JSON, so that a message which failed to parse can be
// logged too. `"Authorization":"abc"` becomes `"Authorization":"***"`.
std::string fnh_redact(const std::string& in) {
  std::string out = in;
  for (const char* key : kSecretKeys) {
    std::string quoted = std::string("\"") + key + "\"";
    size_t pos = 0;
    while ((pos = out.find(quoted, pos)) != std::string::npos) {
      // Steps over blanks, tabs and the colon to the value. If no quote follows, the name was not
      // a key with a text value, and nothing is replaced there.
      size_t p = pos + quoted.size();
      while (p < out.size() && (out[p] == ' ' || out[p] == '\t' || out[p] == ':')) ++p;
      if (p >= out.size() || out[p] != '"') {
        // The closing quote may open the next occurrence: look again one character on.
        pos += 1;
        continue;
      }
      size_t q = p + 1;
      while (q < out.size() && out[q] != '"') q += out[q] == '\\' ? 2 : 1;
      // An escape at the very end of the text makes the loop step one past it. Without a closing
      // quote, the whole rest of the text is replaced.
      if (q > out.size()) q = out.size();
      out.replace(p + 1, q - p - 1, "***");
      // Resumes at the closing quote: p is the opening quote and the three stars fill p+1 to p+3.
      pos = p + 4;
    }
  }
  return out;
}

// Takes ownership of `headers`, which is freed with the tree, so callers must not use it
// afterwards. NULL headers become an empty object, while a NULL body leaves the field out
// altogether.
std::string fnh_build_response(const std::string& tag, int status_code, cJSON* headers,
                               const std::string* body) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "tag", tag.c_str());
  cJSON_AddStringToObject(root, "status", "success");
  cJSON* value = cJSON_AddObjectToObject(root, "value");
  cJSON_AddNumberToObject(value, "statusCode", status_code);
  cJSON_AddItemToObject(value, "headers", headers ? headers : cJSON_CreateObject());
  if (body) cJSON_AddStringToObject(value, "body", body->c_str());
  return fnh_json_print_free(root);
}

int fnh_ws_send_response(const ws_req& req, const std::string& text, const char* log_what,
                         const char* log_text) {
  SLOG_DEBUG("[Response to Runtime][%s] %s\n", log_what, log_text ? log_text : text.c_str());
  if (text.empty()) {
    SLOG_ERROR("Build ws response msg error!\n");
    return -1;
  }
  if (queue_text(req.conn, text) != 0) {
    SLOG_ERROR("WebSocket send:[%s] failed. Delete this task.\n",
               log_text ? log_text : text.c_str());
    return -1;
  }
  return 0;
}

void fnh_send_ack(const ws_req& req) {
  std::string body = "e30=";
  fnh_ws_send_response(req, fnh_build_response(req.tag, 200, nullptr, &body), "ACK", nullptr);
}

int fnh_send_success(const ws_req& req, const std::string& answer) {
  std::string body = fnh_b64_encode(answer);
  return fnh_ws_send_response(req, fnh_build_response(req.tag, 200, nullptr, &body), "Success",
                              nullptr);
}

// The error code doubles as the status code of the answer, and a request that never got one (below
// 1) is reported as a parse failure. A failed send is not passed on to the caller; the state ends
// as answered either way.
void error_handle_ws_req(ws_req& req, const char* text) {
  if (!text || !text[0]) text = "ErrorDefault";
  SLOG_ERROR("[Request-uuid=%s][Error:%s]. Send error response to Runtime.\n", req.tag.c_str(),
             text);
  req.state = WS_REQ_HANDLED_ERROR;
  int code = req.error_code < 1 ? ERROR_FC_PARAM_PARSE_FAIL : req.error_code;
  cJSON* headers = cJSON_CreateObject();
  cJSON_AddStringToObject(headers, "X-Fc-Function-Error", "Handled");
  std::string body = fnh_b64_encode(text);
  fnh_ws_send_response(req, fnh_build_response(req.tag, code, headers, &body), text, nullptr);
  req.state = WS_REQ_ANSWERED_ERROR;
}

void fnh_runtime_timeout_cb(ws_req* waiting) {
  waiting->error_code = ERROR_FC_REQUEST_TIMEOUT;
  error_handle_ws_req(*waiting, "ERROR_FC_REQUEST_TIMEOUT");
}

// ---- Buckets ----

int ws_req_store(const ws_req& req) {
  unsigned b = fnh_bucket_of(req.hash_id);
  BucketLock lock(b);
  try {
    g_buckets[b].push_back(req);
  } catch (...) {
    SLOG_ERROR("Add websocket request node to list error!");
    return -1;
  }
  g_buckets[b].back().state = WS_REQ_WAITING;
  SLOG_DEBUG("[ADD WS REQ to LIST] Tag=%s, Type=%s.\n", req.tag.c_str(),
             fnh_ws_type_name(req.type));
  return 0;
}

// Finds the waiting request for a result and runs its callback under the bucket lock, so a
// callback must not store or complete a request itself. False means that the id is unknown or no
// longer waiting, for example a result that arrives after the time-out.
bool ws_req_complete(uint32_t hash_id, const ws_req* result, const std::string* reply) {
  unsigned b = fnh_bucket_of(hash_id);
  BucketLock lock(b);
  for (ws_req& w : g_buckets[b]) {
    if (w.hash_id != hash_id || w.state != WS_REQ_WAITING) continue;
    w.reply_us = fnh_mono_us();
    if (w.on_result) w.on_result(&w, result, reply);
    // A callback that sets no state still ends the wait here, so a repeated result cannot trigger
    // a second answer. The entry itself is not erased here; that is left to the scan.
    if (w.state == WS_REQ_WAITING) w.state = WS_REQ_ANSWERED;
    return true;
  }
  return false;
}

void fnh_ws_buckets_clear() {
  for (unsigned b = 0; b < FNH_TABLE_SIZE; ++b) {
    BucketLock lock(b);
    // A bus caller still waiting gets its time-out answer now instead of the bus's own
    // time-out later; runtimes lose their connections with the reset anyway.
    for (ws_req& r : g_buckets[b])
      if (r.state == WS_REQ_WAITING && r.call && r.on_timeout) r.on_timeout(&r);
    g_buckets[b].clear();
  }
}

// ---- Connection events ----

void fnh_ws_established(void* conn, void*) {
  SLOG_DEBUG("WebSocket connection establish: %p\n", conn);
}

void fnh_ws_closed(void* conn, void*) {
  SLOG_DEBUG("Websocket connection close: %p\n", conn);
  if (g_fnh.engine_mode) fnh_ea_conn_closed(conn);
  // Visits all slots instead of stopping at the first match, so no slot keeps the closed
  // connection.
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    if (fnh_fc_get_conn(g_fnh.region, i) != conn) continue;
    TableLock lock;
    // The handle dies with this callback: nothing may be queued on it any more.
    fnh_fc_set_conn(g_fnh.region, i, nullptr);
    fc_record_t* fc = fc_at(i);
    if (fc->deployed == 1 && fc->process_running == 1) fnh_stop_child(i);
  }
}

// ---- Receive ----

int parse_ws_request(void* conn, const char* data, ws_req& req) {
  req.conn = conn;
  cJSON* root = cJSON_Parse(data ? data : "");
  if (!root) {
    SLOG_ERROR("get WebSocket request json root failed: %s", fnh_redact(data ? data : "").c_str());
    return fail_parse(conn, req);
  }
  std::unique_ptr<cJSON, void (*)(cJSON*)> guard(root, cJSON_Delete);
  char tag[65] = "", method[17] = "", path[129] = "", token[65] = "";
  // The tag is read first so that the error answers for later failures can carry it. Each buffer
  // is one byte larger than the length allowed.
  if (fnh_json_get_string(root, "tag", tag, sizeof tag, 64, 1) != 0) return fail_parse(conn, req);
  req.tag = tag;
  const cJSON* options = fnh_json_get_object(root, "options", 1);
  if (!options) return fail_parse(conn, req);
  if (fnh_json_get_string(options, "method", method, sizeof method, 16, 1) != 0 ||
      fnh_json_get_string(options, "path", path, sizeof path, 128, 1) != 0)
    return fail_parse(conn, req);
  const cJSON* headers = fnh_json_get_object(options, "headers", 1);
  if (!headers) return fail_parse(conn, req);
  if (fnh_json_get_string(headers, "Authorization", token, sizeof token, 64, 1) != 0)
    return fail_parse(conn, req);
  req.auth_token = token;

  std::string p = path;
  // The header's presence alone marks a failed task, whatever its value.
  bool function_error = cJSON_GetObjectItemCaseSensitive(headers, "X-Fc-Function-Error") != nullptr;
  // The tests run in order and "task" wins: a path that contains it is a fetch or a result even if
  // one of the other names also appears. What matches none falls to the last type of its method.
  if (strcmp(method, "GET") == 0) {
    if (p.find("task") != std::string::npos)
      req.type = FC_WS_GET_TASK;
    else if (p.find("credentialprovider") != std::string::npos)
      req.type = FC_WS_GET_CREDENTIAL;
    else
      req.type = FC_WS_GET_INVOKE_RESULT;
  } else if (strcmp(method, "POST") == 0) {
    if (p.find("task") != std::string::npos)
      req.type = function_error ? FC_WS_TASK_HANDLE_ERROR : FC_WS_TASK_HANDLE_SUCCESS;
    else if (p.find("system:function:Router") != std::string::npos)
      req.type = FC_WS_INVOKE_ROUTER;
    else if (p.find("system:function:Thing") != std::string::npos)
      req.type = FC_WS_INVOKE_THING;
    else
      req.type = FC_WS_INVOKE_FC;
  } else {
    SLOG_ERROR("[Parse Runtime request Error] method=%s. Only GET/POST is accepted.\n", method);
    return fail_parse(conn, req);
  }

  int index;
  {
    // The token is matched and the connection attached in one step: a delete on the bus
    // thread clears the slot under the same lock.
    TableLock lock;
    index = find_fc_by_token(g_fnh.region, token);
    if (index >= 0) fnh_fc_set_conn(g_fnh.region, index, conn);
  }
  if (index < 0) {
    // The token is a credential, even a wrong one: it is not logged.
    SLOG_ERROR("Receive WS request from unDeployed FC token:%s.", "***");
    return fail_parse(conn, req);
  }
  fc_record_t* fc = fc_at(index);
  SLOG_DEBUG("[FC:%s] Requeset Type=%s.\n", fc->function_name, fnh_ws_type_name(req.type));

  const cJSON* body = cJSON_GetObjectItemCaseSensitive(options, "body");
  if (body) {
    if (!cJSON_IsString(body) || !body->valuestring) {
      SLOG_ERROR("[Json Parse] Get %s type error, should be cJSON_String.", "body");
      return fail_parse(conn, req);
    }
    // Both forms are kept: invocations forward the encoded text unchanged, while the parsers and
    // the answers to runtimes work on the decoded one.
    req.raw_body = body->valuestring;
    if (!fnh_b64_decode(req.raw_body, req.body)) {
      SLOG_ERROR("b64_decode %s failed.\n", req.raw_body.c_str());
      return fail_parse(conn, req);
    }
    req.has_body = true;
  }

  if (req.type == FC_WS_TASK_HANDLE_SUCCESS || req.type == FC_WS_TASK_HANDLE_ERROR) {
    char id[65] = "";
    if (fnh_json_get_string(headers, "X-Fc-Invocation-Id", id, sizeof id, 64, 1) != 0)
      return fail_parse(conn, req);
    char* end = nullptr;
    unsigned long long v = strtoull(id, &end, 10);
    // Refuses an empty id, trailing characters such as "12x", and a leading minus, which strtoull
    // would accept and wrap to a huge number.
    if (!id[0] || (end && *end) || id[0] == '-') {
      SLOG_ERROR("[Json Parse] Get %s type error, should be cJSON_Number.", "X-Fc-Invocation-Id");
      return fail_parse(conn, req);
    }
    req.invocation_id = v;
    if (req.type == FC_WS_TASK_HANDLE_ERROR) {
      req.error_code = ERROR_FC_USER_FC_HANDLE_FAIL;
      SLOG_ERROR("[FC:%s][invocation id:%" PRIu64 "] Runtime handle task failed!\n",
                 fc->function_name, req.invocation_id);
    }
    // A result without a body counts as an empty JSON object, so the callbacks have text to pass
    // on.
    if (!req.has_body) {
      req.raw_body = "{}";
      req.body = "{}";
    }
    return 0;
  }

  if (req.type == FC_WS_INVOKE_FC || req.type == FC_WS_INVOKE_THING ||
      req.type == FC_WS_INVOKE_ROUTER) {
    const cJSON* ctx = cJSON_GetObjectItemCaseSensitive(headers, "X-Fc-Invoker-Context");
    if (!ctx) {
      SLOG_ERROR("[Json Parse] Get %s failed!", "X-Fc-Invoker-Context");
      return fail_parse(conn, req);
    }
    if (!cJSON_IsString(ctx) || !ctx->valuestring) {
      SLOG_ERROR("[Json Parse] Get %s type error, should be cJSON_String.", "X-Fc-Invoker-Context");
      return fail_parse(conn, req);
    }
    req.context = ctx->valuestring;
    req.has_context = true;
    if (!fnh_b64_decode(req.context, req.context_decoded)) {
      SLOG_ERROR("b64_decode %s failed.\n", req.context.c_str());
      return fail_parse(conn, req);
    }
    SLOG_DEBUG("X-Fc-Invoker-Context = %s.\n", req.context_decoded.c_str());
    // A tag search arrives as an ordinary thing call and is told apart only by its decoded
    // context. The type changes here, before the choice of parser below and the dispatch in
    // fnh_ws_recv, because both go by it.
    if (req.type == FC_WS_INVOKE_THING &&
        req.context_decoded.find("getthingswithtags") != std::string::npos) {
      req.type = FC_WS_GET_THING_BY_TAG;
      SLOG_DEBUG("Receive get device by tag request:%s\n", req.context_decoded.c_str());
    }
    if (!req.has_body) {
      SLOG_ERROR("Websocket request body is NULL. Request Type=%s\n", fnh_ws_type_name(req.type));
      return fail_parse(conn, req);
    }
    int rc = 0;
    if (req.type == FC_WS_INVOKE_THING)
      rc = parse_thing_invoke_context(req);
    else if (req.type == FC_WS_GET_THING_BY_TAG)
      rc = parse_get_thing_by_tag_body(req);
    else if (req.type == FC_WS_INVOKE_ROUTER)
      rc = parse_router_invoke_context(req);
    else
      rc = parse_invoke_destination(req, p);
    if (rc != 0) return fail_parse(conn, req);
  }
  return 0;
}

void fnh_ws_recv(void* conn, const char* data, int, void*) {
  int64_t arrival = fnh_mono_us();
  SLOG_DEBUG("WebSocket [connection=%p] recv:%s\n", conn, fnh_redact(data ? data : "").c_str());
  // In engine mode the engine side sees each message first; a message it claims does not reach the
  // parser.
  if (g_fnh.engine_mode && fnh_ea_recv(conn, data)) return;
  ws_req req;
  req.arrival_us = arrival;
  if (parse_ws_request(conn, data, req) != 0) return;
  // Looks the token up again because parsing released the table lock; a function deleted in
  // between is dropped here without an answer.
  int index = find_by_token_locked(req.auth_token.c_str());
  if (index < 0) return;
  fc_record_t* fc = fc_at(index);

  switch (req.type) {
    case FC_WS_GET_TASK: {
      // The search for a queued task and the recording of the pending request share one lock with
      // fnh_add_task. Otherwise a task added between the two steps would sit in the queue while
      // the runtime waits.
      QueueLock lock(index);
      for (task_node& node : g_queues[index]) {
        if (node.state == TASK_QUEUED) {
          send_task_node(index, node, req.tag, conn);
          return;
        }
      }
      // There is one pending place per slot, so a later GET-TASK replaces an earlier one. The copy
      // of the tag in the shared record is cut to its field; the answer uses the full one kept
      // here.
      g_pending[index].tag = req.tag;
      g_pending[index].conn = conn;
      snprintf(fc->task_queue.get_task_request, sizeof fc->task_queue.get_task_request, "%s",
               req.tag.c_str());
      fc->task_queue.get_task_pending = 1;
      SLOG_DEBUG("[FC:%s] No new event for me! Record the pending GET-TASK request.",
                 fc->function_name);
      return;
    }
    case FC_WS_TASK_HANDLE_SUCCESS:
    case FC_WS_TASK_HANDLE_ERROR: {
      uint32_t hash_id = 0;
      bool found = false;
      {
        QueueLock lock(index);
        for (task_node& node : g_queues[index]) {
          // Only a task that was sent and is still open can take a result. A repeated result, or
          // one for a task that already timed out, finds nothing and gets no ACK.
          if (node.invocation_id != req.invocation_id || node.state != TASK_SENT) continue;
          node.finished_us = fnh_mono_us();
          fc->last_rtt_us = int32_t(node.finished_us - node.sent_us);
          SLOG_DEBUG("[Task-invocationID=%" PRIu64 "][Round-Trip Time=%ld us].\n",
                     node.invocation_id, long(node.finished_us - node.sent_us));
          // This in-between state protects the task while the queue lock is released: the scan no
          // longer times it out, because it is not TASK_SENT, and does not erase it yet.
          node.state = req.type == FC_WS_TASK_HANDLE_SUCCESS ? TASK_RESULT : TASK_RESULT_ERROR;
          hash_id = node.hash_id;
          found = true;
          break;
        }
      }
      if (!found) {
        SLOG_ERROR("[FC:%s] Find task by [invocation id:%" PRIu64 "] failed!\n", fc->function_name,
                   req.invocation_id);
        return;
      }
      // Acknowledging and completing run without the queue lock, as the callback sends messages
      // and a bucket lock is needed.
      fnh_send_ack(req);
      if (hash_id && !ws_req_complete(hash_id, &req, nullptr))
        SLOG_ERROR("Find pending ws_req for FC invoke FC failed. ws_req_hash_id = %u.\n", hash_id);
      // Searches afresh by id rather than keeping a reference, since the queue may have been reset
      // meanwhile. The final state set here lets the next scan count the task and erase it.
      QueueLock lock(index);
      for (task_node& node : g_queues[index]) {
        if (node.invocation_id != req.invocation_id) continue;
        if (node.state == TASK_RESULT) node.state = TASK_DONE;
        if (node.state == TASK_RESULT_ERROR) node.state = TASK_FAILED;
        break;
      }
      return;
    }
    case FC_WS_INVOKE_FC:
      req.on_result = runtime_result_cb;
      req.on_timeout = fnh_runtime_timeout_cb;
      if (fnh_invoke_fc(req) != 0) SLOG_ERROR("fnh_invoke_fc failed.\n");
      return;
    case FC_WS_INVOKE_ROUTER:
      fnh_handle_router(req);
      return;
    case FC_WS_INVOKE_THING:
      fnh_handle_thing(req);
      return;
    case FC_WS_GET_THING_BY_TAG:
      fnh_handle_thing_by_tag(req);
      return;
    case FC_WS_GET_CREDENTIAL:
      fnh_handle_credential(req);
      return;
    default:
      return;
  }
}

// ---- Tasks ----

int64_t fnh_add_task(int index, const std::string& body, const std::string* context,
                     uint32_t hash_id) {
  // Returns the new invocation id, or -1 if no task was left in the queue. A positive id promises
  // no delivery: the send may fail, or the task may expire in the queue.
  if (index < 0 || index >= FNH_TABLE_SIZE) return -1;
  fc_record_t* fc = fc_at(index);
  task_node node;
  try {
    node.body = body;
    if (context) {
      node.has_context = true;
      node.context = *context;
    }
  } catch (...) {
    SLOG_ERROR("malloc task_node error!\n");
    return -1;
  }
  node.hash_id = hash_id;
  uint64_t id;
  bool start_on_demand;
  {
    // The job record's count and the record's run state are the table's; the queue is the
    // slot's own.
    TableLock table;
    QueueLock lock(index);
    // Ids count up per slot and start at 1 after a reset, so they are unique only within one
    // slot's queue.
    id = ++fc->task_queue.last_invoke_id;
    node.invocation_id = id;
    int job = __atomic_load_n(&fc->job_index, __ATOMIC_RELAXED);
    // The cached job index is used when it lies in range; otherwise the job table is searched.
    // With no job record the invocation goes ahead uncounted.
    if (job < 0 || job >= FNH_TABLE_SIZE) {
      SLOG_DEBUG("Raw save id is not recorded.");
      job = find_job_by_function_id(g_fnh.region, fc->function_id);
    }
    if (job >= 0) g_fnh.region->shm->job_table[job].invoke_total++;
    now_tv(&fc->last_invoke);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    fc->last_invoke_mono.tv_sec = int32_t(ts.tv_sec);
    fc->last_invoke_mono.tv_nsec = int32_t(ts.tv_nsec);
    node.arrival_us = fnh_mono_us();
    g_queues[index].push_back(std::move(node));
    SLOG_DEBUG("[FC:%s][Task-invocationID=%" PRIu64 "] New task arrival.\n", fc->function_name, id);
    if (fc->task_queue.get_task_pending == 1) {
      SLOG_DEBUG("[FC:%s][Task-invocationID=%" PRIu64
                 "] Send task to the pending GET-TASK request.",
                 fc->function_name, id);
      fc->task_queue.get_task_pending = 0;
      // The new task is the one to hand over: a pending request is recorded only when nothing is
      // queued, so no older task is waiting. The pending entry is cleared after the send because
      // its tag is passed by reference.
      send_task_node(index, g_queues[index].back(), g_pending[index].tag, g_pending[index].conn);
      g_pending[index] = pending_get();
      return int64_t(id);
    }
    // Decided under the locks, but process_exec is called after both are released. A stopped
    // function with another run mode is not started here; its task waits for a runtime to ask, or
    // for the scan to drop it.
    start_on_demand = fc->process_running != 1 && strcmp(fc->run_mode, "OnDemand") == 0;
  }
  if (start_on_demand) {
    if (process_exec(index) != 0) {
      SLOG_ERROR("[FC:%s] job start failed.\n", fc->function_name);
      QueueLock lock(index);
      // Removes the task by id, not from the end, as others may have been queued while the start
      // was tried. The id and the counts already taken are not given back.
      for (auto it = g_queues[index].begin(); it != g_queues[index].end(); ++it) {
        if (it->invocation_id == id) {
          g_queues[index].erase(it);
          break;
        }
      }
      return -1;
    }
  }
  return int64_t(id);
}

// Returns -1 only while nothing is stored, when the caller may still answer itself. Once the
// request is stored the result is 0 even if the task could not be queued, because the stored
// request's time-out then supplies the one answer.
int fnh_invoke_fc(ws_req& req) {
  req.forward_us = fnh_mono_us();
  int dst;
  {
    TableLock lock;
    dst = find_fc_by_function_id(g_fnh.region, req.dst_function_id.c_str());
    // The destination's own time limit governs the wait; 0 makes scan_requests use the default.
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
    // cJSON_Delete accepts NULL, so this covers both a parse failure and JSON that is not an
    // object.
    cJSON_Delete(root);
    fnh_reply_code(call, ERROR_FC_PARAM_PARSE_FAIL);
    return;
  }
  std::unique_ptr<cJSON, void (*)(cJSON*)> guard(root, cJSON_Delete);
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
  // A "functionId" still at its default text means that none was given. The function is then found
  // by service and function name, and "functionName" becomes mandatory.
  bool by_name = strcmp(function_id, "functionIdDefault") == 0;
  if (fnh_json_get_string(root, "functionName", function_name, sizeof function_name, 128,
                          by_name ? 1 : 0) < 0) {
    fnh_reply_code(call, ERROR_FC_PARAM_PARSE_FAIL);
    return;
  }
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
  req.dst_function_id = fc_at(dst)->function_id;
  // The payload is copied out of the JSON tree, which is freed on return, while the request lives
  // on until its answer or time-out.
  req.raw_body = payload->valuestring;
  req.has_context = true;
  req.context = context ? context->valuestring : FNH_DEFAULT_CONTEXT;
  // A bus caller has no token of its own, so the destination's is used. scan_requests needs one
  // that is deployed to keep the entry, and books the request's figures on that function.
  req.auth_token = fc_at(dst)->auth_token;
  // Serves to recognise the request in the log: a call with serial 17 gets "bus-17". The reply
  // itself goes to the stored call, not to this tag.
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

// ---- Queue upkeep ----

void fnh_task_queue_reset(int index) {
  if (index < 0 || index >= FNH_TABLE_SIZE) return;
  QueueLock lock(index);
  g_queues[index].clear();
  g_pending[index] = pending_get();
  fnh_task_queue_t* q = &fc_at(index)->task_queue;
  q->last_invoke_id = 0;
  q->scan_count = 0;
  q->get_task_pending = 0;
  memset(q->get_task_request, 0, sizeof q->get_task_request);
}

// Forgets the request of a runtime that is gone, so that fnh_add_task does not send a new task to
// its connection. Queued tasks stay and can be fetched by the next process.
void fnh_clear_pending_get_task(int index) {
  if (index < 0 || index >= FNH_TABLE_SIZE) return;
  QueueLock lock(index);
  fc_record_t* fc = fc_at(index);
  if (fc->task_queue.get_task_pending)
    SLOG_DEBUG("[FC:%s][Process Exit] Clean the pending GET-TASK request.", fc->function_name);
  fc->task_queue.get_task_pending = 0;
  memset(fc->task_queue.get_task_request, 0, sizeof fc->task_queue.get_task_request);
  g_pending[index] = pending_get();
}

// ---- Time-out scans ----

namespace {

// Passes once over each deployed slot: it expires tasks, folds the times into the averages, counts
// the finished ones and erases what is final.
void scan_tasks() {
  int64_t now = fnh_mono_us();
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    // A deploy or delete on the bus thread rewrites the record under the table lock.
    TableLock table;
    fc_record_t* fc = fc_at(i);
    if (fc->deployed != 1) continue;
    bool kill = false;
    {
      QueueLock lock(i);
      fc->task_queue.scan_count = 0;
      void* runtime_conn = fnh_fc_get_conn(g_fnh.region, i);
      for (auto it = g_queues[i].begin(); it != g_queues[i].end();) {
        task_node& t = *it;
        fc->task_queue.scan_count++;
        if (t.state == TASK_SENT) {
          fc->avg_wait_us = fold(fc->avg_wait_us, t.sent_us - t.arrival_us);
          // Whole seconds, cut down: with a limit of 3, a task at 3.9 s gives 3 and stays, and at
          // 4 s it expires.
          int64_t waited_s = (now - t.sent_us) / 1000000;
          if (t.conn == runtime_conn && runtime_conn) {
            if (waited_s > int64_t(fc->timeout)) {
              SLOG_ERROR("[TIMEOUT][FC:%s][invocation id:%" PRIu64
                         "] Task handle timeout(%d>%d seconds).\n",
                         fc->function_name, t.invocation_id, int(waited_s), int(fc->timeout));
              t.state = TASK_TIMEOUT;
              fc->task_not_handled++;
              // A runtime that overran the limit on its current connection is stopped, after the
              // loop has released the queue lock. A task sent on an earlier connection is only
              // dropped, as that runtime can no longer answer for the slot.
              kill = true;
            }
          } else {
            SLOG_ERROR("[FC:%s] [invocation id:%" PRIu64
                       "] Task connection is not availible(!= %p).\n",
                       fc->function_name, t.invocation_id, runtime_conn);
            t.state = TASK_DROPPED;
            fc->task_not_handled++;
          }
        } else if (t.state == TASK_QUEUED &&
                   now - t.arrival_us > int64_t(FNH_TASK_WAIT_TIMEOUT_S) * 1000000) {
          SLOG_ERROR("[TIMEOUT][FC:%s] [invocation id:%" PRIu64
                     "] Task wait timeout(>%d seconds).\n",
                     fc->function_name, t.invocation_id, FNH_TASK_WAIT_TIMEOUT_S);
          t.state = TASK_DROPPED;
          fc->avg_wait_us = fold(fc->avg_wait_us, now - t.arrival_us);
          fc->task_not_handled++;
        } else if (t.state == TASK_DONE || t.state == TASK_FAILED) {
          // A task whose send failed has no finish time; it counts as answered and as an error but
          // stays out of the processing average.
          if (t.finished_us)
            fc->avg_process_us = fold(fc->avg_process_us, t.finished_us - t.sent_us);
          fc->task_answered++;
          if (t.state == TASK_FAILED) fc->task_error++;
        }
        if (t.state >= TASK_TIMEOUT)
          it = g_queues[i].erase(it);
        else
          ++it;
      }
    }
    if (kill) fnh_stop_child(i);
  }
}

// Expires waiting requests and counts answered ones. The bucket lock is held while each token
// lookup takes the table lock, so code holding the table lock must not wait for a bucket.
void scan_requests() {
  int64_t now = fnh_mono_us();
  for (unsigned b = 0; b < FNH_TABLE_SIZE; ++b) {
    BucketLock lock(b);
    fnh_ws_bucket_t* bucket = &g_fnh.region->shm->ws_buckets[b];
    bucket->scan_count = 0;
    for (auto it = g_buckets[b].begin(); it != g_buckets[b].end();) {
      ws_req& r = *it;
      bucket->scan_count++;
      int owner = -1;
      // Engine requests are not tied to a token, so they skip this check and are booked on no
      // function.
      if (!r.engine) {
        owner = find_by_token_locked(r.auth_token.c_str());
        if (owner < 0) {
          SLOG_WARN("WebSocket token=%s has expired. Delete this ws request!\n", "***");
          // A bus caller still waits for this answer: it gets the time-out answer now rather
          // than the bus's own time-out later.
          if (r.state == WS_REQ_WAITING && r.call && r.on_timeout) r.on_timeout(&r);
          it = g_buckets[b].erase(it);
          continue;
        }
      }
      fc_record_t* fc = owner >= 0 ? fc_at(owner) : nullptr;
      uint64_t limit = r.timeout_s ? r.timeout_s : FNH_REQ_DEFAULT_TIMEOUT_S;
      if (r.state == WS_REQ_WAITING && now - r.arrival_us > int64_t(limit) * 1000000) {
        if (fc)
          SLOG_ERROR("[TIMEOUT][FC:%s] WebSocket request[uuid=%s]handle timeout(>%d seconds).\n",
                     fc->function_name, r.tag.c_str(), int(limit));
        else
          SLOG_ERROR("[TIMEOUT][EA] WebSocket request[uuid=%s]handle timeout(>%d seconds).\n",
                     r.tag.c_str(), int(limit));
        // The callback answers first and the state is set after it, because error_handle_ws_req
        // writes a state of its own that must end as a time-out. This branch has already counted
        // the request as not handled.
        if (r.on_timeout) r.on_timeout(&r);
        r.state = WS_REQ_TIMEOUT;
        if (fc) {
          fc->req_avg_process_us = fold(fc->req_avg_process_us, now - r.arrival_us);
          fc->req_not_handled++;
        }
      } else if (r.state == WS_REQ_ANSWERED || r.state == WS_REQ_ANSWERED_ERROR) {
        if (fc) {
          fc->req_avg_process_us = fold(fc->req_avg_process_us, r.reply_us - r.arrival_us);
          fc->req_answered++;
          if (r.state == WS_REQ_ANSWERED_ERROR) fc->req_error++;
        }
      }
      if (r.state >= WS_REQ_TIMEOUT)
        it = g_buckets[b].erase(it);
      else
        ++it;
    }
  }
}

}  // namespace

void fnh_check_timeouts() {
  // The engine scan comes on top of the two others, which run in both modes; the idle check for
  // OnDemand functions is left out in engine mode.
  if (g_fnh.engine_mode) fnh_ea_scan();
  scan_tasks();
  scan_requests();
  if (!g_fnh.engine_mode) check_ondemand_function_timeout();
}

void* fnh_check_task_timeout(void*) {
  // Linux limits a thread name to 15 characters; this one has 14.
  pthread_setname_np(pthread_self(), "fnh_check_task");
  while (!g_fnh.exit_flag.load()) {
    fnh_check_timeouts();
    // The exit flag is read once per round, so the thread ends after at most the current pass and
    // this one-second sleep.
    sleep(1);
  }
  return nullptr;
}
