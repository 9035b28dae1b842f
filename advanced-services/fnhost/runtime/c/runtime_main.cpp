// The native function runtime: loads "<module>.so" from the function's code folder (the working
// directory), connects to the host's task protocol with AUTH_TOKEN and runs one task at a time
// through the exported handler.
#include <cjson/cJSON.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <string>

#include "fc_function.h"
#include "runtime_common.h"
#include "ws_client.h"

namespace {

// State that main's task loop and the context calls share; a handler reaches it through
// ctx->runtime. Nothing here is locked, so context calls have to come from one thread at a time:
// two waiting at once would take each other's answers off the same connection.
struct Runtime {
  // One connection carries the requests for tasks, the posted results and the handler's own calls.
  WsClient ws;
  std::string token;
  std::string function_id;
  std::string function_name;
  // Last number handed out; new_tag raises it before use, so the first tag ends in 1.
  unsigned long long next_tag = 0;
};

// The tag is name, process id and counter: the third tag of function "f0" in process 812 is
// "f0-812-3". request() finds its answer by this text alone, so a tag must not repeat on a
// connection.
std::string new_tag(Runtime* rt) {
  return rt->function_name + "-" + std::to_string(getpid()) + "-" + std::to_string(++rt->next_tag);
}

// Takes ownership of `item` and deletes it, also when printing fails. A null item or a failed
// print gives an empty text.
std::string print_free(cJSON* item) {
  std::string out;
  char* s = item ? cJSON_PrintUnformatted(item) : nullptr;
  if (s) {
    out = s;
    free(s);
  }
  cJSON_Delete(item);
  return out;
}

// Sends a request and waits for the response with the same tag; other messages (the
// acknowledgement of a posted result) are skipped. 1 answer in `value`, -1 connection lost.
int request(Runtime* rt, const char* method, const std::string& path, cJSON* extra_headers,
            const std::string* body, cJSON** value) {
  std::string tag = new_tag(rt);
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "tag", tag.c_str());
  cJSON* options = cJSON_AddObjectToObject(root, "options");
  cJSON_AddStringToObject(options, "method", method);
  cJSON_AddStringToObject(options, "path", path.c_str());
  // `extra_headers` becomes part of the request tree and is deleted with it by print_free, so a
  // caller must neither delete nor reuse it after this call.
  cJSON* headers = extra_headers ? extra_headers : cJSON_CreateObject();
  cJSON_AddStringToObject(headers, "Authorization", rt->token.c_str());
  cJSON_AddItemToObject(options, "headers", headers);
  // Base64 lets the body hold any bytes, zeros included, inside a JSON string. A null body leaves
  // the member out, while an empty one is still sent as "".
  if (body) cJSON_AddStringToObject(options, "body", fnh_rt_b64_encode(*body).c_str());
  if (!rt->ws.send_text(print_free(root))) return -1;
  for (;;) {
    std::string msg;
    // There is no time limit, so an idle runtime rests here until a message comes or the
    // connection ends.
    if (rt->ws.recv(msg, -1) != 1) return -1;
    cJSON* answer = cJSON_Parse(msg.c_str());
    const cJSON* t = answer ? cJSON_GetObjectItemCaseSensitive(answer, "tag") : nullptr;
    // A message that is not JSON leaves `t` null and is dropped like one with a foreign tag.
    if (cJSON_IsString(t) && tag == t->valuestring) {
      *value = cJSON_DetachItemFromObjectCaseSensitive(answer, "value");
      // The value was detached first, so it outlives this delete and now belongs to the caller.
      cJSON_Delete(answer);
      // An answer without a value counts as a lost connection, which makes main end the process.
      return *value ? 1 : -1;
    }
    cJSON_Delete(answer);
  }
}

// Turns a response value into the context call's result.
int answer_of(cJSON* value, char** out, size_t* out_len) {
  // Takes ownership of `value`. Status 200 becomes 0, another number such as 101503 is returned
  // unchanged, and a status that is missing or not a number becomes -1, the same result as an
  // unreachable host.
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(value, "statusCode");
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(value, "body");
  std::string decoded;
  // A missing body leaves `decoded` empty, so the caller receives an allocated empty text and not
  // a null pointer.
  if (cJSON_IsString(body)) fnh_rt_b64_decode(body->valuestring, decoded);
  int code = cJSON_IsNumber(status) ? status->valueint : -1;
  // The block is one byte longer than the answer so that it can be used as a C string; *out_len
  // leaves out that zero. *out_len is written only when the allocation succeeded.
  if (out) {
    *out = static_cast<char*>(malloc(decoded.size() + 1));
    if (*out) {
      memcpy(*out, decoded.data(), decoded.size());
      (*out)[decoded.size()] = '\0';
    }
    if (out_len) *out_len = decoded.size();
  }
  cJSON_Delete(value);
  return code == 200 ? 0 : code;
}

// Takes ownership of `custom` and wraps it as {"custom":{...}}, the form in which the calls below
// describe themselves in the X-Fc-Invoker-Context header.
std::string context_b64(cJSON* custom) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddItemToObject(root, "custom", custom);
  return fnh_rt_b64_encode(print_free(root));
}

// Posts the payload to the path that names the target function and blocks for its answer.
// `function_id` goes into the path as given and must not be null. The custom "source" carries this
// function's own id.
int ctx_invoke(fc_context_t* ctx, const char* function_id, const char* payload, size_t len,
               char** out, size_t* out_len) {
  Runtime* rt = static_cast<Runtime*>(ctx->runtime);
  cJSON* custom = cJSON_CreateObject();
  cJSON_AddStringToObject(custom, "source", rt->function_id.c_str());
  cJSON* headers = cJSON_CreateObject();
  cJSON_AddStringToObject(headers, "X-Fc-Invoker-Context", context_b64(custom).c_str());
  // A null payload also forces the length to 0, so the string constructor never reads through a
  // null pointer.
  std::string body(payload ? payload : "", payload ? len : 0);
  cJSON* value = nullptr;
  if (request(rt, "POST", std::string("/2016-08-15/functions/") + function_id + "/invocations",
              headers, &body, &value) != 1)
    return -1;
  return answer_of(value, out, out_len);
}

// Publishing is an invocation of the fixed function system:function:Router: the topic travels in
// the context header and the payload is the body. Without an `out` pointer just the result code
// reaches the handler.
int ctx_publish(fc_context_t* ctx, const char* topic, const char* payload, size_t len) {
  Runtime* rt = static_cast<Runtime*>(ctx->runtime);
  cJSON* custom = cJSON_CreateObject();
  cJSON_AddStringToObject(custom, "topic", topic);
  cJSON_AddStringToObject(custom, "source", rt->function_id.c_str());
  cJSON* headers = cJSON_CreateObject();
  cJSON_AddStringToObject(headers, "X-Fc-Invoker-Context", context_b64(custom).c_str());
  std::string body(payload ? payload : "", payload ? len : 0);
  cJSON* value = nullptr;
  if (request(rt, "POST", "/2016-08-15/functions/system:function:Router/invocations", headers,
              &body, &value) != 1)
    return -1;
  return answer_of(value, nullptr, nullptr);
}

// A device call is an invocation of system:function:Thing, with the target in the topic: product
// "pk", device "d1" and service "get" give "/sys/things/pk/d1/services/get".
int ctx_call_device(fc_context_t* ctx, const char* product_key, const char* device_name,
                    const char* service, const char* params_json, char** out, size_t* out_len) {
  Runtime* rt = static_cast<Runtime*>(ctx->runtime);
  cJSON* custom = cJSON_CreateObject();
  std::string topic =
      std::string("/sys/things/") + product_key + "/" + device_name + "/services/" + service;
  cJSON_AddStringToObject(custom, "topic", topic.c_str());
  cJSON* headers = cJSON_CreateObject();
  cJSON_AddStringToObject(headers, "X-Fc-Invoker-Context", context_b64(custom).c_str());
  std::string body = params_json ? params_json : "{}";
  cJSON* value = nullptr;
  if (request(rt, "POST", "/2016-08-15/functions/system:function:Thing/invocations", headers, &body,
              &value) != 1)
    return -1;
  return answer_of(value, out, out_len);
}

// Uses the same path as ctx_call_device; the context carries a "method" here where that call
// carries a "topic".
int ctx_get_things_with_tags(fc_context_t* ctx, const char* tags_json, char** out,
                             size_t* out_len) {
  Runtime* rt = static_cast<Runtime*>(ctx->runtime);
  cJSON* custom = cJSON_CreateObject();
  cJSON_AddStringToObject(custom, "method", "getthingswithtags");
  cJSON* headers = cJSON_CreateObject();
  cJSON_AddStringToObject(headers, "X-Fc-Invoker-Context", context_b64(custom).c_str());
  std::string body = tags_json ? tags_json : "[]";
  cJSON* value = nullptr;
  if (request(rt, "POST", "/2016-08-15/functions/system:function:Thing/invocations", headers, &body,
              &value) != 1)
    return -1;
  return answer_of(value, out, out_len);
}

// Unlike the other calls this is a GET without a body, and the credentials come back in a response
// header instead of the body.
int ctx_get_credentials(fc_context_t* ctx, char** out, size_t* out_len) {
  Runtime* rt = static_cast<Runtime*>(ctx->runtime);
  cJSON* value = nullptr;
  const char* uri = getenv("DEFFAULT_CREDENTIALS_RELATIVE_URI");
  if (request(rt, "GET", uri ? uri : "/v1/credentialprovider/", nullptr, nullptr, &value) != 1)
    return -1;
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(value, "statusCode");
  const cJSON* headers = cJSON_GetObjectItemCaseSensitive(value, "headers");
  const cJSON* cred =
      headers ? cJSON_GetObjectItemCaseSensitive(headers, "X-Provider-Credential") : nullptr;
  if (cJSON_IsNumber(status) && status->valueint == 200 && cJSON_IsString(cred)) {
    // `cred` points into `value`, which is deleted below, so the caller gets its own copy.
    if (out) *out = strdup(cred->valuestring);
    if (out_len) *out_len = strlen(cred->valuestring);
    cJSON_Delete(value);
    return 0;
  }
  return answer_of(value, out, out_len);
}

}  // namespace

int main(int argc, char** argv) {
  std::string handler = "main.handler", name;
  for (int i = 1; i < argc; ++i) {
    // The number is the length of the option's text, so the value starts right behind the "=". A
    // repeated option replaces the earlier value, and unknown arguments are ignored.
    if (strncmp(argv[i], "--handler=", 10) == 0) handler = argv[i] + 10;
    if (strncmp(argv[i], "--name=", 7) == 0) name = argv[i] + 7;
  }
  Runtime rt;
  const char* token = getenv("AUTH_TOKEN");
  const char* fid = getenv("FUNCTION_ID");
  rt.token = token ? token : "";
  rt.function_id = fid ? fid : "";
  rt.function_name = name;
  // The last dot separates module and symbol: "lib.main.run" loads ./lib.main.so and looks up
  // "run". A handler without a dot is taken as the module, with the symbol "handler".
  size_t dot = handler.rfind('.');
  std::string module = dot == std::string::npos ? handler : handler.substr(0, dot);
  std::string symbol = dot == std::string::npos ? "handler" : handler.substr(dot + 1);
  std::string lib = "./" + module + ".so";
  // The "./" keeps dlopen from searching the system's library folders. RTLD_NOW makes an
  // unresolved symbol fail here instead of in the middle of a task.
  void* so = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!so) {
    fprintf(stderr, "cannot load %s: %s\n", lib.c_str(), dlerror());
    return 1;
  }
  fc_handler_fn fn = reinterpret_cast<fc_handler_fn>(dlsym(so, symbol.c_str()));
  if (!fn) {
    fprintf(stderr, "%s has no function %s\n", lib.c_str(), symbol.c_str());
    return 1;
  }
  int port = fnh_rt_host_port();
  // The host may still be opening its port (a runtime started by its reload): retry for a few
  // seconds before giving up.
  for (int attempt = 0; !rt.ws.connect("127.0.0.1", port, "maruvo-iot-corvex-protocol");
       ++attempt) {
    // Attempts 0 to 49 make 50 tries with 49 pauses of 100 ms, about 4.9 seconds plus the time
    // spent in connect.
    if (attempt >= 49) {
      fprintf(stderr, "cannot connect to the function host on port %d\n", port);
      return 1;
    }
    usleep(100000);
  }
  for (;;) {
    cJSON* value = nullptr;
    if (request(&rt, "GET", "/2016-08-15/runtime/task", nullptr, nullptr, &value) != 1) return 1;
    const cJSON* headers = cJSON_GetObjectItemCaseSensitive(value, "headers");
    const cJSON* id =
        headers ? cJSON_GetObjectItemCaseSensitive(headers, "X-Fc-Invocation-Id") : nullptr;
    const cJSON* ictx =
        headers ? cJSON_GetObjectItemCaseSensitive(headers, "X-Fc-Invoker-Context") : nullptr;
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(value, "body");
    // Without an invocation id no result could be posted, so the answer is dropped and the next
    // task is requested.
    if (!cJSON_IsString(id)) {
      cJSON_Delete(value);
      continue;
    }
    // The texts are copied out because `value` is deleted before the handler runs.
    std::string invocation = id->valuestring;
    std::string event, invoker;
    if (cJSON_IsString(body)) fnh_rt_b64_decode(body->valuestring, event);
    if (cJSON_IsString(ictx)) fnh_rt_b64_decode(ictx->valuestring, invoker);
    cJSON_Delete(value);

    // The context is built anew for each task, and its pointers refer to strings of this pass, so
    // a handler must not keep them after it returns.
    fc_context_t ctx = {};
    ctx.function_id = rt.function_id.c_str();
    ctx.function_name = rt.function_name.c_str();
    ctx.invocation_id = invocation.c_str();
    ctx.invoker_context = invoker.c_str();
    ctx.invoke = ctx_invoke;
    ctx.publish = ctx_publish;
    ctx.call_device = ctx_call_device;
    ctx.get_things_with_tags = ctx_get_things_with_tags;
    ctx.get_credentials = ctx_get_credentials;
    ctx.runtime = &rt;
    char* result = nullptr;
    size_t result_len = 0;
    int rc = fn(event.c_str(), event.size(), &ctx, &result, &result_len);
    // The length comes from the handler. Since result_len starts at 0, a result without a length
    // is sent as an empty answer.
    std::string answer = result ? std::string(result, result_len) : std::string();
    free(result);

    // The result is sent without request() because nothing waits for its acknowledgement; that
    // message has its own tag and is skipped by the next request().
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "tag", new_tag(&rt).c_str());
    cJSON* options = cJSON_AddObjectToObject(root, "options");
    cJSON_AddStringToObject(options, "method", "POST");
    cJSON_AddStringToObject(options, "path", "/2016-08-15/runtime/task/result");
    cJSON* h = cJSON_AddObjectToObject(options, "headers");
    cJSON_AddStringToObject(h, "Authorization", rt.token.c_str());
    cJSON_AddStringToObject(h, "X-Fc-Invocation-Id", invocation.c_str());
    // The handler's return code itself is not sent: this header marks the failure and the body
    // carries the error text.
    if (rc != 0) cJSON_AddStringToObject(h, "X-Fc-Function-Error", "Unhandled");
    cJSON_AddStringToObject(options, "body", fnh_rt_b64_encode(answer).c_str());
    if (!rt.ws.send_text(print_free(root))) return 1;
  }
}
