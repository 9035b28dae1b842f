/*
 * Sends function creations, deletions, invocations and resets as JSON to one registered engine
 * connection and pairs the engine's answers with them. A request gets a fresh UUID and an entry in
 * g_tasks; fnh_ea_recv passes the answer to handle_response, which finds the entry by UUID and
 * runs its callback, and fnh_ea_scan later counts and erases it. The engine's own credential
 * requests go out as a bus call and come back through a waiting ws_req. g_conn_mu guards the
 * connection pointer, g_engine_mu the task list. Requests fail until the engine has registered, so
 * fnh_ea_start_and_wait has to succeed first.
 */
#include "fnh_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <inttypes.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "corvex/settings.h"
#include "fnh_b64.h"
#include "fnh_errors.h"
#include "fnh_json.h"
#include "fnh_pending_requests.h"
#include "fnh_state.h"
#include "fnh_table.h"
#include "fnh_task_queue.h"
#include "fnh_uuid.h"
#include "fnh_ws_codec.h"
#include "slog_macros.h"
#include "wsserver.h"

extern char** environ;

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

struct ea_task;
// Runs when the engine answers the task; `success` is the answer's status.
typedef void (*ea_response_cb)(const ea_task& task, const cJSON* msg, bool success);

// One request on its way to the engine. The answer is matched by request_id, while invocation_id
// serves the log and the removal after a failed send. function_id is kept beside fc_index because
// the slot can hold another function by the time the answer arrives.
struct ea_task {
  std::string request_id;
  uint64_t invocation_id = 0;
  uint32_t hash_id = 0;  // waiting ws_req, 0 for none
  ea_response_cb on_response = nullptr;
  // Compared with the current connection by the scan, which drops a task whose connection is no
  // longer the engine's.
  void* conn = nullptr;
  int fc_index = -1;  // the function it concerns, -1 for none
  std::string function_id;
  int64_t sent_us = 0, finished_us = 0;
  int state = EA_TASK_SENT;
};

// The engine connection; only the thread that registers or loses it writes it.
corvex::Mutex g_conn_mu;
// The _any variant can wait on a corvex::Mutex directly; std::condition_variable accepts only a
// std::unique_lock<std::mutex>.
std::condition_variable_any g_conn_cv;
void* g_conn GUARDED_BY(g_conn_mu) = nullptr;

fnh_sem_t* engine_sem(unsigned) { return &g_fnh.region->shm->engine_queue.lock; }

// The engine tasks, under the engine queue's lock in the status region.
FnhSemMutex g_engine_mu(engine_sem, 0);
// The entries live in this process; only the lock and the counters are in the status region.
std::list<ea_task> g_tasks GUARDED_BY(g_engine_mu);

fc_record_t* fc_at(int i) { return &g_fnh.region->shm->fc_table[i]; }

// Returns a snapshot: the lock is released on return, so the connection can close before the
// caller uses it, and senders still have to check the send result.
void* engine_conn() {
  corvex::MutexLock<corvex::Mutex> lock(g_conn_mu);
  return g_conn;
}

// Averages the old value and the new sample, so recent samples weigh most: 400 and then 1000 give
// 700, and a following 100 gives 400. An average of 0 means no sample yet and takes the sample as
// it is. The sum is formed in 64 bits after clamping, so it cannot overflow.
int32_t fold(int32_t avg, int64_t sample_us) {
  if (sample_us < 0) sample_us = 0;
  if (sample_us > INT32_MAX) sample_us = INT32_MAX;
  if (avg == 0) return int32_t(sample_us);
  return int32_t((sample_us + avg) / 2);
}

bool send_text(void* conn, const std::string& text) {
  return conn && wss_add_msg(conn, text.data(), int(text.size()), WSS_MODE_TEXT) == 0;
}

// Records the task and queues `root` (deleted here) on the engine connection. The request's
// text carries auth tokens: only its type and id reach the log.
int add_ea_task(cJSON* root, ea_task task, const char* type) {
  // Printing first also frees the tree, so each return below leaves the caller nothing to delete.
  std::string text = fnh_json_print_free(root);
  void* conn = engine_conn();
  if (!conn) {
    SLOG_WARN("No EA connection: %s [requestId=%s] not sent.\n", type, task.request_id.c_str());
    return -1;
  }
  if (text.empty()) return -1;
  task.conn = conn;
  task.state = EA_TASK_SENT;
  task.sent_us = fnh_mono_us();
  uint64_t id;
  {
    // The task is listed before the text is sent, because the answer may be handled on another
    // thread before send_text returns. The lock is not held during the send.
    FnhSemLock lock(g_engine_mu);
    id = ++g_fnh.region->shm->engine_queue.last_invoke_id;
    task.invocation_id = id;
    g_tasks.push_back(std::move(task));
    SLOG_DEBUG("[Send new task to EA][Task-invocationID=%" PRIu64 "].\n", id);
  }
  if (send_text(conn, text)) return 0;
  SLOG_ERROR("Send to EA failed. Delete this task. Message=%s [invocation id:%" PRIu64 "].\n", type,
             id);
  FnhSemLock lock(g_engine_mu);
  // Searched again by id, since the lock was free in between and a scan or reset may already have
  // erased the entry; then the loop finds nothing.
  for (auto it = g_tasks.begin(); it != g_tasks.end(); ++it) {
    if (it->invocation_id == id) {
      g_tasks.erase(it);
      break;
    }
  }
  return -1;
}

cJSON* request(const char* type, const char* request_id) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "requestType", type);
  cJSON_AddStringToObject(root, "requestId", request_id);
  return root;
}

// ---- Response callbacks ----

void on_create_response(const ea_task& task, const cJSON*, bool success) {
  if (task.fc_index < 0) return;
  fc_record_t* fc = fc_at(task.fc_index);
  // A late answer must not mark a function that has since taken over the slot, so both the
  // deployed flag and the id have to match.
  if (fc->deployed == 1 && task.function_id == fc->function_id)
    fc->engine_deploy_status = success ? 1 : 0;
}

// Does nothing, but must be set: handle_response ignores tasks without a callback, so a delete or
// reset would otherwise stay in the sent state and end as a time-out.
void on_plain_response(const ea_task&, const cJSON*, bool) {}

void on_invoke_response(const ea_task& task, const cJSON* msg, bool success) {
  const cJSON* payload = cJSON_GetObjectItemCaseSensitive(msg, "payload");
  if (!task.hash_id) {
    std::string text = fnh_json_print_free(cJSON_Duplicate(msg, 1));
    SLOG_DEBUG("Response from EA: %s\n", text.c_str());
    return;
  }
  ws_req result;
  // Only the status decides between success and error. The payload is copied in both cases, and
  // "{}" remains as the body when it is absent, empty or not a string.
  result.type = success ? FC_WS_TASK_HANDLE_SUCCESS : FC_WS_TASK_HANDLE_ERROR;
  result.error_code = success ? 0 : ERROR_FC_USER_FC_HANDLE_FAIL;
  result.body = "{}";
  if (cJSON_IsString(payload) && payload->valuestring[0]) {
    // The bus caller is answered with the base64 text, a runtime caller with the decoded one.
    result.raw_body = payload->valuestring;
    // A payload that is not base64 is passed on unchanged; "e30=" becomes "{}".
    if (!fnh_b64_decode(result.raw_body, result.body)) result.body = result.raw_body;
  }
  if (!ws_req_complete(task.hash_id, &result, nullptr))
    SLOG_ERROR("Find pending ws_req for EA invocation failed. ws_req_hash_id = %u.\n",
               task.hash_id);
}

// ---- Credential requests of the engine ----

void send_credential_fail(const std::string& request_id, void* conn) {
  cJSON* root = request("GetCredential", request_id.c_str());
  cJSON_AddStringToObject(root, "status", "fail");
  send_text(conn, fnh_json_print_free(root));
}

// Completes a credential request from the bus reply. Success needs code 0 and all three credential
// strings in "data"; then the function returns early. Every other path, including a failed send,
// reaches the bottom and answers the engine with "fail".
void ea_credential_reply(ws_req* waiting, const ws_req*, const std::string* reply) {
  waiting->reply_us = fnh_mono_us();
  SLOG_INFO("[EA GetCredentialACK][Request-uuid=%s][Round-Trip Time=%ld us].\n",
            waiting->tag.c_str(), long(waiting->reply_us - waiting->forward_us));
  std::string error = "CredentialErrorUnknown";
  cJSON* root = cJSON_Parse(reply ? reply->c_str() : "");
  // The pointers data, msg and cause borrow from this tree, so it has to live until the function
  // returns; unparsable text leaves it null.
  JsonPtr guard(root, cJSON_Delete);
  const cJSON* code = root ? cJSON_GetObjectItemCaseSensitive(root, "code") : nullptr;
  if (cJSON_IsNumber(code) && code->valueint == 0) {
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
    const char* keys[] = {"accessKeyId", "accessKeySecret", "securityToken"};
    cJSON* cred = cJSON_CreateObject();
    bool ok = cJSON_IsObject(data);
    for (const char* k : keys) {
      const cJSON* v = ok ? cJSON_GetObjectItemCaseSensitive(data, k) : nullptr;
      if (!cJSON_IsString(v)) {
        // One missing string rejects the whole set; the partly filled object is deleted in the
        // else branch below.
        ok = false;
        break;
      }
      cJSON_AddStringToObject(cred, k, v->valuestring);
    }
    if (ok) {
      cJSON* answer = request("GetCredential", waiting->tag.c_str());
      cJSON_AddStringToObject(answer, "status", "success");
      // The answer owns cred from here on and is freed by the print call, so the failed-send path
      // must not delete cred.
      cJSON_AddItemToObject(answer, "credential", cred);
      if (send_text(waiting->conn, fnh_json_print_free(answer))) {
        waiting->state = WS_REQ_ANSWERED;
        return;
      }
      error = "send to EA failed";
    } else {
      cJSON_Delete(cred);
    }
  } else if (cJSON_IsNumber(code)) {
    const cJSON* msg = cJSON_GetObjectItemCaseSensitive(root, "message");
    const cJSON* cause =
        cJSON_IsObject(msg) ? cJSON_GetObjectItemCaseSensitive(msg, "cause") : nullptr;
    // The cause goes to the log only, never into the engine's answer; one longer than 1024 bytes
    // leaves the default text.
    if (cJSON_IsString(cause) && strlen(cause->valuestring) <= 1024) error = cause->valuestring;
  }
  SLOG_ERROR("Get credential fail. Error message=%s.\n", error.c_str());
  send_credential_fail(waiting->tag, waiting->conn);
  waiting->state = WS_REQ_ANSWERED_ERROR;
}

void ea_credential_timeout(ws_req* waiting) {
  SLOG_ERROR("Get credential fail. Error message=%s.\n", "ERROR_FC_REQUEST_TIMEOUT");
  send_credential_fail(waiting->tag, waiting->conn);
}

void fc_ea_get_credential(void* conn, const cJSON* msg) {
  char request_id[65] = "";
  // Without a usable requestId no answer could be matched, so the request is dropped silently. The
  // later failures are answered with "fail".
  if (fnh_json_get_string(msg, "requestId", request_id, sizeof request_id, 64, 1) != 0) return;
  const cJSON* role = cJSON_GetObjectItemCaseSensitive(msg, "roleArn");
  if (!cJSON_IsString(role)) {
    SLOG_ERROR(role ? "[Json Parse] Get %s type error, should be cJSON_String."
                    : "[Json Parse] Get %s failed!",
               "roleArn");
    send_credential_fail(request_id, conn);
    return;
  }
  SLOG_INFO("[fc_ea_get_credential] req_id:%s, roleArn:%s \n", request_id, role->valuestring);
  corvex::bus::Message call =
      corvex::bus::Message::method_call("iot.gateway.credential", "/iot/gateway/credential",
                                        "iot.gateway.credential", "getCredential");
  ws_req req;
  req.engine = true;
  req.conn = conn;
  req.tag = request_id;
  req.arrival_us = req.forward_us = fnh_mono_us();
  req.hash_id = fnh_local_id();
  req.on_result = ea_credential_reply;
  req.on_timeout = ea_credential_timeout;
  if (!call || !call.append(std::string(role->valuestring))) {
    send_credential_fail(request_id, conn);
    return;
  }
  // A D-Bus reply names the serial of its call, so using the waiting request's id as the serial
  // lets the reply be traced to that request.
  dbus_message_set_serial(call.get(), req.hash_id);
  // Stored before the call is sent, so that a quick reply finds it. Once it is stored, a failed
  // send is not answered here: the time-out callback does that, which keeps it to one answer.
  if (ws_req_store(req) != 0) {
    send_credential_fail(request_id, conn);
    return;
  }
  if (!fnh_bus_send(call)) SLOG_ERROR("Send credential call failed; it will time out.\n");
}

// A response of the engine to one of the host's requests.
void handle_response(const cJSON* msg) {
  char request_id[65] = "", status[17] = "";
  if (fnh_json_get_string(msg, "requestId", request_id, sizeof request_id, 64, 1) != 0 ||
      fnh_json_get_string(msg, "status", status, sizeof status, 16, 1) != 0)
    return;
  // Only the first seven characters count, so a longer status that begins with "success" passes
  // too.
  bool success = strncmp(status, "success", 7) == 0;
  ea_task copy;
  {
    FnhSemLock lock(g_engine_mu);
    auto it = g_tasks.begin();
    while (it != g_tasks.end() && it->request_id != request_id) ++it;
    if (it == g_tasks.end()) {
      SLOG_INFO("[EA] No task node match uuid = %s.", request_id);
      return;
    }
    // An answered entry stays in the list until the next scan, so a repeated answer with the same
    // id can still find it; the state check keeps its callback from running twice.
    if (!it->on_response || it->state != EA_TASK_SENT) return;
    it->finished_us = fnh_mono_us();
    it->state = success ? EA_TASK_DONE : EA_TASK_FAILED;
    // The callback works on a copy after the lock is released: it may take other locks, and the
    // scan may erase the entry meanwhile.
    copy = *it;
  }
  copy.on_response(copy, msg, success);
}

// Takes the first IPv4 address of the interface. getifaddrs may list entries without an address,
// so the null check must come before the family is read. `out` keeps its value on failure.
bool ipv4_of(const std::string& iface, std::string& out) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (struct ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || iface != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN];
    const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
      out = text;
      found = true;
    }
  }
  freeifaddrs(list);
  return found;
}

// Runs `script` (beside the binary) with `args`, its output appended to or replacing `log`
// ("" keeps the host's). No shell sees any of the texts. Returns the pid or -1.
pid_t run_script(const char* script, const std::vector<std::string>& args, const std::string& log) {
  // With the binary in "/", the prefix is dropped so that the path is "/name" and not "//name".
  std::string path = (g_fnh.exe_dir == "/" ? "" : g_fnh.exe_dir) + "/" + script;
  std::vector<char*> argv;
  // argv only borrows the strings of path and args, so neither may change before posix_spawn
  // returns.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fd = -1;
  if (!log.empty()) {
    fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A log that cannot be opened does not stop the script; it then runs with the host's own
    // output.
    if (fd < 0) {
      SLOG_ERROR("open %s failed: %s\n", log.c_str(), strerror(errno));
    } else {
      // File actions run in the order they were added, so the log is copied onto descriptors 1 and
      // 2 before the close-from action below closes the original. The copies do not inherit
      // O_CLOEXEC.
      posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    }
  }
  // Nothing of the host (bus socket, listen socket, function pipes) reaches the engine.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked-signal mask and ignored signals survive exec, so the script is given an empty mask
  // and the default SIGPIPE action whatever the host has set for itself.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (fd >= 0) close(fd);
  if (rc != 0) {
    SLOG_ERROR("Run %s failed: %s\n", path.c_str(), strerror(rc));
    return -1;
  }
  SLOG_ALWAYS("Run %s (pid %d).\n", path.c_str(), int(pid));
  return pid;
}

// Unset, non-numeric, zero and negative values all give the default: "90" waits 90 seconds, "0"
// and "abc" wait 60.
int wait_seconds() {
  const char* v = getenv(FNH_EA_WAIT_ENV);
  return v && atoi(v) > 0 ? atoi(v) : FNH_EA_DEFAULT_WAIT_S;
}

}  // namespace

cJSON* build_fc_json_for_ea(const fc_record_t* fc, const char* role_arn, const char* product) {
  if (!fc) return nullptr;
  cJSON* f = cJSON_CreateObject();
  if (!f) return nullptr;
  bool vision = product && strcmp(product, "vision_profile") == 0;
  cJSON_AddStringToObject(f, "id", fc->function_id);
  cJSON_AddStringToObject(f, "accountId", fc->account_id);
  cJSON_AddStringToObject(f, "region", fc->region_id);
  cJSON_AddStringToObject(f, "serviceName", fc->service_name);
  cJSON_AddStringToObject(f, "functionName", fc->function_name);
  cJSON_AddStringToObject(f, "roleArn", role_arn ? role_arn : "");
  cJSON_AddStringToObject(f, "runMode", fc->run_mode);
  cJSON_AddStringToObject(f, "handler", fc->handler);
  cJSON_AddNumberToObject(f, "memory", double(fc->memory_limit));
  cJSON_AddNumberToObject(f, "timeout", double(fc->timeout));
  cJSON_AddStringToObject(f, "codeChecksum", fc->code_checksum);
  cJSON_AddStringToObject(f, "codeUrl", fc->code_url);
  cJSON_AddStringToObject(f, "authToken", fc->auth_token);
  cJSON_AddStringToObject(f, "driverConfig", "");
  cJSON_AddStringToObject(f, "privileged", "true");
  // The record holds the environment as JSON text; parsing it makes it a nested object instead of
  // a quoted string. Text that does not parse leaves the field out, and its content is kept from
  // the log.
  cJSON* env = cJSON_Parse(fc->env);
  if (env)
    cJSON_AddItemToObject(f, "environments", env);
  else
    SLOG_ERROR("[JSON Parse] environments failed: %s ", "(not shown)");
  bool python = strcmp(fc->runtime, "python3") == 0;
  // Only python3 functions of the vision product change their runtime name; the others keep the
  // record's.
  cJSON_AddStringToObject(f, "runtime", vision && python ? "openvino" : fc->runtime);
  if (vision) {
    cJSON* mounts = cJSON_AddArrayToObject(f, "mountDev");
    cJSON* m = cJSON_CreateObject();
    cJSON_AddStringToObject(m, "hostPath", "corvex_vol5");
    cJSON_AddStringToObject(m, "containerPath", "/corvex/run");
    cJSON_AddStringToObject(m, "permission", "rw");
    cJSON_AddItemToArray(mounts, m);
    if (fc->resource_type == 1 && strcmp(fc->function_name, "AccessControlDriver") == 0) {
      cJSON* ports = cJSON_AddArrayToObject(f, "portMapping");
      cJSON* p = cJSON_CreateObject();
      cJSON_AddNumberToObject(p, "hostPort", 10000);
      cJSON_AddNumberToObject(p, "containerPort", 10000);
      cJSON_AddStringToObject(p, "protocol", "tcp");
      cJSON_AddItemToArray(ports, p);
    }
  }
  return f;
}

bool fnh_ea_recv(void* conn, const char* data) {
  cJSON* root = cJSON_Parse(data ? data : "");
  JsonPtr guard(root, cJSON_Delete);
  const cJSON* type = root ? cJSON_GetObjectItemCaseSensitive(root, "requestType") : nullptr;
  // Text that is not JSON also ends here, as root is then null, and is left to the runtime path.
  if (!type) return false;
  if (!cJSON_IsString(type) || strlen(type->valuestring) > 32) return true;
  const char* t = type->valuestring;
  void* engine = engine_conn();
  // Handled before the sender check below, since no connection counts as the engine's until this
  // has succeeded. The same connection may register again.
  if (strcmp(t, "registerEA") == 0) {
    corvex::MutexLock<corvex::Mutex> lock(g_conn_mu);
    // The first registration holds until its connection closes: another connection cannot
    // take over the engine's requests, tokens and credentials.
    if (g_conn && g_conn != conn) {
      SLOG_WARN("registerEA from %p refused: the engine is registered on %p.\n", conn, g_conn);
      return true;
    }
    SLOG_ALWAYS("Receive registerEA request.\n");
    g_conn = conn;
    wss_admit(conn);
    g_conn_cv.notify_all();
    return true;
  }
  if (!engine || conn != engine) {
    SLOG_WARN("Engine message from %p, which is not the engine connection. Ignore it.\n", conn);
    return true;
  }
  // The handlers in table order; the received text is compared with each name's beginning.
  static const char* const kNames[] = {"GetCredential",  "DeployFunctions", "CreateFunction",
                                       "DeleteFunction", "InvokeFunction",  "Reset"};
  // The length is that of the received text, so a shortened name matches as well: "Delete" selects
  // "DeleteFunction", while "De" stops at "DeployFunctions", which comes first.
  size_t len = strlen(t);
  for (const char* name : kNames) {
    if (strncmp(t, name, len) != 0) continue;
    if (name == kNames[0])
      fc_ea_get_credential(conn, root);
    else
      handle_response(root);
    return true;
  }
  return true;
}

void fnh_ea_conn_closed(void* conn) {
  corvex::MutexLock<corvex::Mutex> lock(g_conn_mu);
  // Other connections close without effect. Clearing the pointer lets a new engine register; tasks
  // sent on the old connection stay listed until the next scan drops them.
  if (conn && conn == g_conn) {
    SLOG_WARN("EA connection %p closed.\n", conn);
    g_conn = nullptr;
  }
}

bool fnh_ea_connected() { return engine_conn() != nullptr; }

std::string fnh_ea_listen_address() {
  const char* iface_env = getenv(FNH_EA_IFACE_ENV);
  std::string iface = iface_env && iface_env[0] ? iface_env : FNH_EA_DEFAULT_IFACE;
  std::string ip;
  return ipv4_of(iface, ip) ? ip : std::string();
}

int fnh_ea_start_and_wait() {
  const char* iface_env = getenv(FNH_EA_IFACE_ENV);
  std::string iface = iface_env && iface_env[0] ? iface_env : FNH_EA_DEFAULT_IFACE;
  std::string ip;
  if (!ipv4_of(iface, ip)) {
    SLOG_ERROR("Quit start EA. get_gw_ip %s failed. \n", iface.c_str());
    return -1;
  }
  std::string log = corvex::run_path("/corvex/run/fnhost") + "/ea-start.log";
  // The engine is told the port this host listens on, whatever the default.
  if (run_script("start-ea.sh",
                 {"-d", ip + ":" + std::to_string(g_fnh.ws_port), "-l",
                  ip + ":" + std::to_string(FNH_EA_LOG_PORT)},
                 log) < 0)
    return -1;
  int limit = wait_seconds();
  corvex::MutexLock<corvex::Mutex> lock(g_conn_mu);
  // Each pass lasts at most one second, so `waited` counts seconds and the exit flag is looked at
  // about once a second.
  for (int waited = 0; !g_conn && waited < limit && !g_fnh.exit_flag.load(); ++waited) {
    SLOG_INFO("Waiting EA connect to fnhost...\n");
    // One second at most, so that the count of seconds waited holds: the registration
    // notifies at once.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Waiting releases g_conn_mu, which fnh_ea_recv needs to store the registration. The loop
    // absorbs spurious wake-ups, and the fixed deadline keeps them from lengthening the pass.
    while (!g_conn && g_conn_cv.wait_until(g_conn_mu, until) == std::cv_status::no_timeout) {
    }
  }
  if (g_conn) return 0;
  SLOG_ERROR("EA connect to fnhost timeout(%ds).\n", limit);
  return -1;
}

void fnh_ea_stop() {
  pid_t pid = run_script("stop-ea.sh", {}, "");
  if (pid <= 0) return;
  // The process watcher may reap it first; the pid descriptor reports its end either way.
  int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  struct pollfd p = {fd, POLLIN, 0};
  // A pid descriptor becomes readable when its process ends; after 5000 ms the host only logs and
  // goes on.
  if (poll(&p, 1, 5000) == 0) SLOG_WARN("stop-ea.sh still runs after 5 s.\n");
  close(fd);
  // WNOHANG keeps this from blocking on a script that still runs; if the watcher has already
  // reaped it, the call fails without consequence.
  waitpid(pid, nullptr, WNOHANG);
}

int fnh_ea_create(int index) {
  fc_record_t* fc = fc_at(index);
  char id[FNH_UUID_SIZE];
  if (get_uuid(id) != 0) {
    SLOG_ERROR("get_uuid failed. Deploy ea function failed.\n");
    return -1;
  }
  cJSON* root = request("CreateFunction", id);
  if (fc->deployed == 1) {
    cJSON* f = build_fc_json_for_ea(fc, g_fnh.region->shm->role_arn, fnh_product().c_str());
    if (!f) {
      SLOG_ERROR("build_fc_json_for_ea failed. Exit.\n");
      // add_ea_task has not taken the tree over yet, so it is deleted here.
      cJSON_Delete(root);
      return -1;
    }
    cJSON_AddItemToObject(root, "function", f);
  }
  ea_task task;
  task.request_id = id;
  task.on_response = on_create_response;
  task.fc_index = index;
  task.function_id = fc->function_id;
  return add_ea_task(root, std::move(task), "CreateFunction");
}

int fnh_ea_delete(int index) {
  fc_record_t* fc = fc_at(index);
  char id[FNH_UUID_SIZE];
  if (get_uuid(id) != 0) {
    SLOG_ERROR("get_uuid failed. Deploy ea function failed.\n");
    return -1;
  }
  // The whole description is read from the record, so this has to run before the slot is cleared.
  // It is built before the request object, which leaves nothing to free on failure.
  cJSON* f = build_fc_json_for_ea(fc, g_fnh.region->shm->role_arn, fnh_product().c_str());
  if (!f) {
    SLOG_ERROR("build_fc_json_for_ea failed. Exit.\n");
    return -1;
  }
  cJSON* root = request("DeleteFunction", id);
  cJSON_AddItemToObject(root, "function", f);
  ea_task task;
  task.request_id = id;
  task.on_response = on_plain_response;
  task.fc_index = index;
  task.function_id = fc->function_id;
  return add_ea_task(root, std::move(task), "DeleteFunction");
}

int fnh_ea_invoke(int index, const std::string& body, uint32_t hash_id) {
  if (index < 0 || index >= FNH_TABLE_SIZE || fc_at(index)->deployed != 1) {
    SLOG_ERROR("FuntionID:%s is not deployed. InvokeFunction Failed!",
               index >= 0 && index < FNH_TABLE_SIZE ? fc_at(index)->function_id : "");
    return -1;
  }
  fc_record_t* fc = fc_at(index);
  char id[FNH_UUID_SIZE];
  if (get_uuid(id) != 0) {
    SLOG_ERROR("[FC: invokeFC] get_uuid failed.\n");
    return -1;
  }
  // The cached index is read atomically because other threads may write it; an index outside the
  // table leads to a search by function id.
  int job = __atomic_load_n(&fc->job_index, __ATOMIC_RELAXED);
  if (job < 0 || job >= FNH_TABLE_SIZE)
    job = find_job_by_function_id(g_fnh.region, fc->function_id);
  // A function without a job entry is still invoked, just not counted. The count rises before the
  // send, so invocations that fail to go out are included.
  if (job >= 0) {
    // The same lock as the count of the host's own tasks.
    FnhSemLock lock(fnh_queue_mutex(index));
    g_fnh.region->shm->job_table[job].invoke_total++;
  }
  cJSON* root = request("InvokeFunction", id);
  cJSON_AddStringToObject(root, "id", fc->function_id);
  cJSON_AddStringToObject(root, "payload", body.c_str());
  ea_task task;
  task.request_id = id;
  task.hash_id = hash_id;
  task.on_response = on_invoke_response;
  task.fc_index = index;
  task.function_id = fc->function_id;
  return add_ea_task(root, std::move(task), "InvokeFunction");
}

void fnh_ea_reset() {
  {
    FnhSemLock lock(g_engine_mu);
    // Cleared before the reset is queued, or the reset's own entry would be lost. Answers to the
    // removed requests then match no task and are only logged.
    g_tasks.clear();
  }
  char id[FNH_UUID_SIZE];
  if (get_uuid(id) != 0) {
    SLOG_ERROR("[FC: reset] get_uuid failed.\n");
    return;
  }
  ea_task task;
  task.request_id = id;
  task.on_response = on_plain_response;
  add_ea_task(request("Reset", id), std::move(task), "Reset");
}

void fnh_ea_scan() {
  void* engine = engine_conn();
  int64_t now = fnh_mono_us();
  fnh_task_queue_t* q = &g_fnh.region->shm->engine_queue;
  FnhSemLock lock(g_engine_mu);
  // Restarted on each pass, so it holds the number of tasks the latest scan saw, while the other
  // counters accumulate.
  q->scan_count = 0;
  for (auto it = g_tasks.begin(); it != g_tasks.end();) {
    ea_task& t = *it;
    q->scan_count++;
    if (t.state == EA_TASK_SENT && engine && t.conn == engine) {
      // Used for tasks without a function, such as a reset, and when the slot no longer holds the
      // function the task was sent for; otherwise the function's own time-out applies.
      int limit = FNH_EA_DEFAULT_TIMEOUT_S;
      if (t.fc_index >= 0 && fc_at(t.fc_index)->deployed == 1 &&
          t.function_id == fc_at(t.fc_index)->function_id)
        limit = int(fc_at(t.fc_index)->timeout);
      // Whole seconds, rounded down: with a limit of 5, a task at 5.9 s counts as 5 and stays, and
      // it times out from 6 s on.
      int waited = int((now - t.sent_us) / 1000000);
      if (waited > limit) {
        SLOG_ERROR("[TIMEOUT][EA][invocation id:%" PRIu64 "] Task handle timeout(%d>%d seconds).\n",
                   t.invocation_id, waited, limit);
        t.state = EA_TASK_TIMEOUT;
        q->not_handled++;
      }
    } else if (t.state == EA_TASK_SENT) {
      SLOG_ERROR("[EA] [invocation id:%" PRIu64 "] Task connection is not availible(!= %p).\n",
                 t.invocation_id, engine);
      t.state = EA_TASK_DROPPED;
      q->not_handled++;
    } else if (t.state == EA_TASK_DONE || t.state == EA_TASK_FAILED) {
      // Answered tasks are counted here and erased in the same pass, so each enters the average
      // once.
      q->avg_process_us = fold(q->avg_process_us, t.finished_us - t.sent_us);
      q->answered++;
      if (t.state == EA_TASK_FAILED) q->answered_error++;
    }
    // Relies on the enum order: EA_TASK_SENT (1) is below EA_TASK_TIMEOUT (5) and stays, the final
    // states 5 to 8 are erased.
    if (t.state >= EA_TASK_TIMEOUT)
      it = g_tasks.erase(it);
    else
      ++it;
  }
}
