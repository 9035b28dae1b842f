// Lookups and free-slot searches on the function and job tables. Each scans the 64 slots in
// index order and returns the first matching index, or -1 (logged as noted).
#ifndef FNHOST_FNH_TABLE_H
#define FNHOST_FNH_TABLE_H

#include "fnh_region.h"

#define FNH_FUNCTION_ID_MAX 64

enum fnh_fd_kind {
  FNH_FD_STDOUT = 1,
  FNH_FD_STDERR = 2,
};

// A deployed function with this id; a miss logs at information level.
int find_fc_by_function_id(const fnh_region_t* region, const char* function_id);
// A deployed function with this auth token. An empty or NULL token finds nothing and logs
// nothing; a miss logs at warning level without the token itself.
int find_fc_by_token(const fnh_region_t* region, const char* token);
// A deployed function with both names.
int find_fc_by_service_function_name(const fnh_region_t* region, const char* service_name,
                                     const char* function_name);
// A deployed function one of whose output pipes is `fd`; `kind` (may be NULL) receives which.
int find_fc_by_fd(const fnh_region_t* region, int fd, int* kind);
// A deployed function with a running process whose runtime connection is `conn` (non-NULL).
int find_fc_by_conn(const fnh_region_t* region, const void* conn);

// The first fc_table slot not deployed, or -1 when all 64 are (logged at error level).
int fnh_find_open_place(const fnh_region_t* region);
// The first job_table slot not in use, or -1 when all 64 are (logged at error level).
int find_open_job_place(const fnh_region_t* region);

// The function id of a saved deploy request: its "resourceId", else its "config"."functionId"
// (texts of at most 64 characters). `out` holds FNH_FUNCTION_ID_MAX + 1 bytes. 0 or -1.
int get_function_id_from_raw(const char* raw, char* out);
// 1 when the job record is in use, its raw text contains the id and the id read back from the
// text equals it; else 0.
int job_record_matches(const job_record_t* job, const char* function_id);
// The first job record that matches the id, or -1.
int find_job_by_function_id(const fnh_region_t* region, const char* function_id);

#endif
