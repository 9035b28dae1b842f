/*
 * Turns JSON deploy requests into running functions: a request is read into a private record,
 * checked, copied into a slot of the shared function table, and started through the engine or as a
 * child process. Two request formats exist, and both end in install_record. The batch entry points
 * also store each request's text in the shared job table and link the slot to it, which lets
 * fnh_job_reload deploy it again later. Deploying an id that is already deployed cleans the old
 * slot and its saved request first, so the text has to be saved after the deploy. Table changes
 * are made under FnhTableLock, released between steps.
 */
#include "fnh_deploy.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "corvex/settings.h"
#include "fnh_engine.h"
#include "fnh_errors.h"
#include "fnh_isolation.h"
#include "fnh_json.h"
#include "fnh_pending_requests.h"
#include "fnh_process.h"
#include "fnh_state.h"
#include "fnh_table.h"
#include "fnh_task_queue.h"
#include "fnh_uuid.h"
#include "slog_macros.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// The index is used unchecked, so it must lie in 0 to FNH_TABLE_SIZE - 1; a failed lookup's -1 has
// to be caught before calling this.
fc_record_t* fc_at(int i) { return &g_fnh.region->shm->fc_table[i]; }

// Links a deployed slot to its saved request. The task path reads the link under the slot's
// queue lock only, hence the atomic store.
void link_job(int slot, int job) {
  FnhTableLock lock(g_fnh.region);
  __atomic_store_n(&fc_at(slot)->job_index, job, __ATOMIC_RELAXED);
}

// The lock is released on return, so the answer can be out of date by the time the caller acts on
// it.
bool deployed_now(const char* function_id) {
  FnhTableLock lock(g_fnh.region);
  return find_fc_by_function_id(g_fnh.region, function_id) >= 0;
}

// Null and empty strings fail, which lets the callers below look at s[0] once this has returned
// true. `extra` lists the punctuation allowed besides letters and digits.
bool name_chars(const char* s, const char* extra) {
  if (!s || !s[0]) return false;
  // The cast matters: isalnum is undefined for negative values, which a plain char holding a
  // non-ASCII byte can have.
  for (const char* p = s; *p; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && !strchr(extra, *p)) return false;
  return true;
}

// stat follows symbolic links, so a link that leads to a directory counts as one.
bool is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The code path must be a directory under the run folder. 0 or 101501 (detail set).
int check_code_path(const fc_record_t* fc) {
  // Existence is tested before location, so a missing path outside the run folder is reported as
  // missing. The detail text is what the reply to the caller later carries.
  const char* path = fc->code_path;
  if (!is_dir(path)) {
    fnh_detail_set(FNH_DETAIL_NO_CODE_PATH, path);
    SLOG_ERROR(FNH_DETAIL_NO_CODE_PATH "\n", path);
    return ERROR_FC_PARAM_PARSE_FAIL;
  }
  if (!fnh_path_under_run_dir(path)) {
    fnh_detail_set("[codePath error] %s: Outside the run folder. The codePath must be under %s/.",
                   path, corvex::run_dir().c_str());
    SLOG_ERROR("[codePath error] %s: Outside the run folder.\n", path);
    return ERROR_FC_PARAM_PARSE_FAIL;
  }
  return 0;
}

int check_runtime(const fc_record_t* fc) {
  // strcmp gives 0 on a match, so the chain is true only when all three differ: for "python3" the
  // second term is 0 and the runtime is accepted.
  if (strcmp(fc->runtime, "nodejs8") && strcmp(fc->runtime, "python3") &&
      strcmp(fc->runtime, "c")) {
    fnh_detail_set(FNH_DETAIL_BAD_RUNTIME, fc->runtime);
    SLOG_ERROR(FNH_DETAIL_BAD_RUNTIME "\n", fc->runtime);
    return ERROR_FC_PARAM_PARSE_FAIL;
  }
  return 0;
}

// Stops at the first bad field, in the order id, name, handler, and names that one in the detail.
// It needs a filled record, so both deploy paths call it last before install_record.
int check_names(const fc_record_t* fc) {
  const char* what = nullptr;
  if (!fnh_valid_function_id(fc->function_id))
    what = "functionId";
  else if (!fnh_valid_function_name(fc->function_name))
    what = "functionName";
  else if (!fnh_valid_handler(fc->handler))
    what = "handler";
  if (!what) return 0;
  fnh_detail_set("[Deploy failed: functionID=%s] %s has illegal chars.", fc->function_id, what);
  SLOG_ERROR("[Deploy failed: functionID=%s] %s has illegal chars.\n", fc->function_id, what);
  return ERROR_FC_PARAM_PARSE_FAIL;
}

// A missing "triggers" key is fine and returns 0; a wrong type or a malformed entry returns -1.
// `job_format` affects just the log level for the missing key.
int read_triggers(const cJSON* root, fc_record_t* fc, bool job_format) {
  const cJSON* triggers = cJSON_GetObjectItemCaseSensitive(root, "triggers");
  if (!triggers) {
    if (job_format)
      SLOG_WARN("Get FC config triggers failed.");
    else
      SLOG_DEBUG("[FC:%s] tiggers is not set.", fc->function_name);
    return 0;
  }
  if (!cJSON_IsArray(triggers)) {
    SLOG_ERROR("[Json Parse] Get %s type error, should be cJSON_Array.", "triggers");
    return -1;
  }
  // Each entry overwrites the same fields. With a cron entry followed by one of type "x",
  // trigger_type ends as "x" while cron keeps the expression of the first.
  for (const cJSON* t = triggers->child; t; t = t->next) {
    if (fnh_json_get_string(t, "type", fc->trigger_type, sizeof fc->trigger_type, 16, 1) != 0)
      return -1;
    if (strcmp(fc->trigger_type, "cron") != 0) continue;
    const cJSON* content = fnh_json_get_object(t, "content", 1);
    if (!content || fnh_json_get_string(content, "cron", fc->cron, sizeof fc->cron, 256, 1) != 0)
      return -1;
  }
  return 0;
}

// Stores the variables as compact JSON text. No "environment" gives "{}", but an "environment"
// without a "variables" object is an error.
int read_environment(const cJSON* root, fc_record_t* fc) {
  const cJSON* env = cJSON_GetObjectItemCaseSensitive(root, "environment");
  if (!env) {
    snprintf(fc->env, sizeof fc->env, "{}");
    return 0;
  }
  const cJSON* vars = fnh_json_get_object(env, "variables", 1);
  if (!vars) return -1;
  char* text = cJSON_PrintUnformatted(vars);
  if (!text) return -1;
  size_t len = strlen(text);
  // The text needs one more byte for its terminator, so a length equal to the field size is
  // already too long. It is refused rather than cut, since cut JSON would not parse.
  if (len >= sizeof fc->env) {
    SLOG_ERROR("[FC:%s] environment value %s is too long > %d.\n", fc->function_name, "(not shown)",
               16384);
    free(text);
    return -1;
  }
  // len + 1 takes the terminator along.
  memcpy(fc->env, text, len + 1);
  free(text);
  return 0;
}

// Where a deploy format keeps a key: the item itself, its "content" object (job format) or its
// configuration (the file of the job format, the "config" object of the function format).
enum class From { kItem, kContent, kConfig };

// Borrowed pointers into parsed JSON, which must outlive the read. The function format has no
// content, and the job format has no config until its file is parsed, so a table may be read only
// when the sources its rows name are set.
struct Sources {
  const cJSON* item;
  const cJSON* content;
  const cJSON* config;
};

// One field of a deploy format, read by the JSON field rules into the record: a text of at most
// `limit` characters or a number. An absent optional key leaves the default. `check`, when
// set, runs right after the field is read and returns 0 or the item's error code.
struct FieldRow {
  // Selects the member of Sources in which the key is looked up.
  From from;
  const char* key;
  // When true, the record field must be a 64-bit unsigned integer, because read_fields copies
  // exactly that many bytes into it; `size` and `limit` are then not used.
  bool number;
  size_t offset;  // of the record field
  size_t size;    // of the record field
  int limit;
  bool required;
  // Null means no default is written and the field keeps the zeros of fresh_record.
  const char* text_default;
  uint64_t number_default;
  int (*check)(const fc_record_t* fc);
};

// Each macro fills three neighbouring members of FieldRow (number, offset, size), so reordering
// that struct breaks every table below.
#define FNH_TEXT(member) false, offsetof(fc_record_t, member), sizeof(fc_record_t::member)
#define FNH_NUMBER(member) true, offsetof(fc_record_t, member), sizeof(fc_record_t::member)

// Read in this order once "config" is parsed; the job format's "triggers" come first.
const FieldRow kJobItemFields[] = {
    {From::kContent, "origin", FNH_TEXT(code_url), 2048, true, nullptr, 0, nullptr},
    {From::kContent, "file", FNH_TEXT(code_path), 128, true, nullptr, 0, check_code_path},
    {From::kItem, "config", FNH_TEXT(config_path), 256, true, nullptr, 0, nullptr},
};

// Row order decides which error is reported: a bad "fcRuntime" is refused by its check before
// "codeChecksum" and the later rows are looked at.
const FieldRow kJobConfigFields[] = {
    {From::kConfig, "handler", FNH_TEXT(handler), 256, false, "index.handler", 0, nullptr},
    {From::kConfig, "functionId", FNH_TEXT(function_id), 64, true, nullptr, 0, nullptr},
    {From::kConfig, "functionName", FNH_TEXT(function_name), 128, true, nullptr, 0, nullptr},
    {From::kConfig, "serviceName", FNH_TEXT(service_name), 128, true, nullptr, 0, nullptr},
    {From::kConfig, "memorySize", FNH_NUMBER(memory_limit), 0, false, nullptr, 2097152000ull,
     nullptr},
    {From::kConfig, "runMode", FNH_TEXT(run_mode), 16, false, "LongLived", 0, nullptr},
    {From::kConfig, "fcRuntime", FNH_TEXT(runtime), 32, true, nullptr, 0, check_runtime},
    {From::kConfig, "codeChecksum", FNH_TEXT(code_checksum), 64, false, "codeChecksumDefault", 0,
     nullptr},
    {From::kConfig, "userId", FNH_TEXT(account_id), 128, false, "accountIdDefault", 0, nullptr},
    {From::kConfig, "regionId", FNH_TEXT(region_id), 64, false, "regionIdDefault", 0, nullptr},
    {From::kConfig, "timeout", FNH_NUMBER(timeout), 0, false, nullptr, 60, nullptr},
};

// After "runEnv" and "debugPort"; the runtime is checked once "timeout" is read.
const FieldRow kFunctionFields[] = {
    {From::kItem, "codePath", FNH_TEXT(code_path), 128, true, nullptr, 0, check_code_path},
    {From::kItem, "codeUrl", FNH_TEXT(code_url), 2048, false, "codeUrlDefault", 0, nullptr},
    {From::kConfig, "functionName", FNH_TEXT(function_name), 128, true, nullptr, 0, nullptr},
    {From::kConfig, "handler", FNH_TEXT(handler), 256, true, nullptr, 0, nullptr},
    {From::kConfig, "codeChecksum", FNH_TEXT(code_checksum), 64, false, "codeCheckSumDefault", 0,
     nullptr},
    {From::kConfig, "memorySize", FNH_NUMBER(memory_limit), 0, false, nullptr, 2097152000ull,
     nullptr},
    {From::kConfig, "serviceName", FNH_TEXT(service_name), 128, false, "serviceNameDefault", 0,
     nullptr},
    {From::kConfig, "accountId", FNH_TEXT(account_id), 128, false, "accountIdDefault", 0, nullptr},
    {From::kConfig, "regionId", FNH_TEXT(region_id), 64, false, "regionIdDefault", 0, nullptr},
    {From::kConfig, "runMode", FNH_TEXT(run_mode), 16, true, nullptr, 0, nullptr},
    {From::kConfig, "fcRuntime", FNH_TEXT(runtime), 32, true, nullptr, 0, nullptr},
    {From::kConfig, "timeout", FNH_NUMBER(timeout), 0, false, nullptr, 60, nullptr},
};

#undef FNH_TEXT
#undef FNH_NUMBER

// Fills `fc` from `rows` in order. 0, 101501 for a field that breaks the JSON field rules, or
// the code of a failed check; the fields after the failing one stay unread.
template <size_t N>
int read_fields(const Sources& from, const FieldRow (&rows)[N], fc_record_t* fc) {
  // The offsets in the rows are in bytes, hence the char pointer as base.
  char* base = reinterpret_cast<char*>(fc);
  for (const FieldRow& row : rows) {
    const cJSON* obj = row.from == From::kItem      ? from.item
                       : row.from == From::kContent ? from.content
                                                    : from.config;
    int got;
    if (row.number) {
      // Preloading the default means an absent optional key needs no separate branch: without
      // "timeout" the value stays 60 and is copied as it is.
      uint64_t value = row.number_default;
      got = fnh_json_get_u64(obj, row.key, &value, row.required);
      memcpy(base + row.offset, &value, sizeof value);
    } else {
      // The default goes into the record first and a present key overwrites it. A job file without
      // "runMode" thus ends with "LongLived".
      if (row.text_default) snprintf(base + row.offset, row.size, "%s", row.text_default);
      got = fnh_json_get_string(obj, row.key, base + row.offset, row.size, row.limit, row.required);
    }
    // Only a negative result is an error. An absent optional key yields a positive one and has to
    // pass here.
    if (got < 0) return ERROR_FC_PARAM_PARSE_FAIL;
    // The check sees the record as filled so far, so it may rely on its own field and on earlier
    // rows, not on later ones.
    if (row.check) {
      int rc = row.check(fc);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// The record is built outside the shared table, so a request that fails halfway leaves no
// half-filled slot. The three -1 values are needed because 0 is a valid table index and a valid
// file descriptor.
std::unique_ptr<fc_record_t> fresh_record() {
  std::unique_ptr<fc_record_t> fc(new fc_record_t);
  memset(fc.get(), 0, sizeof *fc);
  fc->job_index = -1;
  fc->stdout_fd = -1;
  fc->stderr_fd = -1;
  return fc;
}

// Steps shared by both formats once the record is filled: token, slot, start.
int install_record(fc_record_t* fc, int* slot) {
  char token[FNH_UUID_SIZE];
  // The token is made before the lock is taken and before a slot is chosen, so a failure here
  // leaves the table untouched.
  if (get_uuid(token) != 0) {
    SLOG_ERROR("[FC:%s] get_uuid for auth_token failed.\n", fc->function_name);
    return ERROR_FC_PARAM_PARSE_FAIL;
  }
  snprintf(fc->auth_token, sizeof fc->auth_token, "%s", token);
  int index;
  {
    // Finding the free slot and filling it share one lock; were it released in between, another
    // deploy could pick the same index.
    FnhTableLock lock(g_fnh.region);
    index = fnh_find_open_place(g_fnh.region);
    if (index < 0) {
      fnh_detail_set(FNH_DETAIL_TABLE_FULL, fc->function_id);
      SLOG_ERROR(FNH_DETAIL_TABLE_FULL "\n", fc->function_id);
      return ERROR_FC_DEPLOY_REACH_MAXSIZE;
    }
    // The function's private folder (its user's copy of the code) is ready before anything
    // can start it.
    if (fnh_fc_folder_prepare(index, fc->code_path) != 0) {
      // Nothing has been copied into the slot yet, so returning here leaves its record as it was.
      fnh_detail_set("[Deploy failed: functionID=%s] The function's folder cannot be made.",
                     fc->function_id);
      return ERROR_FC_DEPLOY_RUN_FC_FAIL;
    }
    // The task queue block at the end of the record stays as the slot has it.
    memcpy(fc_at(index), fc, offsetof(fc_record_t, task_queue));
    // Set after the copy, because the fresh record carries deployed = 0 and would overwrite the
    // flag.
    fc_at(index)->deployed = 1;
  }
  // The connection and the queue are cleared before the start below, so that a new runtime does
  // not meet state belonging to an earlier user of the slot.
  fnh_fc_set_conn(g_fnh.region, index, nullptr);
  fnh_task_queue_reset(index);
  // On success the index goes back to the caller, which needs it for link_job; on failure *slot is
  // left alone.
  if (slot) *slot = index;
  // With the engine, creation is handed to it. Otherwise a "LongLived" function is started at once
  // and other run modes are not started here. A failed start is only logged: the function stays
  // deployed and the result is still 0.
  if (g_fnh.engine_mode)
    fnh_ea_create(index);
  else if (strcmp(fc->run_mode, "LongLived") == 0 && process_exec(index) != 0)
    SLOG_ERROR("[RUN FC:%s] Failed. functionID=%s.\n", fc->function_name, fc->function_id);
  SLOG_ALWAYS("[Deploy FC:%s] Success. functionID=%s.\n", fc->function_name, fc->function_id);
  return 0;
}

// False means the file could not be opened. An empty file gives an empty string and true, and it
// is the JSON parse in the caller that then fails.
bool read_file(const char* path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Prints `item` compactly; false (detail set) when the job table could not hold it whole.
bool printable_for_save(const cJSON* item, const char* id, std::string& out) {
  // The batch functions call this before deploying, so that a request too long to be saved is
  // refused while the running function is still untouched.
  char* text = cJSON_PrintUnformatted(item);
  if (!text) return false;
  out = text;
  free(text);
  // A text of exactly FNH_RAW_MAX characters is still accepted.
  if (out.size() > FNH_RAW_MAX) {
    fnh_detail_set(
        "[Deploy failed: functionID=%s] Deploy request is too long to be saved: %d > %d.", id,
        int(out.size()), FNH_RAW_MAX);
    SLOG_ERROR("[Deploy failed: functionID=%s] Deploy request too long: %d > %d.\n", id,
               int(out.size()), FNH_RAW_MAX);
    return false;
  }
  return true;
}

// Reuses the job record that already holds this id, so saving twice does not take a second place.
// Returns the job table index, or -1 when no place is free.
int save_raw(const std::string& raw, const char* function_id) {
  FnhTableLock lock(g_fnh.region);
  int index = find_job_by_function_id(g_fnh.region, function_id);
  if (index < 0) index = find_open_job_place(g_fnh.region);
  if (index < 0) return -1;
  fnh_job_save(g_fnh.region, index, raw.c_str());
  SLOG_INFO("Save function to fc_table[%d].\n", index);
  return index;
}

// Returns the slot that was emptied, or -1 when the id is in no slot. The whole teardown runs
// under one table lock, so lock holders see the slot either in use or empty. `keep_engine` leaves
// the engine's side in place, as a redeploy asks for.
int fnh_stop_function_by_id(const char* function_id, int keep_engine) {
  FnhTableLock lock(g_fnh.region);
  int index = -1;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    // The first slot with this id is taken whether or not its deployed flag is set.
    if (fc_at(i)->function_id[0] && strcmp(fc_at(i)->function_id, function_id) == 0) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    SLOG_INFO("[Delete FC] Do not find function id:%s.\n", function_id);
    SLOG_ALWAYS("[Delete FC:No-match] Success. FuntionID=%s.\n", function_id);
    return -1;
  }
  fc_record_t* fc = fc_at(index);
  // Logged before the record is cleared, since the name is read from it.
  SLOG_ALWAYS("[Delete FC:%s] Success. FuntionID=%s.\n", fc->function_name, function_id);
  if (g_fnh.engine_mode && !keep_engine) fnh_ea_delete(index);
  fc->deployed = 0;
  // The child is stopped before its folder goes, as it runs from the copy of the code in there.
  fnh_stop_child(index);
  fnh_fc_folder_remove(index);
  // Clears up to the task queue block, which has its own reset below. The -1 values must be put
  // back afterwards, because zero would name a real job and real descriptors.
  memset(fc, 0, offsetof(fc_record_t, task_queue));
  fc->job_index = -1;
  fc->stdout_fd = -1;
  fc->stderr_fd = -1;
  fnh_fc_set_conn(g_fnh.region, index, nullptr);
  fnh_task_queue_reset(index);
  return index;
}

}  // namespace

// The leading dot is refused so that ".", ".." and hidden names do not pass: "my.func" is valid,
// ".func" is not.
bool fnh_valid_function_name(const char* s) { return name_chars(s, "-_.") && s[0] != '.'; }

// As for names, but ids may also contain ':' and '@'.
bool fnh_valid_function_id(const char* s) { return name_chars(s, "-_.:@") && s[0] != '.'; }

bool fnh_valid_handler(const char* s) {
  // Slashes are allowed inside, so a module may sit in a subfolder, but absolute paths and a
  // leading dot are refused.
  if (!name_chars(s, "-_./") || s[0] == '/' || s[0] == '.') return false;
  // "module.function": a module part and a function part, neither empty.
  const char* dot = strrchr(s, '.');
  // For "src/index.handler" the last dot splits "src/index" from "handler" and passes. "index."
  // has no function part, "src/.handler" no module name, and "index.d/handler" has a slash after
  // its last dot. Reading dot[-1] stays inside the string because the first character is known not
  // to be a dot.
  if (!dot || dot[1] == '\0' || dot[-1] == '/' || strchr(dot, '/')) return false;
  // Refuses ".." anywhere and path parts that start with a dot, such as "a/.b/c.run", whose last
  // dot alone looks fine.
  return strstr(s, "..") == nullptr && strstr(s, "/.") == nullptr;
}

// Job format: the item names a configuration file, and most fields come from that file rather than
// from the request. On success *slot holds the table index; on failure the error code is returned.
int fnh_deploy_job(const cJSON* item, int* slot) {
  auto rec = fresh_record();
  fc_record_t* fc = rec.get();
  // Everything with an initializer is declared before the first goto, because C++ does not allow a
  // jump past an initialization into its scope.
  char id[65] = "", name[129] = "", type[33] = "";
  int rc = ERROR_FC_PARAM_PARSE_FAIL;
  std::string config_text;
  JsonPtr config(nullptr, cJSON_Delete);
  Sources from = {item, nullptr, nullptr};

  if (fnh_json_get_string(item, "resourceId", id, sizeof id, 64, 1) != 0) goto failed;
  // The old instance goes as soon as the id is known, before the rest is checked, so a request
  // that fails further down leaves the function undeployed. The 1 keeps the engine's side for the
  // new instance.
  if (deployed_now(id)) cleanFunctionById(id, 1);
  if (fnh_json_get_string(item, "resourceName", name, sizeof name, 128, 1) != 0 ||
      fnh_json_get_string(item, "resourceType", type, sizeof type, 32, 1) != 0)
    goto failed;
  if (strcmp(type, "function") == 0) {
    fc->resource_type = 0;
  } else if (strcmp(type, "driver") == 0) {
    fc->resource_type = 1;
  } else {
    SLOG_ERROR("resourceType:%s should be function or driver. Ignore!\n", type);
    goto failed;
  }
  fc->job_index = -1;
  fc->group_id = 0;
  snprintf(fc->package_type, sizeof fc->package_type, "zip");
  from.content = fnh_json_get_object(item, "content", 1);
  if (!from.content) goto failed;
  if ((rc = read_fields(from, kJobItemFields, fc)) != 0) goto failed;
  // A successful read_fields left rc at 0. Without this reset the gotos below that do not set rc
  // would report success for a failed deploy.
  rc = ERROR_FC_PARAM_PARSE_FAIL;
  // The path comes from the request, so its location is tested first and the file is opened only
  // when it lies under the run folder.
  if (!fnh_path_under_run_dir(fc->config_path) || !read_file(fc->config_path, config_text)) {
    SLOG_ERROR("read_file %s failed.", fc->config_path);
    goto failed;
  }
  // The smart pointer frees the tree on both exits; from.config merely borrows it.
  config.reset(cJSON_Parse(config_text.c_str()));
  if (!config || !cJSON_IsObject(config.get())) {
    SLOG_ERROR("get FC config root failed: %s", config_text.c_str());
    goto failed;
  }
  from.config = config.get();
  if (read_triggers(from.config, fc, true) != 0) goto failed;
  if ((rc = read_fields(from, kJobConfigFields, fc)) != 0) goto failed;
  rc = ERROR_FC_PARAM_PARSE_FAIL;
  memset(fc->driver_name, 0, sizeof fc->driver_name);
  // "driverName" is required for drivers and not read for functions.
  if (fc->resource_type == 1 && fnh_json_get_string(from.config, "driverName", fc->driver_name,
                                                    sizeof fc->driver_name, 128, 1) != 0)
    goto failed;
  if (read_environment(from.config, fc) != 0) goto failed;
  snprintf(fc->run_env, sizeof fc->run_env, "release");
  if ((rc = check_names(fc)) != 0) goto failed;
  if ((rc = install_record(fc, slot)) != 0) goto failed;
  return 0;

failed:
  // When the failure came before "functionName" was read, the resourceName of the item is logged
  // instead.
  SLOG_ERROR("[Deploy FC:%s] Failed. functionID=%s.\n",
             fc->function_name[0] ? fc->function_name : name, id);
  return rc;
}

// Function format: the configuration is an object inside the request, so no file is read. Unlike
// the job format it accepts "runEnv", "debugPort" and "roleArn".
int fnh_deploy_function(const cJSON* item, int* slot) {
  auto rec = fresh_record();
  fc_record_t* fc = rec.get();
  int rc = ERROR_FC_PARAM_PARSE_FAIL;
  char role[257] = "";
  int has_role = 0;
  const cJSON* config = fnh_json_get_object(item, "config", 1);
  if (!config) goto failed;
  if (fnh_json_get_string(config, "functionId", fc->function_id, sizeof fc->function_id, 64, 1) !=
      0)
    goto failed;
  if (deployed_now(fc->function_id)) cleanFunctionById(fc->function_id, 1);
  fc->job_index = -1;
  // The default is written first; the read below overwrites it if "runEnv" is present, and only a
  // malformed value fails.
  snprintf(fc->run_env, sizeof fc->run_env, "release");
  if (fnh_json_get_string(item, "runEnv", fc->run_env, sizeof fc->run_env, 16, 0) < 0) goto failed;
  if (strcmp(fc->run_env, "develop") == 0) {
    if (fnh_json_get_u64(item, "debugPort", &fc->debug_port, 1) != 0) goto failed;
    // Both ends are allowed: 1024 and 65535 pass, 1023 and 65536 do not. The port is required, and
    // checked, only for "develop".
    if (fc->debug_port < 1024 || fc->debug_port > 65535) {
      fnh_detail_set(FNH_DETAIL_BAD_DEBUG_PORT, fc->function_id,
                     (unsigned long long)fc->debug_port);
      SLOG_ERROR(FNH_DETAIL_BAD_DEBUG_PORT "\n", fc->function_id,
                 (unsigned long long)fc->debug_port);
      goto failed;
    }
    // A runtime waiting for its debugger runs whatever code the debugger's client sends: only
    // a host started for debugging runs one.
    if (!g_fnh.debug_allowed) {
      fnh_detail_set(FNH_DETAIL_DEBUG_OFF, fc->function_id);
      SLOG_ERROR(FNH_DETAIL_DEBUG_OFF "\n", fc->function_id);
      goto failed;
    }
  }
  snprintf(fc->package_type, sizeof fc->package_type, "zip");
  if ((rc = read_fields(Sources{item, nullptr, config}, kFunctionFields, fc)) != 0 ||
      (rc = check_runtime(fc)) != 0)
    goto failed;
  rc = ERROR_FC_PARAM_PARSE_FAIL;
  if (read_environment(config, fc) != 0 || read_triggers(config, fc, false) != 0) goto failed;
  // The result has three cases: 0 when the role was read, 1 when the key is absent, negative when
  // it is malformed. The value is kept aside until the install has succeeded.
  has_role = fnh_json_get_string(item, "roleArn", role, sizeof role, 256, 0);
  if (has_role < 0) goto failed;
  if (has_role == 1) SLOG_DEBUG("[FC:%s] roleArn is not set. Ignore it.", fc->function_name);
  if ((rc = check_names(fc)) != 0) goto failed;
  if ((rc = install_record(fc, slot)) != 0) goto failed;
  // The region holds a single role for all functions, so the last deploy that names one wins and a
  // deploy without one keeps the current value. Clearing first removes the tail of a longer
  // earlier role.
  if (has_role == 0) {
    char* dst = g_fnh.region->shm->role_arn;
    memset(dst, 0, sizeof g_fnh.region->shm->role_arn);
    snprintf(dst, sizeof g_fnh.region->shm->role_arn, "%s", role);
  }
  return 0;

failed:
  SLOG_ERROR("[Deploy FC:%s] Failed. functionID=%s.\n", fc->function_name, fc->function_id);
  return rc;
}

// Deploys each item in turn and goes on after a failed one. If `outcome` is given, the caller owns
// the array put there and must free it, also when an error is returned; it stays null if the text
// could not be parsed as an array.
int fnh_deploy_jobs(const char* text, cJSON** outcome) {
  if (outcome) *outcome = nullptr;
  if (!text || !text[0]) {
    SLOG_ERROR("str_functions is Empty!");
    return ERROR_FC_PARAM_PARSE_FAIL;
  }
  cJSON* root = cJSON_Parse(text);
  JsonPtr guard(root, cJSON_Delete);
  if (!root || !cJSON_IsArray(root)) {
    SLOG_ERROR("get json root failed: %s", text);
    return ERROR_FC_PARAM_PARSE_FAIL;
  }
  cJSON* out = cJSON_CreateArray();
  if (!out) return ERROR_FNHOST_HANDLE_FAIL;
  if (outcome) *outcome = out;
  // The guard is empty when the caller takes the array and otherwise frees it on each return.
  JsonPtr out_guard(outcome ? nullptr : out, cJSON_Delete);
  // `result` keeps the code of the latest failure: if the second of three items fails with 101501
  // and the third succeeds, the batch returns 101501.
  int result = 0, n = 0;
  for (const cJSON* item = root->child; item; item = item->next, ++n) {
    char id[65], name[129], type[33];
    if (fnh_json_get_string(item, "resourceId", id, sizeof id, 64, 1) != 0 ||
        fnh_json_get_string(item, "resourceName", name, sizeof name, 128, 1) != 0 ||
        fnh_json_get_string(item, "resourceType", type, sizeof type, 32, 1) != 0) {
      // The batch stops at the first item that cannot even be named.
      return result ? result : ERROR_FC_PARAM_PARSE_FAIL;
    }
    cJSON* o = cJSON_CreateObject();
    if (!o) return ERROR_FNHOST_HANDLE_FAIL;
    // The array owns the entry from here on, so it needs no guard of its own.
    cJSON_AddItemToArray(out, o);
    cJSON_AddStringToObject(o, "resourceId", id);
    cJSON_AddStringToObject(o, "resourceType", type);
    cJSON_AddStringToObject(o, "data", "{}");
    std::string raw;
    int slot = -1;
    int rc = printable_for_save(item, id, raw) ? fnh_deploy_job(item, &slot)
                                               : ERROR_FC_DEPLOY_REACH_MAXSIZE;
    char message[FNH_DETAIL_MSG_SIZE];
    if (rc != 0) {
      // Called straight after the failure, so that the detail set for this item ends up in its own
      // message and not in that of the next.
      fnh_reply_message(rc, message, sizeof message);
      cJSON_AddNumberToObject(o, "code", rc);
      cJSON_AddStringToObject(o, "message", message);
      result = rc;
      SLOG_ERROR("[FC:%s] Deploy failed. Index=%d.\n", name, n);
      continue;
    }
    // Saving must follow the deploy: deploying an id again clears its job record, so text saved
    // earlier would be lost.
    int saved = save_raw(raw, id);
    if (saved < 0) {
      SLOG_ERROR("[FC:%s] Save function failed.\n", name);
      cJSON_AddNumberToObject(o, "code", ERROR_FC_DEPLOY_REACH_MAXSIZE);
      cJSON_AddStringToObject(o, "message", fnh_error_name(ERROR_FC_DEPLOY_REACH_MAXSIZE));
      result = ERROR_FC_DEPLOY_REACH_MAXSIZE;
      continue;
    }
    cJSON_AddNumberToObject(o, "code", corvex::kOk);
    cJSON_AddStringToObject(o, "message", "success");
    // Safe to index with `slot`, as a successful deploy has set it.
    link_job(slot, saved);
    SLOG_INFO("Record function save id: %d.", saved);
  }
  return result;
}

// In contrast to the job batch, this one ends at the first failure and returns its code. Items
// before it stay deployed and saved, and later ones are not looked at.
int fnh_deploy_functions(const char* text) {
  if (!text || !text[0]) {
    SLOG_ERROR("str_functions is Empty!");
    return ERROR_FC_PARAM_PARSE_FAIL;
  }
  cJSON* root = cJSON_Parse(text);
  JsonPtr guard(root, cJSON_Delete);
  if (!root) {
    SLOG_ERROR("get json root failed: %s", text);
    return ERROR_FC_PARAM_PARSE_FAIL;
  }
  const cJSON* functions = cJSON_GetObjectItemCaseSensitive(root, "functions");
  if (!cJSON_IsArray(functions)) {
    SLOG_INFO("No functions object in deploy request:%s \n", text);
    return ERROR_FC_PARAM_PARSE_FAIL;
  }
  for (const cJSON* item = functions->child; item; item = item->next) {
    const cJSON* config = fnh_json_get_object(item, "config", 1);
    char id[65], name[129];
    if (!config || fnh_json_get_string(config, "functionId", id, sizeof id, 64, 1) != 0 ||
        fnh_json_get_string(config, "functionName", name, sizeof name, 128, 1) != 0)
      return ERROR_FC_PARAM_PARSE_FAIL;
    std::string raw;
    if (!printable_for_save(item, id, raw)) return ERROR_FC_DEPLOY_REACH_MAXSIZE;
    int slot = -1;
    int rc = fnh_deploy_function(item, &slot);
    if (rc != 0) return rc;
    int saved = save_raw(raw, id);
    if (saved < 0) {
      SLOG_ERROR("[FC:%s] Save function failed.\n", name);
      return ERROR_FC_DEPLOY_REACH_MAXSIZE;
    }
    link_job(slot, saved);
    SLOG_INFO("Record function save id: %d.", saved);
  }
  return 0;
}

int saveFunction(const cJSON* item, const char* function_id) {
  char* text = cJSON_PrintUnformatted(item);
  if (!text) return -1;
  std::string raw = text;
  free(text);
  return save_raw(raw, function_id);
}

// Removes both traces of a function: its slot and its saved request. The result speaks of the
// request alone: -1 can also mean that a function was stopped but had no saved text. `function_id`
// must not point into the table record, which is cleared before the second lookup uses the id.
int cleanFunctionById(const char* function_id, int keep_engine) {
  if (!function_id) return -1;
  SLOG_INFO("Clean functionID:%s\n", function_id);
  // The result is not needed: a saved request is removed even when no slot holds the function.
  fnh_stop_function_by_id(function_id, keep_engine);
  FnhTableLock lock(g_fnh.region);
  int index = find_job_by_function_id(g_fnh.region, function_id);
  if (index < 0) {
    SLOG_INFO("Not find FuntionID:%s \n", function_id);
    return -1;
  }
  memset(&g_fnh.region->shm->job_table[index], 0, sizeof(job_record_t));
  SLOG_INFO("Clean functionID=%s in fc_table[%d].\n", function_id, index);
  return index;
}

// Gives each listed function a new token and stops its child, leaving the slot deployed and the
// saved request alone. Null text is treated as empty and fails to parse.
int fnh_restart_functions(const char* text) {
  cJSON* root = cJSON_Parse(text ? text : "");
  JsonPtr guard(root, cJSON_Delete);
  const cJSON* functions = root ? cJSON_GetObjectItemCaseSensitive(root, "functions") : nullptr;
  if (!cJSON_IsArray(functions)) {
    SLOG_INFO("No functions object in deploy request:%s \n", text ? text : "");
    return ERROR_FC_PARAM_PARSE_FAIL;
  }
  for (const cJSON* item = functions->child; item; item = item->next) {
    char id[65];
    if (fnh_json_get_string(item, "functionId", id, sizeof id, 64, 1) != 0)
      return ERROR_FC_PARAM_PARSE_FAIL;
    // Taken anew for each item, so other threads get a turn at the table between two restarts.
    FnhTableLock lock(g_fnh.region);
    int index = -1;
    for (int i = 0; i < FNH_TABLE_SIZE; ++i)
      if (fc_at(i)->deployed == 1 && strcmp(fc_at(i)->function_id, id) == 0) index = i;
    if (index < 0) {
      // An unknown id is skipped and does not change the result, so 0 does not prove that each
      // function was found.
      SLOG_WARN("[Restart FC] Do not find function id:%s.\n", id);
      continue;
    }
    fc_record_t* fc = fc_at(index);
    SLOG_ALWAYS("[Restart FC:%s] Success. FuntionID=%s.\n", fc->function_name, id);
    // The token is replaced before the child is stopped, so a process started after that finds the
    // new one. If no token can be made, the old one stays and the restart goes on.
    char token[FNH_UUID_SIZE];
    if (get_uuid(token) == 0)
      snprintf(fc->auth_token, sizeof fc->auth_token, "%s", token);
    else
      SLOG_ERROR("[FC:%s] get_uuid for auth_token failed.\n", fc->function_name);
    if (g_fnh.engine_mode) fnh_ea_create(index);
    fnh_stop_child(index);
  }
  return 0;
}

// Expects a bare array of items with "resourceId", not an object with "functions". Unknown ids are
// no error; a malformed item ends the batch with the earlier ones already deleted.
int fnh_delete_functions(const char* text) {
  cJSON* root = cJSON_Parse(text ? text : "");
  JsonPtr guard(root, cJSON_Delete);
  if (!root || !cJSON_IsArray(root)) return ERROR_FC_PARAM_PARSE_FAIL;
  for (const cJSON* item = root->child; item; item = item->next) {
    char id[65];
    if (fnh_json_get_string(item, "resourceId", id, sizeof id, 64, 1) != 0)
      return ERROR_FC_PARAM_PARSE_FAIL;
    cleanFunctionById(id, 0);
  }
  return 0;
}

// Empties all slots and saved requests under one lock, so no deploy can slip in between two slots.
// The engine and the buckets are reset after it is released.
void fnh_reset() {
  {
    FnhTableLock lock(g_fnh.region);
    // Without this, the next fnh_job_reload would bring the functions back.
    memset(g_fnh.region->shm->job_table, 0, sizeof g_fnh.region->shm->job_table);
    for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
      fc_record_t* fc = fc_at(i);
      fc->deployed = 0;
      fnh_stop_child(i);
      // Has to come before the memset, which erases the id that tells whether the slot was in use.
      if (fc->function_id[0]) fnh_fc_folder_remove(i);
      memset(fc, 0, offsetof(fc_record_t, task_queue));
      fc->job_index = -1;
      fc->stdout_fd = -1;
      fc->stderr_fd = -1;
      fnh_fc_set_conn(g_fnh.region, i, nullptr);
      fnh_task_queue_reset(i);
    }
  }
  if (g_fnh.engine_mode) fnh_ea_reset();
  fnh_ws_buckets_clear();
}

// Deploys each saved request again. If the engine cannot be started nothing is touched, so the
// requests are still there for a later attempt.
void fnh_job_reload() {
  if (g_fnh.engine_mode && fnh_ea_start_and_wait() != 0) return;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    job_record_t* job = &g_fnh.region->shm->job_table[i];
    // A function deployed since start-up (while the host waited for the engine) has its
    // record here already; redeploying it clears that record, which is put back below so
    // that the function still comes back after the next restart. Deploy requests arrive on
    // the bus thread meanwhile: the record is read and written under the table lock.
    job_record_t saved;
    {
      FnhTableLock lock(g_fnh.region);
      saved = *job;
    }
    if (saved.in_use != 1) continue;
    // One byte longer than the stored field, so the text is terminated even if it fills that field
    // completely.
    char raw[sizeof job->raw + 1];
    memcpy(raw, saved.raw, sizeof job->raw);
    raw[sizeof job->raw] = '\0';
    char function_id[FNH_FUNCTION_ID_MAX + 1];
    // Applies only without the engine; with it, the request is deployed again and its record
    // restored further down.
    if (!g_fnh.engine_mode && raw[0] && get_function_id_from_raw(raw, function_id) == 0 &&
        deployed_now(function_id)) {
      // Deployed since start-up, so this record is that request's own: deploying it again
      // would kill the process just started and change its token under its runtime.
      continue;
    }
    // A record marked in use but without text cannot be deployed, so its place is freed.
    if (!raw[0]) {
      SLOG_ERROR("function_info is Empty!");
      FnhTableLock lock(g_fnh.region);
      memset(job, 0, sizeof *job);
      continue;
    }
    cJSON* root = cJSON_Parse(raw);
    JsonPtr guard(root, cJSON_Delete);
    int slot = -1;
    int rc;
    // The format is told by the top-level "resourceId" key, which the job format requires;
    // anything else is taken as the function format.
    if (!root) {
      SLOG_ERROR("get JSON root failed: %s", raw);
      rc = ERROR_FC_PARAM_PARSE_FAIL;
    } else if (cJSON_GetObjectItemCaseSensitive(root, "resourceId")) {
      rc = fnh_deploy_job(root, &slot);
    } else {
      rc = fnh_deploy_function(root, &slot);
    }
    if (rc == 0) {
      {
        FnhTableLock lock(g_fnh.region);
        // Written back only if the place is still free, so a request saved there in the meantime
        // is not overwritten.
        if (job->in_use != 1) *job = saved;
      }
      link_job(slot, i);
      SLOG_INFO("Record function save id: %d.", i);
    } else {
      SLOG_ERROR("[FC reload Failed] Clean jobinfo=%s\n", raw);
      {
        FnhTableLock lock(g_fnh.region);
        // A request that fails is dropped, so it is not tried again at the next start.
        memset(job, 0, sizeof *job);
      }
      // No reply carries this failure: its detail must not reach the next caller.
      char unused[FNH_DETAIL_MSG_SIZE];
      fnh_reply_message(rc, unused, sizeof unused);
    }
  }
}
