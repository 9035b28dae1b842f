/*
 * Turns a runtime's JSON text into a ws_req and builds the JSON answers that go back on its
 * connection. parse_ws_request works in a fixed order: tag, method, path and token, then the
 * request type, the slot that owns the token, the body, and last the checks of that type. Later
 * steps rely on what earlier ones stored, such as the tag that answers echo and the caller_id
 * taken from the function table. Answers pass through fnh_build_response and fnh_ws_send_response,
 * which queues them with the WebSocket server.
 */
#include "fnh_ws_codec.h"

#include <cjson/cJSON.h>
#include <ctype.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "fnh_b64.h"
#include "fnh_errors.h"
#include "fnh_json.h"
#include "fnh_state.h"
#include "fnh_table.h"
#include "slog_macros.h"
#include "wsserver.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// Indexed by the fnh_ws_type value, so the order must follow the enum; a new last type also needs
// the bound in fnh_ws_type_name moved.
const char* const kTypeNames[] = {
    "FC_WS_GET_TASK",          "FC_WS_POST_TASK_RESULT",  "FC_WS_TASK_HANDLE_SUCCESS",
    "FC_WS_TASK_HANDLE_ERROR", "FC_WS_INVOKE_ROUTER",     "FC_WS_INVOKE_THING",
    "FC_WS_INVOKE_FC",         "FC_WS_GET_INVOKE_RESULT", "FC_WS_GET_THING_BY_TAG",
    "FC_WS_GET_CREDENTIAL",
};

// Names whose values never reach the log.
const char* const kSecretKeys[] = {"Authorization", "accessKeyId", "accessKeySecret",
                                   "securityToken", "X-Provider-Credential"};

// "custom"."topic" (<= 256) of a decoded context, and "custom"."source" when asked.
int read_custom(const std::string& decoded, std::string& topic, std::string* source) {
  cJSON* root = cJSON_Parse(decoded.c_str());
  if (!root) {
    SLOG_ERROR("Get [X-Fc-Invoker-Context:%s] json root failed.\n", decoded.c_str());
    return -1;
  }
  // Frees the tree on every return below; custom points into it and must not outlive this
  // function.
  JsonPtr guard(root, cJSON_Delete);
  const cJSON* custom = fnh_json_get_object(root, "custom", 1);
  if (!custom) return -1;
  char t[257];
  if (fnh_json_get_string(custom, "topic", t, sizeof t, 256, 1) != 0) return -1;
  topic = t;
  if (source) {
    char s[65];
    if (fnh_json_get_string(custom, "source", s, sizeof s, 64, 1) != 0) return -1;
    *source = s;
  }
  return 0;
}

// Common exit for a rejected request. The error code is set first because error_handle_ws_req puts
// it into the answer, and the constant -1 lets callers write "return fail_parse(...)". A failure
// before the tag was read is answered with an empty tag.
int fail_parse(void* conn, ws_req& req) {
  SLOG_ERROR("Parse ws request failed.\n");
  req.conn = conn;
  req.error_code = ERROR_FC_PARAM_PARSE_FAIL;
  error_handle_ws_req(req, "ERROR_FC_PARAM_PARSE_FAIL");
  return -1;
}

// The destination of an invocation from its path; 0 or -1.
int parse_invoke_destination(ws_req& req, const std::string& path) {
  // The 32 counts the whole path: "/v1/functions/" takes 14 characters, so an id with nothing
  // after it needs at least 18.
  size_t at = path.find("functions/");
  if (path.size() < 32 || at == std::string::npos) {
    SLOG_ERROR(
        "[Parse Runtime request Error] path=%s. Format should like "
        "/v1/functions/FUNCTIONID(/task).\n",
        path.c_str());
    return -1;
  }
  // Skips the 10 characters of "functions/" and cuts at the next slash, which drops a suffix such
  // as "/task".
  std::string id = path.substr(at + 10);
  size_t slash = id.find('/');
  if (slash != std::string::npos) id.resize(slash);
  size_t svc = id.find("service:");
  size_t fn = id.find("function:");
  // Two forms are accepted. A long name is resolved through the table: "acs:service:S:function:F"
  // has "service:" at 4, so the service is the text from 12 up to the colon at 13, "S", and the
  // function is what follows "function:", "F". Anything else is taken as the function id itself,
  // with no lookup here.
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
    // From here on both forms carry a plain function id, so the length check below covers both.
    id = g_fnh.region->shm->fc_table[dst].function_id;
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

// Works on the text and not on a parsed tree, because parse_ws_request also logs input through it
// that cJSON could not parse. Each key is searched with its quotes, and the string value after it
// is replaced: "Authorization": "ab" becomes "Authorization": "***".
std::string fnh_redact(const std::string& in) {
  std::string out = in;
  for (const char* key : kSecretKeys) {
    std::string quoted = std::string("\"") + key + "\"";
    size_t pos = 0;
    while ((pos = out.find(quoted, pos)) != std::string::npos) {
      size_t p = pos + quoted.size();
      while (p < out.size() && (out[p] == ' ' || out[p] == '\t' || out[p] == ':')) ++p;
      if (p >= out.size() || out[p] != '"') {
        // The closing quote may open the next occurrence: look again one character on.
        pos += 1;
        continue;
      }
      // A backslash skips the character after it, so an escaped quote does not end the value. If
      // the text ends in a backslash, q lands one past the end, hence the clamp below; a value
      // without a closing quote is masked to the end of the text.
      size_t q = p + 1;
      while (q < out.size() && out[q] != '"') q += out[q] == '\\' ? 2 : 1;
      if (q > out.size()) q = out.size();
      out.replace(p + 1, q - p - 1, "***");
      // The mask fills p+1 to p+3, so p+4 is the position just after it and the search goes on
      // from there.
      pos = p + 4;
    }
  }
  return out;
}

int fnh_ws_queue_text(void* conn, const std::string& text) {
  if (!conn) return -1;
  return wss_add_msg(conn, text.data(), int(text.size()), WSS_MODE_TEXT) == 0 ? 0 : -1;
}

// Error answers are built here too and also say "status":"success"; the real outcome is in
// statusCode and the headers. The passed headers object becomes part of the tree, so the caller
// must not free it.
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

// An empty text counts as a failed build and is not queued. Success means only that the server
// accepted the message for sending, not that the runtime received it.
int fnh_ws_send_response(const ws_req& req, const std::string& text, const char* log_what,
                         const char* log_text) {
  SLOG_DEBUG("[Response to Runtime][%s] %s\n", log_what, log_text ? log_text : text.c_str());
  if (text.empty()) {
    SLOG_ERROR("Build ws response msg error!\n");
    return -1;
  }
  if (fnh_ws_queue_text(req.conn, text) != 0) {
    SLOG_ERROR("WebSocket send:[%s] failed. Delete this task.\n",
               log_text ? log_text : text.c_str());
    return -1;
  }
  return 0;
}

void fnh_send_ack(const ws_req& req) {
  // Already in encoded form, so it goes out as it is, while fnh_send_success has to encode its
  // answer first.
  std::string body = "e30=";
  fnh_ws_send_response(req, fnh_build_response(req.tag, 200, nullptr, &body), "ACK", nullptr);
}

int fnh_send_success(const ws_req& req, const std::string& answer) {
  std::string body = fnh_b64_encode(answer);
  return fnh_ws_send_response(req, fnh_build_response(req.tag, 200, nullptr, &body), "Success",
                              nullptr);
}

// Answers with the request's own error_code, so callers set that before the call. The text is sent
// base64-encoded as the body, and a null or empty text becomes "ErrorDefault". The state ends as
// WS_REQ_ANSWERED_ERROR whatever the send returned.
void error_handle_ws_req(ws_req& req, const char* text) {
  if (!text || !text[0]) text = "ErrorDefault";
  SLOG_ERROR("[Request-uuid=%s][Error:%s]. Send error response to Runtime.\n", req.tag.c_str(),
             text);
  req.state = WS_REQ_HANDLED_ERROR;
  // A code below 1 means that none was set; the parse failure code then stands in, so the answer
  // does not carry 0.
  int code = req.error_code < 1 ? ERROR_FC_PARAM_PARSE_FAIL : req.error_code;
  cJSON* headers = cJSON_CreateObject();
  cJSON_AddStringToObject(headers, "X-Fc-Function-Error", "Handled");
  std::string body = fnh_b64_encode(text);
  fnh_ws_send_response(req, fnh_build_response(req.tag, code, headers, &body), text, nullptr);
  req.state = WS_REQ_ANSWERED_ERROR;
}

void fnh_runtime_timeout_cb(ws_req* waiting) {
  // Must come before the call, which copies error_code into the answer.
  waiting->error_code = ERROR_FC_REQUEST_TIMEOUT;
  error_handle_ws_req(*waiting, "ERROR_FC_REQUEST_TIMEOUT");
}

bool fnh_check_pk_dn(const std::string& s) {
  if (s.size() < 4 || s.size() > 32) {
    SLOG_ERROR("The length of string is:%d. Should between 4~32.\n", int(s.size()));
    return false;
  }
  for (char c : s) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    if (isalnum(static_cast<unsigned char>(c)) || strchr("-_@.:", c)) continue;
    SLOG_ERROR("PK/DN=\"%s\" has illegal chars:'%c' \n", s.c_str(), c);
    return false;
  }
  return true;
}

bool fnh_check_topic(const std::string& s) {
  // Tighter than the 256 characters read_custom allows for a topic: "/a" is the shortest that
  // passes, and 65 characters fail here.
  if (s.size() < 2 || s.size() > 64) {
    SLOG_ERROR("The length of string is:%d. Should between 2~64.\n", int(s.size()));
    return false;
  }
  if (s[0] != '/') {
    SLOG_ERROR("The topic should start with /.\n");
    return false;
  }
  for (char c : s) {
    if (isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_') continue;
    SLOG_ERROR("Topic=\"%s\" has illegal chars:'%c' \n", s.c_str(), c);
    return false;
  }
  return true;
}

// Cuts the product key, device name and service name out of the topic. The request is written to
// only when every check has passed; any failure falls through to the one error log at the end.
int parse_thing_invoke_context(ws_req& req) {
  std::string topic;
  if (read_custom(req.context_decoded, topic, nullptr) == 0) {
    size_t at = topic.find("/sys/things/");
    if (at != std::string::npos) {
      // "/sys/things/" is 12 characters long. For "/sys/things/PROD/DEV1/services/set" the key
      // runs from 12 to 16, "PROD", the device from 17 to 21, "DEV1", and "services/" starts at
      // 22, which makes the service "set" from 31 on.
      size_t pk_start = at + 12;
      size_t pk_end = topic.find('/', pk_start);
      if (pk_end != std::string::npos) {
        size_t dn_end = topic.find('/', pk_end + 1);
        if (dn_end != std::string::npos) {
          std::string pk = topic.substr(pk_start, pk_end - pk_start);
          std::string dn = topic.substr(pk_end + 1, dn_end - pk_end - 1);
          size_t svc = topic.find("services/", dn_end);
          if (fnh_check_pk_dn(pk) && fnh_check_pk_dn(dn) && svc != std::string::npos) {
            req.product_key = pk;
            req.device_name = dn;
            req.service_name = topic.substr(svc + 9);
            req.topic = topic;
            return 0;
          }
        }
      }
    }
  }
  SLOG_ERROR(
      "Thing [topic:%s] format error. Should like "
      "/sys/things/a15J**7Sn/op**device1/services/set.\n",
      topic.c_str());
  return -1;
}

namespace {

// Sets "custom"."source" of an invocation's context to the calling function's id: the
// destination learns who called it from the host, never from the caller's own claim. A context
// that is not a JSON object is replaced by one that carries only the source.
void stamp_source(ws_req& req) {
  cJSON* root = cJSON_Parse(req.context_decoded.c_str());
  // cJSON_IsObject is false for NULL as well, so unparsable text and arrays or plain values take
  // the same path; cJSON_Delete accepts NULL.
  if (!cJSON_IsObject(root)) {
    cJSON_Delete(root);
    root = cJSON_CreateObject();
  }
  cJSON* custom = cJSON_GetObjectItemCaseSensitive(root, "custom");
  if (!cJSON_IsObject(custom)) {
    cJSON_DeleteItemFromObjectCaseSensitive(root, "custom");
    custom = cJSON_AddObjectToObject(root, "custom");
  }
  // cJSON appends on add without replacing, and a lookup returns the first match, so the old
  // member has to go before the new one is added.
  cJSON_DeleteItemFromObjectCaseSensitive(custom, "source");
  cJSON_AddStringToObject(custom, "source", req.caller_id.c_str());
  // Both forms are rewritten together, so the decoded text and its base64 stay in step.
  req.context_decoded = fnh_json_print_free(root);
  req.context = fnh_b64_encode(req.context_decoded);
}

}  // namespace

int parse_router_invoke_context(ws_req& req) {
  std::string topic, source;
  // The source must be readable even when caller_id will replace it: a context without a usable
  // one fails here.
  if (read_custom(req.context_decoded, topic, &source) == 0 && fnh_check_topic(topic)) {
    req.topic = topic;
    // A function publishes under its own id, whatever its context claims.
    req.publish_source = req.caller_id.empty() ? source : req.caller_id;
    return 0;
  }
  SLOG_ERROR(
      "[Publish context:%s] format error. Should like: {\"custom\": {\"source\": "
      "\"MY_FUNCTION_ID\",\"topic\": \"topic\"}}.\n",
      req.context_decoded.c_str());
  SLOG_ERROR("parse_router_invoke_context failed. \n");
  return -1;
}

// Flattens an array of objects into one list of pairs, in order and with duplicates kept. Unusable
// entries are logged and skipped without failing the request: [{"a":"1"},5,{"b":2}] leaves just
// the pair a, 1. An empty array gives no tags and still returns 0.
int parse_get_thing_by_tag_body(ws_req& req) {
  cJSON* root = cJSON_Parse(req.body.c_str());
  if (!root) {
    SLOG_ERROR("Get [body:%s] json root failed.\n", req.body.c_str());
    return -1;
  }
  JsonPtr guard(root, cJSON_Delete);
  if (!cJSON_IsArray(root)) {
    SLOG_ERROR("[Json Parse] Get body type error, should be cJSON_Array.");
    return -1;
  }
  int n = 0;
  for (const cJSON* item = root->child; item; item = item->next, ++n) {
    if (!cJSON_IsObject(item)) {
      SLOG_ERROR("get tag item  %d failed.", n);
      continue;
    }
    for (const cJSON* m = item->child; m; m = m->next) {
      if (!m->string || !cJSON_IsString(m)) {
        SLOG_ERROR("get tag item  %d failed.", n);
        continue;
      }
      // Longer keys and values are cut to 35 and 131 bytes, not refused.
      std::string key = std::string(m->string).substr(0, 35);
      std::string value = std::string(m->valuestring).substr(0, 131);
      SLOG_DEBUG("tag.key=%s tag.value=%s\n", key.c_str(), value.c_str());
      req.tags.emplace_back(key, value);
    }
  }
  return 0;
}

int parse_ws_request(void* conn, const char* data, ws_req& req) {
  req.conn = conn;
  cJSON* root = cJSON_Parse(data ? data : "");
  if (!root) {
    SLOG_ERROR("get WebSocket request json root failed: %s", fnh_redact(data ? data : "").c_str());
    return fail_parse(conn, req);
  }
  std::unique_ptr<cJSON, void (*)(cJSON*)> guard(root, cJSON_Delete);
  // Each buffer is one byte larger than the limit passed with it below, to hold the closing zero:
  // 65 for 64, 17 for 16, 129 for 128.
  char tag[65] = "", method[17] = "", path[129] = "", token[65] = "";
  if (fnh_json_get_string(root, "tag", tag, sizeof tag, 64, 1) != 0) return fail_parse(conn, req);
  // Stored before any other member is read, so that the error answers from here on carry the
  // runtime's request id.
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
  // Only the presence of the header counts; its value is not looked at.
  bool function_error = cJSON_GetObjectItemCaseSensitive(headers, "X-Fc-Function-Error") != nullptr;
  if (strcmp(method, "GET") == 0) {
    // The path tests are substring searches over the whole path, so their order decides: "task"
    // wins over whatever else the path contains.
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
  void* bound = nullptr;
  {
    // The token is matched and the connection attached in one step: a delete on the bus
    // thread clears the slot under the same lock. A token belongs to the connection that
    // presented it first, until that connection closes: another connection showing it (a
    // stolen token) would take the function's tasks and answer its invocations.
    FnhTableLock lock(g_fnh.region);
    index = find_fc_by_token(g_fnh.region, token);
    if (index >= 0) {
      bound = fnh_fc_get_conn(g_fnh.region, index);
      if (!bound) fnh_fc_set_conn(g_fnh.region, index, conn);
    }
  }
  if (index < 0) {
    // The token is a credential, even a wrong one: it is not logged.
    SLOG_ERROR("Receive WS request from unDeployed FC token:%s.", "***");
    return fail_parse(conn, req);
  }
  fc_record_t* fc = &g_fnh.region->shm->fc_table[index];
  // bound is null when this call has just attached the connection, and equals conn on its later
  // requests; both pass.
  if (bound && bound != conn) {
    SLOG_ERROR("[FC:%s] Token shown on connection %p while it belongs to %p. Close it.\n",
               fc->function_name, conn, bound);
    // Unlike the other failures, this one queues no error answer: the connection is closed and the
    // caller just gets -1.
    wss_close(conn);
    return -1;
  }
  wss_admit(conn);
  // Taken from the table, not from the request. stamp_source and parse_router_invoke_context use
  // it below, so it has to be set before them.
  req.caller_id = fc->function_id;
  SLOG_DEBUG("[FC:%s] Requeset Type=%s.\n", fc->function_name, fnh_ws_type_name(req.type));

  // A missing body is no error yet: task results get a default and invocations are refused further
  // down, while GET requests go on without one.
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(options, "body");
  if (body) {
    if (!cJSON_IsString(body) || !body->valuestring) {
      SLOG_ERROR("[Json Parse] Get %s type error, should be cJSON_String.", "body");
      return fail_parse(conn, req);
    }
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
    // strtoull would stop at the "x" of "12x" and turn "-1" into a huge number, so leftover
    // characters and a leading minus are refused; an empty id would otherwise read as 0.
    if (!id[0] || (end && *end) || id[0] == '-') {
      SLOG_ERROR("[Json Parse] Get %s type error, should be cJSON_Number.", "X-Fc-Invocation-Id");
      return fail_parse(conn, req);
    }
    req.invocation_id = v;
    // A failure reported by the function is still a valid request: the parse returns 0 and the
    // code travels in the ws_req.
    if (req.type == FC_WS_TASK_HANDLE_ERROR) {
      req.error_code = ERROR_FC_USER_FC_HANDLE_FAIL;
      SLOG_ERROR("[FC:%s][invocation id:%" PRIu64 "] Runtime handle task failed!\n",
                 fc->function_name, req.invocation_id);
    }
    // A result without a body counts as an empty JSON object; has_body stays false, so the two
    // cases can still be told apart.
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
    // Must run before the dispatch below: a tag query has its arguments in the body, and
    // parse_thing_invoke_context would refuse it unless its context also held a device topic.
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
    // The check functions only log, so the single error answer for a failed check is sent from
    // here.
    if (rc != 0) return fail_parse(conn, req);
    if (req.type == FC_WS_INVOKE_FC) stamp_source(req);
  }
  return 0;
}
