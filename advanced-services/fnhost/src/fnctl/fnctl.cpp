/*
 * Runs one fnctl command: it maps the function host's status region, picks the command from a
 * table and turns the handler's result into exit status 0 or 255. The show command asks the bus
 * whether the host is running and then reads the region directly. The commands that change or call
 * functions go through call_host, which sends one request over the bus and reads a JSON reply;
 * those that need a file have it checked by load_request first. Help and clean are handled before
 * the mapping, so they also work when there is no region.
 */
#include "fnctl.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvex/bus.h"
#include "corvex/settings.h"
#include "fnh_region.h"
#include "fnh_table.h"
#include "slog_macros.h"

namespace {

using corvex::bus::Connection;
using corvex::bus::Error;
using corvex::bus::Message;

// Failure result of the command handlers and of call_host; exit_status turns it into 255.
const int kFail = -1;

// What every command handler works with.
struct fnctl_ctx {
  const fnh_shm_t* shm;  // the mapped status region
  FILE* out;
  FILE* err;
};

// ---- the status display ----

// Every label of a function's details, in display order; the values line up after the longest.
const char* const kLabels[] = {"Type",
                               "Executor",
                               "RunMode",
                               "ServiceName",
                               "FunctionName",
                               "FunctionID",
                               "DriverName",
                               "Deploy",
                               "Process",
                               "Process PID",
                               "Process MemoryUsage",
                               "Process EXIT Abnormal: signal number =",
                               "Process EXIT Normal: exit status =",
                               "ProcessLastEndTime",
                               "ProcessStartTime",
                               "ProcessLastInvokeTime",
                               "MemoryLimitSize",
                               "TimeOut",
                               "CodePath",
                               "ConfigFile",
                               "CheckSum",
                               "AccountID",
                               "RegionID",
                               "TriggerType",
                               "Cron",
                               "Environments",
                               "Handler",
                               "Token",
                               "FunctionDeployTime",
                               "FunctionTotalInvokedTimes",
                               "TaskUnhandledCounter",
                               "TaskHandledCounter",
                               "TaskHandleErrorCounter",
                               "Last_task_process_time",
                               "Task_average_process_time",
                               "Task_average_wait_time",
                               "Runtime_req_unhandled_counter",
                               "Runtime_req_handle_counter",
                               "Runtime_req_handle_error_counter",
                               "Runtime_req_average_process_time",
                               "Task List status",
                               "Task_invocation_id",
                               "Task List Node Num",
                               "EA Task List Node Num",
                               "EA TaskUnhandledCounter",
                               "EA TaskHandledCounter",
                               "EA TaskHandleErrorCounter",
                               "EA Task_average_process_time"};

// A label that ends in "=" already reads as "label = value"; the others get their ":".
const char* label_colon(const char* label) {
  // The length test keeps an empty label from being read in front of its start.
  size_t n = strlen(label);
  return n > 0 && label[n - 1] == '=' ? "" : ":";
}

// The longest label is "Process EXIT Abnormal: signal number =" with 38 characters, so that is the
// width; "Type:" has 5 and gets 33 spaces. A new label belongs in kLabels too, or the column does
// not take it into account.
int label_width() {
  // Worked out on the first call and kept, since the table never changes.
  static const int width = [] {
    size_t w = 0;
    for (const char* l : kLabels) w = std::max(w, strlen(l) + strlen(label_colon(l)));
    return int(w);
  }();
  return width;
}

// One green label with its value in the common column.
void field(FILE* out, const char* label, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void field(FILE* out, const char* label, const char* fmt, ...) {
  const char* colon = label_colon(label);
  // A negative width would make printf pad to its absolute value, so a label longer than the
  // column gets 0 instead.
  int pad = label_width() - int(strlen(label) + strlen(colon));
  fprintf(out, "\33[32m\t----- %s%s\33[0m%*s ", label, colon, pad > 0 ? pad : 0, "");
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
  fputs(" \n", out);
}

void section(FILE* out, const char* title) { fprintf(out, "\33[31m\n\t----- %s\33[0m\n", title); }

// A text field of the region, never read past its end (a torn write may leave no zero).
template <size_t N>
std::string text(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

// Wall-clock time as local time with microseconds.
std::string time_text(const fnh_timeval32_t& tv) {
  char buf[64];
  // localtime_r needs a pointer to a time_t, so the seconds are copied into one first.
  time_t secs = tv.tv_sec;
  struct tm tm;
  if (!localtime_r(&secs, &tm)) return "-";
  // The six digits with leading zeros keep the fraction right: 1500 microseconds print as
  // ".001500".
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, long(tv.tv_usec));
  return buf;
}

// The function's environment with its values hidden: they are user settings that often carry
// keys and passwords. The names are what an operator checks.
std::string environment_names(const fc_record_t* fc) {
  // Example: {"KEY":"v","N":1} is shown as {"KEY":"******","N":"******"}. The values are replaced
  // whatever their type, because a new object is built from the names alone.
  std::string env = text(fc->env);
  cJSON* root = cJSON_ParseWithLength(env.data(), env.size());
  // Also true for a failed parse, where root is null; cJSON_Delete accepts that. An empty field is
  // shown as an empty object, and text that is not a JSON object is reported without being
  // printed.
  if (!cJSON_IsObject(root)) {
    cJSON_Delete(root);
    return env.empty() ? "{}" : "(unreadable)";
  }
  cJSON* shown = cJSON_CreateObject();
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, root) {
    if (item->string) cJSON_AddStringToObject(shown, item->string, "******");
  }
  char* p = cJSON_PrintUnformatted(shown);
  std::string result = p ? p : "{}";
  free(p);
  cJSON_Delete(shown);
  cJSON_Delete(root);
  return result;
}

// Prints one table record in three sections: configuration, statistics and task list. The values
// are read from the shared mapping without taking a lock, so numbers printed side by side may stem
// from slightly different moments.
void show_details(const fnh_shm_t* shm, const fc_record_t* fc, FILE* out) {
  const bool engine = shm->engine_mode != 0;
  const bool driver = fc->resource_type != 0;
  section(out, "Configuration information:");
  field(out, "Type", "%s", driver ? "Driver" : "FC");
  field(out, "Executor", "%s", text(fc->runtime).c_str());
  field(out, "RunMode", "%s", text(fc->run_mode).c_str());
  field(out, "ServiceName", "%s", text(fc->service_name).c_str());
  field(out, "FunctionName", "%s", text(fc->function_name).c_str());
  field(out, "FunctionID", "%s", text(fc->function_id).c_str());
  if (driver) field(out, "DriverName", "%s", text(fc->driver_name).c_str());
  // The two modes keep their deploy state in different fields; in both, a value other than 0 is
  // shown as success.
  const int deployed = engine ? fc->engine_deploy_status : fc->deployed;
  field(out, "Deploy", "%s", deployed != 0 ? "Success" : "Failed");
  // Process id, memory use, exit state and the process times are left out in engine mode.
  if (!engine) {
    const bool running = fc->process_running != 0;
    field(out, "Process", "%s", running ? "Running" : "Exited");
    if (running) {
      field(out, "Process PID", "%d", fc->pid);
      field(out, "Process MemoryUsage", "%llu KB", (unsigned long long)fc->mem_usage_kb);
    } else {
      // This is a status in the form that waitpid gives, not a plain exit code, so it has to be
      // taken apart with the macros: 9 means killed by signal 9, and 256 means a normal exit with
      // status 1.
      const int status = fc->exit_status;
      if (WIFSIGNALED(status))
        field(out, "Process EXIT Abnormal: signal number =", "%d(%s)", WTERMSIG(status),
              strsignal(WTERMSIG(status)));
      else
        field(out, "Process EXIT Normal: exit status =", "%d", WEXITSTATUS(status));
      field(out, "ProcessLastEndTime", "%s", time_text(fc->end_time).c_str());
    }
    field(out, "ProcessStartTime", "%s", time_text(fc->start_time).c_str());
    field(out, "ProcessLastInvokeTime", "%s", time_text(fc->last_invoke).c_str());
  }
  field(out, "MemoryLimitSize", "%llu Bytes", (unsigned long long)fc->memory_limit);
  field(out, "TimeOut", "%llu", (unsigned long long)fc->timeout);
  field(out, "CodePath", "%s", text(fc->code_path).c_str());
  field(out, "ConfigFile", "%s", text(fc->config_path).c_str());
  field(out, "CheckSum", "%s", text(fc->code_checksum).c_str());
  field(out, "AccountID", "%s", text(fc->account_id).c_str());
  field(out, "RegionID", "%s", text(fc->region_id).c_str());
  field(out, "TriggerType", "%s", text(fc->trigger_type).c_str());
  field(out, "Cron", "%s", text(fc->cron).c_str());
  field(out, "Environments", "%s", environment_names(fc).c_str());
  field(out, "Handler", "%s", text(fc->handler).c_str());
  // The token lets a runtime act as this function towards the host: never shown.
  field(out, "Token", "%s", fc->auth_token[0] ? "******" : "");

  section(out, "Statistical information:");
  // Deploy time and invocation total are kept in the job table, not in the function's record, so
  // they are looked up by function id. The first match is used, and without one the two lines are
  // left out.
  const std::string id = text(fc->function_id);
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    const job_record_t* job = &shm->job_table[i];
    if (!job_record_matches(job, id.c_str())) continue;
    field(out, "FunctionDeployTime", "%s", time_text(job->deploy_time).c_str());
    field(out, "FunctionTotalInvokedTimes", "%llu", (unsigned long long)job->invoke_total);
    break;
  }
  // The casts make each argument fit its %llu or %ld whatever width the region's field has.
  field(out, "TaskUnhandledCounter", "%llu", (unsigned long long)fc->task_not_handled);
  field(out, "TaskHandledCounter", "%llu", (unsigned long long)fc->task_answered);
  field(out, "TaskHandleErrorCounter", "%llu", (unsigned long long)fc->task_error);
  field(out, "Last_task_process_time", "%ld us", long(fc->last_rtt_us));
  field(out, "Task_average_process_time", "%ld us", long(fc->avg_process_us));
  field(out, "Task_average_wait_time", "%ld us", long(fc->avg_wait_us));
  field(out, "Runtime_req_unhandled_counter", "%llu", (unsigned long long)fc->req_not_handled);
  field(out, "Runtime_req_handle_counter", "%llu", (unsigned long long)fc->req_answered);
  field(out, "Runtime_req_handle_error_counter", "%llu", (unsigned long long)fc->req_error);
  field(out, "Runtime_req_average_process_time", "%ld us", long(fc->req_avg_process_us));

  section(out, "Task List information:");
  // The queue is part of the function's own record; the engine's queue is printed separately by
  // fnctl_show_region.
  const fnh_task_queue_t* q = &fc->task_queue;
  field(out, "Task List status", "%s",
        q->get_task_pending != 0 ? "HasPendingRequest" : "NoPendingRequest");
  field(out, "Task_invocation_id", "%llu", (unsigned long long)q->last_invoke_id);
  field(out, "Task List Node Num", "%llu", (unsigned long long)q->scan_count);
}

// ---- bus ----

// A registered connection to the gateway's bus; empty (and said why) when there is none.
Connection fnctl_init_bus_connection(FILE* err) {
  // Callers must test the returned connection before using it. The bus error goes to the log,
  // while the operator gets the address that was tried.
  Error e;
  Connection conn = Connection::open(e, corvex::bus_address());
  if (e.is_set()) SLOG_ERROR("DBus error:%s!", e.message());
  if (!conn) {
    fprintf(err, "[%s:%d] Dbus connection is NULL!\n", __func__, __LINE__);
    fprintf(err, "fnctl: cannot reach the gateway bus at %s: is the gateway running?\n",
            corvex::bus_address().c_str());
  }
  return conn;
}

// The answer of one host method: code, message, data.
struct host_reply {
  // The callers take 0 as success; with another value `message` holds the host's reason.
  long long code = 0;
  std::string message;
  // A text from the host as it is, or other JSON printed as compact text; empty when the reply has
  // no data.
  std::string data;
};

// Calls `member` with `arg` (none when NULL) and reads the reply. Returns 0 with `reply` filled,
// or -1 after saying why (no bus, no host, no answer, an answer that is not the reply form).
int call_host(FILE* err, const char* op, const char* member, const char* arg, int timeout_ms,
              host_reply* reply) {
  // Each call opens its own connection, so a command that has failed leaves no bus state for the
  // next. A return of 0 just means that a readable reply came: the caller still has to look at
  // reply->code.
  Connection conn = fnctl_init_bus_connection(err);
  if (!conn) return kFail;
  Message call = Message::method_call(FNCTL_HOST_NAME, FNCTL_HOST_PATH, FNCTL_HOST_NAME, member);
  // A null `arg` sends the method call without an argument; append is then not tried at all.
  if (!call || (arg && !call.append(arg))) {
    fprintf(err, "fnctl: the request cannot be sent (it is not UTF-8 text)\n");
    return kFail;
  }
  Error e;
  Message answer = conn.call(call, timeout_ms, e);
  std::string text;
  corvex::bus::Reader reader(answer);
  // Both a missing answer and an answer whose first argument is not a text end here, and the
  // branches below tell the cases apart.
  if (!answer || !reader.next_string(text)) {
    fprintf(err, "[ERROR] %s response is NULL.\n", op);
    // The name stays empty when an answer did arrive but held no text, which leads to the last
    // branch.
    const std::string name = e.is_set() ? e.name() : "";
    if (name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER)
      fprintf(err, "fnctl: the function host is not running (no owner of \"%s\" on the bus)\n",
              FNCTL_HOST_NAME);
    else if (name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT)
      fprintf(err, "fnctl: the function host did not answer within %d ms\n", timeout_ms);
    else if (e.is_set())
      fprintf(err, "fnctl: the call failed: %s\n", e.message());
    else
      fprintf(err, "fnctl: the function host answered without a text\n");
    return kFail;
  }
  cJSON* root = cJSON_Parse(text.c_str());
  // After a failed parse root is null. The cJSON lookups then return null and the type tests below
  // are false, so unreadable text and missing members share one error path.
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(root, "code");
  const cJSON* message = cJSON_GetObjectItemCaseSensitive(root, "message");
  if (!cJSON_IsNumber(code) || !cJSON_IsString(message)) {
    SLOG_ERROR("Parse json response failed:%s.", text.c_str());
    fprintf(err, "fnctl: the function host's answer is not readable: %s\n", text.c_str());
    cJSON_Delete(root);
    return kFail;
  }
  // valuedouble is used because cJSON limits valueint to the range of an int.
  reply->code = (long long)code->valuedouble;
  reply->message = message->valuestring;
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
  // Examples: "data":"hi" is stored as hi without quotes, and "data":{"a":1} as the text {"a":1}.
  if (cJSON_IsString(data)) {
    reply->data = data->valuestring;
  } else if (data) {
    char* p = cJSON_PrintUnformatted(data);
    reply->data = p ? p : "";
    free(p);
  }
  cJSON_Delete(root);
  return 0;
}

// Replaces every text under `node` with "******" in place; returns whether there was one.
bool mask_texts(cJSON* node) {
  // Walks arrays and objects alike, since cJSON links the members of both through child and next.
  // A null node has nothing to mask and gives false.
  bool masked = false;
  for (cJSON* child = node ? node->child : nullptr; child; child = child->next) {
    // The replacement stands before `|| masked` on purpose: with `masked` in front, short-circuit
    // evaluation would stop the masking after the first text. The recursive call below keeps the
    // same order.
    if (cJSON_IsString(child))
      masked = cJSON_SetValuestring(child, "******") != nullptr || masked;
    else
      masked = mask_texts(child) || masked;
  }
  return masked;
}

// A deploy request as it may be shown: the values of each function's environment variables
// hidden, as in the status display. Other requests are shown as they are.
std::string request_for_display(const char* text) {
  // Text that is not JSON, such as the function id of a delete request, gives a null root; the
  // loop then does nothing and the text comes back unchanged.
  cJSON* root = cJSON_Parse(text);
  bool masked = false;
  cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "functions")) {
    // A function without a "config" is passed over, because the member loop starts from null.
    cJSON* config = cJSON_GetObjectItemCaseSensitive(item, "config");
    // Every member named "environment", in case the request repeats it.
    for (cJSON* m = config ? config->child : nullptr; m; m = m->next)
      if (m->string && strcmp(m->string, "environment") == 0)
        masked =
            (cJSON_IsString(m) ? cJSON_SetValuestring(m, "******") != nullptr : mask_texts(m)) ||
            masked;
  }
  // The request keeps its own spacing unless something was masked; then the tree is printed again
  // in compact form.
  std::string shown = text;
  if (masked) {
    char* p = cJSON_PrintUnformatted(root);
    if (p) shown = p;
    free(p);
  }
  cJSON_Delete(root);
  return shown;
}

// Sends a request that the host answers with the plain reply form; prints the outcome.
int simple_request(const fnctl_ctx& c, const char* op, const char* member, const char* arg,
                   const char* success) {
  // Failure has two levels: when no usable reply came, call_host has already said why; when the
  // host refused, the request and the host's code and message are printed here. Both return kFail.
  host_reply r;
  if (call_host(c.err, op, member, arg, FNCTL_CALL_TIMEOUT_MS, &r) != 0) return kFail;
  if (r.code != 0) {
    // The reset command has no argument and therefore no request to show. The text passes through
    // request_for_display so that environment values do not end up on the terminal.
    if (arg) fprintf(c.err, "[ERROR] %s Request=%s \n", op, request_for_display(arg).c_str());
    fprintf(c.err, "[ERROR] %s failed: code = %lld, message = %s.\n", op, r.code,
            r.message.c_str());
    return kFail;
  }
  fprintf(c.out, "\33[32m----- %s\33[0m\n", success);
  return 0;
}

// ---- request files ----

enum file_result { FILE_OK = 0, FILE_MISSING, FILE_UNREADABLE, FILE_NOT_JSON };

// Reads a request file whole and checks that it is JSON.
file_result read_request_file(const fnctl_ctx& c, const char* path, std::string* text) {
  struct stat st;
  // A path that stat cannot reach is returned without a message, because load_request words that
  // case for each command.
  if (stat(path, &st) != 0) return FILE_MISSING;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // The file is checked again through the descriptor, since the path may lead to another file by
  // the time it is opened. Folders and devices are refused here.
  bool ok =
      fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= FNCTL_MAX_FILE_SIZE;
  text->clear();
  char buf[8192];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof buf);
    // An interrupted read is repeated; otherwise 0 is the regular end of the file and a negative
    // result a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text->append(buf, size_t(n));
    // The size from fstat is not enough on its own, as the file may grow while it is read; this
    // check stops the loop as soon as the limit is passed.
    ok = text->size() <= FNCTL_MAX_FILE_SIZE;
  }
  if (fd >= 0) close(fd);
  if (!ok) {
    SLOG_ERROR("read_file %s failed.", path);
    fprintf(c.err, "fnctl: %s cannot be read (a regular file of at most %d bytes is needed)\n",
            path, FNCTL_MAX_FILE_SIZE);
    return FILE_UNREADABLE;
  }
  // cJSON_Parse stops at the first zero byte, and the request is later passed on as a C string, so
  // a file with a zero byte inside is refused instead of being cut short without notice.
  cJSON* root = text->find('\0') == std::string::npos ? cJSON_Parse(text->c_str()) : nullptr;
  if (!root) {
    const char* at = cJSON_GetErrorPtr();
    SLOG_ERROR("get FC config root failed: %.40s", at ? at : "");
    fprintf(c.err, "fnctl: %s is not JSON\n", path);
    return FILE_NOT_JSON;
  }
  // The tree serves as a check only; callers send the file's text as it was read.
  cJSON_Delete(root);
  return FILE_OK;
}

// A command's request file, read and checked; a missing one is said in the command's words
// ("Deploy", "Invoke", "Restart"), the other failures by read_request_file.
bool load_request(const fnctl_ctx& c, const char* path, const char* action, std::string* text) {
  // True means that `text` holds the checked request. On false the reason has been printed, so the
  // handlers return without adding a message.
  switch (read_request_file(c, path, text)) {
    case FILE_OK:
      return true;
    case FILE_MISSING:
      fprintf(c.err, "%s is not exist! %s function failed.\n", path, action);
      return false;
    default:
      return false;
  }
}

// ---- command handlers: each returns 0 or -1 ----

int fc_show(const fnctl_ctx& c, int nargs, const char* const* args) {
  // The region outlives the host: without the host it describes what no longer runs.
  Connection conn = fnctl_init_bus_connection(c.err);
  if (!conn) return kFail;
  Error e;
  // The error is logged, but a failed query and a name without an owner both end the command,
  // since neither shows that the host is running.
  if (!conn.name_has_owner(FNCTL_HOST_NAME, e)) {
    if (e.is_set()) SLOG_ERROR("DBus error:%s!", e.message());
    fprintf(c.err, "fnctl: the function host is not running (no owner of \"%s\" on the bus)\n",
            FNCTL_HOST_NAME);
    return kFail;
  }
  // Without an argument the null name selects all deployed functions; arguments after the first
  // are ignored.
  fnctl_show_region(c.shm, nargs > 0 ? args[0] : nullptr, c.out);
  return 0;
}

int fc_deploy(const fnctl_ctx& c, int nargs, const char* const* args) {
  if (nargs != 1) {
    fprintf(c.err, "Usage: ./fnctl deploy fc_deploy.conf \n");
    return 0;
  }
  std::string text;
  // The file is checked before the bus is contacted, so a missing or malformed file never reaches
  // the host.
  if (!load_request(c, args[0], "Deploy", &text)) return kFail;
  return simple_request(c, "fnctlDeployFunction", "deployFunction", text.c_str(),
                        "Deploy FC Success.");
}

// Checks the id against the mapped table before asking the host, so an id that is not deployed
// fails at once and without a bus connection. The argument is the bare function id, not a request
// file.
int fc_delete(const fnctl_ctx& c, int nargs, const char* const* args) {
  if (nargs != 1) {
    fprintf(c.err, "Usage: ./fnctl delete functionID \n");
    return kFail;
  }
  const char* id = args[0];
  const size_t len = strlen(id);
  // The length is tested first, so an empty argument cannot match a record with an empty id.
  if (len < 1 || len > FNH_FUNCTION_ID_MAX) {
    fprintf(c.err, "funtionID length=%d illegal, should between 1 ~ 64 Bytes.\n", int(len));
    return kFail;
  }
  bool deployed = false;
  for (int i = 0; i < FNH_TABLE_SIZE && !deployed; ++i) {
    const fc_record_t* fc = &c.shm->fc_table[i];
    // The id has to match in full, and a record whose deployed field is not 1 does not count even
    // if its id is still there.
    deployed = fc->deployed == 1 && text(fc->function_id) == id;
  }
  if (!deployed) {
    fprintf(c.err, "functionID=%s not exist. Delete function Quit! \n", id);
    return kFail;
  }
  return simple_request(c, "fnctlDeleteFunction", "deleteFunction", id, "Delete FC Success.");
}

// Does not use simple_request, because an invocation has a time-out of its own and its outcome
// includes the function's answer in r.data, which is printed on success and on failure.
int fc_invoke(const fnctl_ctx& c, int nargs, const char* const* args) {
  if (nargs != 1) {
    fprintf(c.err, "Usage: ./fnctl invoke fc_invoke.conf \n");
    return 0;
  }
  std::string text;
  if (!load_request(c, args[0], "Invoke", &text)) return kFail;
  const char* op = "fnctlInvokeFunction";
  host_reply r;
  // A return other than 0 means that no readable reply came and that the reason has been printed;
  // a function that failed shows up in r.code below.
  if (call_host(c.err, op, "invokeFunction", text.c_str(), FNCTL_INVOKE_TIMEOUT_MS, &r) != 0)
    return kFail;
  if (r.code != 0) {
    fprintf(c.err, "[ERROR] %s Request=%s \n", op, text.c_str());
    fprintf(c.err, "[ERROR] %s failed: code=%lld, message=%s, data=%s.\n", op, r.code,
            r.message.c_str(), r.data.c_str());
    return kFail;
  }
  fprintf(c.out, "\33[32m----- Invoke FC Success.\33[0m\n");
  fprintf(c.out, "\33[32m----- FC Response = \33[0m%s \n", r.data.c_str());
  return 0;
}

// Works like fc_deploy with a different host method: the file is checked here and its content
// judged by the host.
int fc_restart(const fnctl_ctx& c, int nargs, const char* const* args) {
  if (nargs != 1) {
    fprintf(c.err, "Usage: ./fnctl restart fc_restart.conf \n");
    return kFail;
  }
  std::string text;
  if (!load_request(c, args[0], "Restart", &text)) return kFail;
  return simple_request(c, "fnctlRestartFunction", "restartFunctions", text.c_str(),
                        "Restart FC Success.");
}

// Takes no request file, ignores its arguments and starts without asking for confirmation.
int fc_reset(const fnctl_ctx& c, int, const char* const*) {
  return simple_request(c, "fnctlReset", "reset", nullptr, "Reset FC Success.");
}

struct command {
  const char* name;
  const char* help;
  // Receives just the words behind the command's name, so args[0] is the first argument and nargs
  // may be 0.
  int (*handler)(const fnctl_ctx&, int nargs, const char* const* args);
};

// usage prints the entries in this order. A new name can make a short form ambiguous that was
// unique before, because select_command accepts unique beginnings.
const command kCommands[] = {
    {"show", "Show all information of functions            [functionName(Optional)]", fc_show},
    {"deploy", "Deploy functions defined in fc_deploy.conf   [File name of your fc_deploy.conf]",
     fc_deploy},
    {"delete", "Delete function that sepcified by functionID [funtionID]", fc_delete},
    {"invoke", "Invoke function specified in fc_invoke.conf  [File name of your fc_invoke.conf]",
     fc_invoke},
    {"restart", "Restart function specified in fc_restart.conf[File name of your fc_restart.conf]",
     fc_restart},
    {"reset", "Reset FC: Delete all the deployed functions  [None]", fc_reset},
};

// The caller picks the stream: requested help goes to the normal output, and the reminder after an
// unknown command to the error output.
void usage(const char* prog, FILE* to) {
  fprintf(to, "%s: usage:\n\t%s function [args]\nfunctions:\n", prog, prog);
  for (const command& c : kCommands) fprintf(to, "\t%-14s  %s\n", c.name, c.help);
}

// The table entry for `word`: an exact name, else the one name that it begins; NULL when none
// or several do.
const command* select_command(const char* word) {
  // Examples: "dep" finds deploy, "de" fits both deploy and delete and gives NULL, and "rest" is
  // the shortest form that separates restart from reset.
  const command* found = nullptr;
  for (const command& c : kCommands) {
    // An exact name wins at once, even if an earlier entry began with the same word.
    if (strcmp(c.name, word) == 0) return &c;
    // An empty word would count as the beginning of every name, so it is kept from matching.
    if (word[0] && strncmp(c.name, word, strlen(word)) == 0) {
      if (found) return nullptr;
      found = &c;
    }
  }
  return found;
}

// Used for mapping and for clean, so both work on the same file.
std::string region_path() { return corvex::run_path(FNH_REGION_PATH); }

// Maps the status region read-write and shared, as the host does; NULL after saying why.
fnh_shm_t* _fc_lib_init(FILE* err) {
  const std::string path = region_path();
  // A shared mapping with PROT_WRITE needs a descriptor opened for reading and writing, so read
  // access to the file alone is not enough.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the fprintf calls that follow may change errno before it is used
    // again.
    const int open_errno = errno;
    fprintf(err, "[%s:%d] open %s error=%s.\n", __func__, __LINE__, path.c_str(),
            strerror(open_errno));
    if (open_errno == ENOENT)
      fprintf(err,
              "fnctl: the function host's status region %s is missing: fnhost is not running, or "
              "its file was removed (start or restart fnhost)\n",
              path.c_str());
    else
      fprintf(err, "fnctl: the function host's status region %s cannot be opened: %s\n",
              path.c_str(), strerror(open_errno));
    return nullptr;
  }
  // A shorter file would fault on the first read past its end instead of failing here.
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < FNH_REGION_SIZE) {
    fprintf(err,
            "fnctl: %s is not a status region of the function host (%lld bytes, %d expected)\n",
            path.c_str(), (long long)st.st_size, FNH_REGION_SIZE);
    close(fd);
    return nullptr;
  }
  // MAP_SHARED lets the command see what the host writes while it runs. The caller releases the
  // mapping with the same FNH_REGION_SIZE.
  void* p = mmap(nullptr, FNH_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int mmap_errno = errno;
  // The mapping stays valid without the descriptor. errno was saved above because close may
  // overwrite it.
  close(fd);
  if (p == MAP_FAILED) {
    fprintf(err, "[%s:%d] mmap error=%s.\n", __func__, __LINE__, strerror(mmap_errno));
    return nullptr;
  }
  return static_cast<fnh_shm_t*>(p);
}

// A shell sees exit codes from 0 to 255, so -1 is given as 255 explicitly.
int exit_status(int rc) { return rc == 0 ? 0 : 255; }

}  // namespace

// Prints the mode, then the details of each deployed function or of those named `function_name`,
// and in engine mode the engine's queue. It reads the region without contacting the host; fc_show
// makes sure beforehand that the host is there.
void fnctl_show_region(const fnh_shm_t* shm, const char* function_name, FILE* out) {
  const bool engine = shm->engine_mode != 0;
  fprintf(out, "\33[31mFC run in [%s] Mode.\33[0m\n", engine ? "Container" : "Process");
  int number = 0;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    const fc_record_t* fc = &shm->fc_table[i];
    // Records whose deployed field is not 1 are skipped, so free slots do not appear.
    if (fc->deployed != 1) continue;
    if (function_name) {
      // The loop goes on after a match, so several functions with the same name are all shown. A
      // name without a match prints no details and is not an error.
      if (text(fc->function_name) != function_name) continue;
      fprintf(out, "\33[31m\n-------------------- Show Function [%s] --------------------\33[0m\n",
              function_name);
    } else {
      // Counts the functions shown, not the table slots: with slots 0 and 5 deployed the headings
      // say 1 and 2.
      fprintf(out, "\33[31m\n-------------------- Show Function [%d] --------------------\33[0m\n",
              ++number);
    }
    show_details(shm, fc, out);
  }
  section(out, "WebSocket Request List information:");
  if (engine) {
    section(out, "EA Task List information:");
    // This queue belongs to the region as a whole, unlike the queue in each function's record.
    const fnh_task_queue_t* q = &shm->engine_queue;
    field(out, "EA Task List Node Num", "%llu", (unsigned long long)q->scan_count);
    field(out, "EA TaskUnhandledCounter", "%llu", (unsigned long long)q->not_handled);
    field(out, "EA TaskHandledCounter", "%llu", (unsigned long long)q->answered);
    field(out, "EA TaskHandleErrorCounter", "%llu", (unsigned long long)q->answered_error);
    field(out, "EA Task_average_process_time", "%ld us", long(q->avg_process_us));
  }
}

// Maps the region, runs one command and unmaps it again. All output goes to the two given streams,
// and the return value is meant as the process's exit status.
int fnctl_main(int argc, const char* const* argv, FILE* out, FILE* err) {
  const char* prog = argc > 0 && argv[0] ? argv[0] : "fnctl";
  // Help and clean are not in kCommands: they have to be written in full and stand alone, and a
  // short form such as "cl" is not recognised.
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    usage(prog, out);
    fprintf(out,
            "\t%-14s  Remove the function host's status file (fnhost creates it again when it "
            "starts)\n\nEnvironment: CORVEX_BUS_ADDRESS (default %s),\n\tCORVEX_RUN_DIR (default "
            "%s; the status file is <run dir>/fnhost/fnhost_shm_handle)\n",
            "clean", CORVEX_DEFAULT_BUS_ADDRESS, CORVEX_DEFAULT_RUN_DIR);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "clean") == 0) {
    const std::string path = region_path();
    // Gone already is what was asked for; a file that stays is not.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      fprintf(err, "fnctl: cannot remove %s: %s\n", path.c_str(), strerror(errno));
      return 255;
    }
    return 0;
  }
  // The region is mapped before the command is looked up, so without a region even an unknown
  // command ends with the message from _fc_lib_init and status 255.
  fnh_shm_t* shm = _fc_lib_init(err);
  if (!shm) return 255;
  // Without a command word cmd stays null and the usage is printed with a failing status.
  const command* cmd = argc >= 2 ? select_command(argv[1]) : nullptr;
  int rc = kFail;
  if (!cmd) {
    usage(prog, err);
  } else {
    fnctl_ctx ctx{shm, out, err};
    // A command was found, so argc is at least 2 and the count of remaining words cannot be
    // negative.
    rc = cmd->handler(ctx, argc - 2, argv + 2);
  }
  // The context and all record pointers end with this mapping, so a handler must not keep any of
  // them.
  munmap(shm, FNH_REGION_SIZE);
  fflush(out);
  return exit_status(rc);
}
