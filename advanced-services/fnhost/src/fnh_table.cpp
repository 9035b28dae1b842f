/*
 * Searches the fixed tables of the shared region by linear scan and hands back slot indexes, with
 * -1 for a miss. The lookups take no lock themselves, so an index stays meaningful only while the
 * caller keeps the table from changing. A job is matched through the id read back from its saved
 * request text, so that search may parse JSON where the function lookups just compare fields.
 */
#include "fnh_table.h"

#include <cjson/cJSON.h>
#include <string.h>

#include "fnh_json.h"
#include "slog_macros.h"

namespace {

bool deployed(const fc_record_t* fc) { return fc->deployed == 1; }

}  // namespace

int find_fc_by_function_id(const fnh_region_t* region, const char* function_id) {
  if (!region || !function_id) return -1;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    const fc_record_t* fc = &region->shm->fc_table[i];
    if (deployed(fc) && strcmp(fc->function_id, function_id) == 0) return i;
  }
  SLOG_INFO("functionID=%s not deployed.\n", function_id);
  return -1;
}

int find_fc_by_token(const fnh_region_t* region, const char* token) {
  if (!region || !token || !token[0]) return -1;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    const fc_record_t* fc = &region->shm->fc_table[i];
    if (deployed(fc) && strcmp(fc->auth_token, token) == 0) return i;
  }
  // The presented token is a credential: it is not written to the log.
  SLOG_WARN("AuthToken=%s is not deployed.\n", "******");
  return -1;
}

int find_fc_by_service_function_name(const fnh_region_t* region, const char* service_name,
                                     const char* function_name) {
  if (!region || !service_name || !function_name) return -1;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    const fc_record_t* fc = &region->shm->fc_table[i];
    if (deployed(fc) && strcmp(fc->service_name, service_name) == 0 &&
        strcmp(fc->function_name, function_name) == 0)
      return i;
  }
  SLOG_WARN("serviceName=%s functionName=%s is not deployed.\n", service_name, function_name);
  return -1;
}

// `kind` is written only on a match; after a miss the caller's value is unchanged. Standard output
// is tested first, so a descriptor present in both fields reports as output.
int find_fc_by_fd(const fnh_region_t* region, int fd, int* kind) {
  if (!region) return -1;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    const fc_record_t* fc = &region->shm->fc_table[i];
    if (!deployed(fc)) continue;
    if (fc->stdout_fd == fd) {
      if (kind) *kind = FNH_FD_STDOUT;
      return i;
    }
    if (fc->stderr_fd == fd) {
      if (kind) *kind = FNH_FD_STDERR;
      return i;
    }
  }
  SLOG_WARN("fd=%d not match.\n", fd);
  return -1;
}

int find_fc_by_conn(const fnh_region_t* region, const void* conn) {
  if (!region) return -1;
  // NULL skips the scan: a running function whose connection was cleared holds NULL too and would
  // otherwise match.
  if (conn) {
    for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
      const fc_record_t* fc = &region->shm->fc_table[i];
      if (deployed(fc) && fc->process_running == 1 && region->fc_conn[i] == conn) return i;
    }
  }
  SLOG_WARN("connection=%p not match FC.\n", conn);
  return -1;
}

int fnh_find_open_place(const fnh_region_t* region) {
  if (!region) return -1;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i)
    if (region->shm->fc_table[i].deployed != 1) return i;
  SLOG_ERROR("fc_table is full: [%d].", FNH_TABLE_SIZE);
  return -1;
}

int find_open_job_place(const fnh_region_t* region) {
  if (!region) return -1;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i)
    if (region->shm->job_table[i].in_use != 1) return i;
  SLOG_ERROR("job_table is full: [%d].", FNH_TABLE_SIZE);
  return -1;
}

int get_function_id_from_raw(const char* raw, char* out) {
  if (!raw || !out) return -1;
  cJSON* root = cJSON_Parse(raw);
  if (!root) {
    SLOG_ERROR("[Json Parse] raw record is not JSON.\n");
    return -1;
  }
  int ret;
  // The presence of "resourceId" decides. Once it is there, "config" is not tried, even if reading
  // the id fails.
  if (cJSON_GetObjectItemCaseSensitive(root, "resourceId")) {
    ret = fnh_json_get_string(root, "resourceId", out, FNH_FUNCTION_ID_MAX + 1, FNH_FUNCTION_ID_MAX,
                              1);
  } else {
    const cJSON* config = fnh_json_get_object(root, "config", 1);
    ret = config ? fnh_json_get_string(config, "functionId", out, FNH_FUNCTION_ID_MAX + 1,
                                       FNH_FUNCTION_ID_MAX, 1)
                 : -1;
  }
  cJSON_Delete(root);
  return ret == 0 ? 0 : -1;
}

int job_record_matches(const job_record_t* job, const char* function_id) {
  if (!job || !function_id || !function_id[0] || job->in_use != 1) return 0;
  // The raw field may have been cut or written by another process: read it bounded.
  char raw[sizeof job->raw + 1];
  memcpy(raw, job->raw, sizeof job->raw);
  raw[sizeof job->raw] = '\0';
  // A cheap filter before the JSON parse. A hit proves little, so the exact comparison below
  // decides: searching for "ab" passes here when the saved id is "abc", but fails there.
  if (!strstr(raw, function_id)) return 0;
  char id[FNH_FUNCTION_ID_MAX + 1];
  if (get_function_id_from_raw(raw, id) != 0) return 0;
  return strcmp(id, function_id) == 0 ? 1 : 0;
}

// An empty or NULL id needs no test here, because job_record_matches answers 0 for it in each
// slot.
int find_job_by_function_id(const fnh_region_t* region, const char* function_id) {
  if (!region) return -1;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i)
    if (job_record_matches(&region->shm->job_table[i], function_id)) return i;
  return -1;
}
