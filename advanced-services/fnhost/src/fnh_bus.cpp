/*
 * Answers the function host's bus methods and keeps its settings current. The bus thread hands
 * each message to fnh_dispatch, which sends method calls through one routing table, matches method
 * returns to waiting requests and passes signals on to invokeFC. Most handlers take one string,
 * give it to the deploy, delete or restart code and answer with a JSON text of code, message and
 * data. Settings are fetched once by fnh_read_config and later pushed through notify_config; both
 * ways use fnh_notify_config_cb, which stores them in the shared g_fnh. There the log level and
 * product are written under settings_mu, while function records are read under the table lock.
 */
#include "fnh_bus.h"

#include <cjson/cJSON.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "capreg.h"
#include "config_manager_client.h"
#include "fnh_deploy.h"
#include "fnh_errors.h"
#include "fnh_invoke.h"
#include "fnh_json.h"
#include "fnh_pending_requests.h"
#include "fnh_reply.h"
#include "fnh_services.h"
#include "fnh_state.h"
#include "fnh_table.h"
#include "slog_macros.h"

namespace {

using corvex::bus::Message;
using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// The string argument of a call; false (logged) when there is none.
bool string_arg(const Message& call, std::string& out) {
  corvex::bus::Reader reader(call);
  if (reader.next_string(out)) return true;
  SLOG_ERROR("DBus error:%s!", "missing string argument");
  return false;
}

void reply_success(const Message& call) {
  fnh_bus_reply(call, fnh_reply_json(corvex::kOk, "success", "{}"));
}
void reply_generic_error(const Message& call) {
  fnh_bus_reply(call, fnh_reply_json(FNH_GENERIC_ERROR, "error", "{}"));
}

void on_init_executor(const Message& call) { reply_success(call); }

void on_deploy_job(const Message& call) {
  std::string arg;
  string_arg(call, arg);
  // An empty string is handled like a missing argument that left `arg` empty: a parse failure with
  // an empty list as data.
  if (arg.empty()) {
    SLOG_ERROR("jobinfo is Empty!");
    char msg[FNH_DETAIL_MSG_SIZE];
    fnh_reply_message(ERROR_FC_PARAM_PARSE_FAIL, msg, sizeof msg);
    fnh_bus_reply(call, fnh_reply_json(ERROR_FC_PARAM_PARSE_FAIL, msg, "[]"));
    return;
  }
  cJSON* outcome = nullptr;
  int rc = fnh_deploy_jobs(arg.c_str(), &outcome);
  // Without an outcome there is nothing to report per job, so the reply has only the code and
  // "[]". With one, the list is sent even when rc is not 0, so that the caller gets the details of
  // a failed request too.
  if (!outcome) {
    char msg[FNH_DETAIL_MSG_SIZE];
    fnh_reply_message(rc, msg, sizeof msg);
    fnh_bus_reply(call, fnh_reply_json(rc, msg, "[]"));
    return;
  }
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "code", rc);
  cJSON_AddStringToObject(root, "message", rc == 0 ? "success" : fnh_error_name(rc));
  // This hands `outcome` over to `root`; it must not be deleted separately afterwards.
  cJSON_AddItemToObject(root, "data", outcome);
  fnh_bus_reply(call, fnh_json_print_free(root));
}

void on_delete_job(const Message& call) {
  std::string arg;
  cJSON* root = string_arg(call, arg) ? cJSON_Parse(arg.c_str()) : nullptr;
  // Frees the parsed tree on every way out. A missing argument or bad JSON leaves root NULL, which
  // cJSON_IsArray reports as no array, so these cases end in the generic error below.
  JsonPtr guard(root, cJSON_Delete);
  // Only the job list (an array of {"resourceId"}) names anything to delete: any other text
  // would be answered success while nothing was deleted.
  if (!cJSON_IsArray(root)) {
    SLOG_ERROR("jobinfo is NULL.\n");
    reply_generic_error(call);
    return;
  }
  // Gets the original text; the tree parsed above served only to check its shape. Nothing from
  // this call enters the reply, so success means that the list was accepted, not that each id in
  // it was found.
  fnh_delete_functions(arg.c_str());
  reply_success(call);
}

void on_reset(const Message& call) {
  SLOG_ALWAYS("Receive reset FC request.\n");
  fnh_reset();
  reply_success(call);
}

// The status of function `id` as the host sees it now; NULL when it is not deployed. Start-up
// reloads saved functions on another thread: the record is read under the table lock.
cJSON* job_status(const std::string& id) {
  FnhTableLock lock(g_fnh.region);
  int index = id.empty() ? -1 : find_fc_by_function_id(g_fnh.region, id.c_str());
  if (index < 0) return nullptr;
  // Points into shared memory and may be used only while `lock` is held. cJSON copies the strings
  // added below, so the returned tree can be printed after the lock is released.
  const fc_record_t* fc = &g_fnh.region->shm->fc_table[index];
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "code", corvex::kOk);
  cJSON_AddStringToObject(root, "message", "success");
  cJSON* d = cJSON_AddObjectToObject(root, "data");
  cJSON_AddStringToObject(d, "functionId", fc->function_id);
  cJSON_AddStringToObject(d, "functionName", fc->function_name);
  cJSON_AddStringToObject(d, "runtime", fc->runtime);
  cJSON_AddStringToObject(d, "runMode", fc->run_mode);
  cJSON_AddStringToObject(d, "status", fc->process_running == 1 ? "running" : "stopped");
  cJSON_AddNumberToObject(d, "pid", fc->pid);
  // JSON numbers are doubles in cJSON, hence the casts; counters stay exact up to 2^53.
  cJSON_AddNumberToObject(d, "memoryKB", double(fc->mem_usage_kb));
  cJSON_AddNumberToObject(d, "restarts", fc->end_count);
  cJSON_AddNumberToObject(d, "oomKills", fc->oom_kills);
  // The invocation count is kept in the job table, not in the function record. A record whose
  // job_index lies outside 0 to FNH_TABLE_SIZE - 1 reports 0 instead of reading past the table.
  uint64_t total = 0;
  if (fc->job_index >= 0 && fc->job_index < FNH_TABLE_SIZE)
    total = g_fnh.region->shm->job_table[fc->job_index].invoke_total;
  cJSON_AddNumberToObject(d, "invocations", double(total));
  cJSON_AddNumberToObject(d, "answered", double(fc->task_answered));
  cJSON_AddNumberToObject(d, "errors", double(fc->task_error));
  cJSON_AddNumberToObject(d, "notHandled", double(fc->task_not_handled));
  return root;
}

void on_get_job_status(const Message& call) {
  std::string id;
  string_arg(call, id);
  // An empty id comes back as NULL just like an unknown one, so both are answered with the same
  // "not exist" code.
  cJSON* root = job_status(id);
  if (!root) {
    fnh_reply_code(call, ERROR_FC_REQUEST_NOT_EXIST);
    return;
  }
  fnh_bus_reply(call, fnh_json_print_free(root));
}

// Hands a deploy or restart request's list of functions to `work` and answers with its code;
// an empty list is a parse failure.
void answer_functions_request(const Message& call, int (*work)(const char*)) {
  std::string arg;
  string_arg(call, arg);
  if (arg.empty()) {
    SLOG_ERROR("functions is Empty!");
    fnh_reply_code(call, ERROR_FC_PARAM_PARSE_FAIL);
    return;
  }
  int rc = work(arg.c_str());
  if (rc == 0)
    reply_success(call);
  else
    fnh_reply_code(call, rc);
}

void on_deploy_function(const Message& call) {
  answer_functions_request(call, fnh_deploy_functions);
}

// Takes one bare id, where on_delete_job takes a JSON list. An id of 64 characters passes the
// length test, one of 65 is refused.
void on_delete_function(const Message& call) {
  std::string id;
  // An empty id or one no deployment could carry names no function: the caller is told, rather
  // than answered success for a deletion that cannot have happened.
  if (!string_arg(call, id) || id.size() > 64 || !fnh_valid_function_id(id.c_str())) {
    SLOG_ERROR("function_id is NULL.\n");
    reply_generic_error(call);
    return;
  }
  SLOG_ALWAYS("Delete Funtion by ID: %s \n", id.c_str());
  cleanFunctionById(id.c_str(), 0);
  reply_success(call);
}

void on_restart_functions(const Message& call) {
  answer_functions_request(call, fnh_restart_functions);
}

// Completes a request that the host itself sent: the reply serial repeats the serial of the call
// being answered, which is how ws_req_complete finds the waiting entry. A return without a string
// is logged and completes nothing here.
void on_method_return(const Message& m) {
  std::string text;
  corvex::bus::Reader reader(m);
  if (!reader.next_string(text)) {
    SLOG_ERROR("DBus error:%s!", "reply without a string");
    return;
  }
  if (!ws_req_complete(m.reply_serial(), nullptr, &text)) SLOG_WARN("dbus reply not match ws_req.");
}

}  // namespace

namespace {

using corvex::bus::Arg;
using corvex::bus::Connection;
using corvex::bus::MethodInfo;

// A handler of the host that needs only the call: every reply goes out on the shared
// connection, whichever thread answers.
corvex::bus::Handler on(void (*handle)(const Message& call)) {
  // Captures just a plain function pointer, so the handler refers to nothing that could go away
  // while the static router is in use.
  return [handle](Connection&, const Message& call) { handle(call); };
}

void on_notify_config(Connection& conn, const Message& call) {
  // The config client takes raw libdbus handles. It is given the same callback that
  // fnh_read_config calls directly, so a pushed value and a fetched one are treated alike.
  handle_notify_config(conn.get(), call.get(), fnh_notify_config_cb, nullptr);
  g_fnh.loop.wake();
}

// Every method the host answers, in the order of the introspection document. "invokeFC" is
// declared but does nothing: it answers the generic error, so that its caller is not left
// waiting for a time-out. "notify_config" is answered on any interface.
corvex::bus::Router build_router() {
  // D-Bus type codes: "s" is a string, "i" a 32-bit integer.
  const std::vector<Arg> ret = {{"ret", "s"}};
  corvex::bus::Router r;
  r.add(MethodInfo{FNH_SERVICE_NAME, "initExecutor", {}, ret}, on(on_init_executor));
  r.add(MethodInfo{FNH_SERVICE_NAME, "deployJob", {{"jobinfo", "s"}}, ret}, on(on_deploy_job));
  r.add(MethodInfo{FNH_SERVICE_NAME, "deleteJob", {{"jobinfo", "s"}}, ret}, on(on_delete_job));
  r.add(MethodInfo{FNH_SERVICE_NAME, "reset", {}, ret}, on(on_reset));
  r.add(MethodInfo{FNH_SERVICE_NAME, "resetJobs", {}, ret}, on(on_reset));
  r.add(MethodInfo{FNH_SERVICE_NAME, "getJobStatus", {{"functionid", "s"}}, ret},
        on(on_get_job_status));
  r.add(MethodInfo{FNH_SERVICE_NAME, "invokeFC", {{"jobinfo", "s"}}, ret}, on(reply_generic_error));
  r.add(
      MethodInfo{
          FNH_SERVICE_NAME, "notify_config", {{"key", "s"}, {"value", "s"}}, {{"code", "i"}}},
      on_notify_config);
  r.add("", "notify_config", on_notify_config);
  // From here on methods are registered by interface and name alone, without a MethodInfo and so
  // without a description of their arguments.
  r.add(FNH_SERVICE_NAME, "deployFunction", on(on_deploy_function));
  r.add(FNH_SERVICE_NAME, "deleteFunction", on(on_delete_function));
  r.add(FNH_SERVICE_NAME, "invokeFunction", on(fnh_invoke_function));
  r.add(FNH_SERVICE_NAME, "restartFunctions", on(on_restart_functions));
  r.add(CAPREG_INTERFACE, CAPREG_MEMBER, [](Connection& conn, const Message& call) {
    methodCall_getAbilitiesMethod(conn.get(), call.get());
  });
  r.add(DBUS_INTERFACE_INTROSPECTABLE, "Introspect", [](Connection& conn, const Message& call) {
    if (!conn.reply(call, fnh_introspection())) SLOG_ERROR("build reply failed.\n");
  });
  r.on_exception = [](const Message& call, const std::string& what) {
    SLOG_ERROR("handler of %s failed: %s\n", call.member().c_str(), what.c_str());
  };
  return r;
}

const corvex::bus::Router& router() {
  // Built on first use; C++ makes that initialisation safe when several threads arrive together.
  // The table is const afterwards, so it can be read without a lock.
  static const corvex::bus::Router r = build_router();
  return r;
}

}  // namespace

std::string fnh_introspection() {
  // The table never changes once built, so one copy of the text stays right. The Introspect
  // handler calls this function only when a message arrives, not while build_router runs; a call
  // from there would enter router() again during its own initialisation.
  static const std::string doc = router().introspect();
  return doc;
}

void fnh_dispatch(const Message& m) {
  std::string what;
  // Keeps an exception from one message from unwinding into the bus loop. It also covers
  // on_method_return and invokeFC, which do not pass through the router and its on_exception hook.
  bool ok = corvex::bus::run_guarded(
      [&] {
        switch (m.type()) {
          case DBUS_MESSAGE_TYPE_METHOD_CALL:
            // An unknown method is refused at once rather than left to its caller's time-out.
            if (!router().dispatch(g_fnh.bus, m) && !m.no_reply())
              g_fnh.bus.reply_error(m, DBUS_ERROR_UNKNOWN_METHOD, "no method " + m.member());
            return;
          case DBUS_MESSAGE_TYPE_METHOD_RETURN:
            on_method_return(m);
            return;
          case DBUS_MESSAGE_TYPE_SIGNAL:
            invokeFC(m);
            return;
          default:
            return;
        }
      },
      &what);
  if (!ok) SLOG_ERROR("handler of %s failed: %s\n", m.member().c_str(), what.c_str());
}

// Applies one setting, fetched or pushed. Returns 0 when the key is handled, -1 for an unknown key
// or an empty key or value, and for "device_config" the result of the table update. A group
// setting without a usable roleArn also returns 0 and leaves the stored one alone.
int fnh_notify_config_cb(const char* key, const char* value, void*) {
  // An empty value changes nothing: an empty log level would reach every function started
  // later.
  if (!key || !value || !key[0] || !value[0]) return -1;
  if (strcmp(key, "gw_group_setting") == 0) {
    SLOG_INFO("Get gw_group_setting value=%s\n", value);
    cJSON* root = cJSON_Parse(value);
    JsonPtr guard(root, cJSON_Delete);
    const cJSON* role = root ? cJSON_GetObjectItemCaseSensitive(root, "groupRole") : nullptr;
    const cJSON* arn = role ? cJSON_GetObjectItemCaseSensitive(role, "roleArn") : nullptr;
    if (cJSON_IsString(arn) && strlen(arn->valuestring) <= 256) {
      char* dst = g_fnh.region->shm->role_arn;
      // memcpy below brings no terminator, so the field is zeroed first. Otherwise "xy" written
      // over "abcd" would read "xycd".
      memset(dst, 0, sizeof g_fnh.region->shm->role_arn);
      memcpy(dst, arn->valuestring, strlen(arn->valuestring));
    }
    return 0;
  }
  if (strcmp(key, "gw_logger_level") == 0) {
    corvex::MutexLock<corvex::Mutex> lock(g_fnh.settings_mu);
    // Keeps at most 31 characters; a value of 40 loses its last 9.
    g_fnh.log_level = std::string(value).substr(0, 31);
    return 0;
  }
  if (strcmp(key, "device_config") == 0) {
    int rc = fnh_update_device_table(value);
    if (rc == 0)
      SLOG_INFO("Update device table Success.\n");
    else
      SLOG_ERROR("Update device table Failed:%s\n", value);
    return rc;
  }
  return -1;
}

// Fetches each setting once, then subscribes to later changes. A failed fetch or subscription does
// not stop the others, and a setting that could not be fetched keeps the value it had.
void fnh_read_config() {
  DBusConnection* conn = g_fnh.bus.get();
  char* value = nullptr;
  if (get_config(conn, "gw_group_setting", &value, 1000) == 0 && value) {
    fnh_notify_config_cb("gw_group_setting", value, nullptr);
  } else {
    SLOG_WARN("Get config %s failed!\n", "gw_group_setting");
  }
  free(value);
  // Reset after each free: if the next fetch fails without setting `value`, the free that follows
  // it gets NULL instead of the old pointer.
  value = nullptr;
  if (get_config(conn, "gw_logger_level", &value, 1000) == 0 && value) {
    fnh_notify_config_cb("gw_logger_level", value, nullptr);
  } else {
    SLOG_WARN("GET config %s failed! Use INFO as default.\n", "gw_logger_level");
  }
  free(value);
  value = nullptr;
  // Stored here directly, because fnh_notify_config_cb does not know this key and would return -1.
  // It is not in the subscription list below either, so a later change is not picked up through
  // it.
  if (get_config(conn, "gw_system_product", &value, 1000) == 0 && value) {
    corvex::MutexLock<corvex::Mutex> lock(g_fnh.settings_mu);
    g_fnh.product = std::string(value).substr(0, 31);
  }
  free(value);
  value = nullptr;
  if (get_config(conn, "device_config", &value, 1000) == 0 && value)
    fnh_notify_config_cb("device_config", value, nullptr);
  free(value);
  for (const char* key : {"gw_group_setting", "gw_logger_level", "device_config"}) {
    if (subscribe_config(conn, FNH_SERVICE_NAME, key, 1, 1000) != 0)
      SLOG_WARN("Fnhost: subscribe %s failed! Continue to work.\n", key);
  }
}

// Announces the host to the job manager as the executor for "FunctionComputeConfig". Returns 0
// only when the reply is JSON with a numeric code of 0; a failed call, a reply without a string
// and unreadable JSON all give -1.
int fnh_register_executor() {
  // executorAddr is where the job manager is to send its calls, so name, path and interface must
  // agree with those the host serves.
  static const char kRequest[] =
      "{ \"linkType\": 0, \"executorName\": \"FunctionComputeConfig\", \"storeType\": "
      "[\"origin\", \"file\"], \"executorAddr\": { \"name\": \"iot.gateway.fnhost\", \"path\": "
      "\"/iot/gateway/fnhost\", \"interface\": \"iot.gateway.fnhost\" } }";
  Message call = Message::method_call("iot.job.manager", "/iot/job/manager", "iot.job.manager",
                                      "registerExecutor");
  if (!call || !call.append(kRequest)) return -1;
  corvex::bus::Error err;
  Message reply = g_fnh.bus.call(call, 1000, err);
  std::string text;
  corvex::bus::Reader reader(reply);
  if (!reply || !reader.next_string(text)) {
    SLOG_WARN("registerExecutor response is NULL.\n");
    return -1;
  }
  cJSON* root = cJSON_Parse(text.c_str());
  JsonPtr guard(root, cJSON_Delete);
  const cJSON* code = root ? cJSON_GetObjectItemCaseSensitive(root, "code") : nullptr;
  const cJSON* message = root ? cJSON_GetObjectItemCaseSensitive(root, "message") : nullptr;
  // Compares valuedouble because valueint is truncated: a code of 0.5 would look like 0 there.
  if (cJSON_IsNumber(code) && code->valuedouble == 0) {
    SLOG_INFO("registerExecutor Success.\n");
    return 0;
  }
  SLOG_WARN("registerExecutor Request = %s \n", kRequest);
  SLOG_WARN("registerExecutor failed: code = %lld, message = %s.\n",
            cJSON_IsNumber(code) ? (long long)code->valuedouble : -1LL,
            cJSON_IsString(message) ? message->valuestring : "");
  return -1;
}

void* fnh_dbus_loop(void*) {
  // Linux allows thread names of at most 15 characters and refuses longer ones; this one has 13.
  pthread_setname_np(pthread_self(), "fnh_dbus_loop");
  // Occupies the thread until the loop ends. Messages are handled one after another on it, so a
  // handler that blocks holds up those behind it. The second callback reports this thread to
  // fnh_feed_dog under its own name.
  int rc = g_fnh.loop.run(
      g_fnh.bus, [](const Message& m) { fnh_dispatch(m); },
      []() {
        fnh_feed_dog("fnh_dbus_loop");
        return 10000;
      },
      0);
  // A loop that ends while exit_flag is set belongs to a normal shutdown. Otherwise the connection
  // is lost and no request could arrive any more, so the whole host is ended rather than left
  // running unreachable.
  if (rc != 0 && !g_fnh.exit_flag.load()) {
    SLOG_WARN("Dbus connection break. Quit!\n");
    fnh_terminate(SIGTERM);
  }
  return nullptr;
}
