// Byte layout of the function host's shared status region, mapped by the host and by the
// control tool. Every field has a fixed offset and size that do not depend on the host's word
// size; the compile-time checks at the end hold them in place. Integers are little-endian.
//
// Fields that once held process addresses (list heads, the runtime's connection) carry no
// address here: the lists and handles live in the host's private memory (fnh_region_t), and
// the bytes are kept as the layout reserves them.
#ifndef FNHOST_FNH_LAYOUT_H
#define FNHOST_FNH_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "fnh_sem.h"

#define FNH_TABLE_SIZE 64
#define FNH_REGION_SIZE 1629912

typedef struct fnh_timeval32 {
  int32_t tv_sec;  // wall clock
  int32_t tv_usec;
} fnh_timeval32_t;

typedef struct fnh_timespec32 {
  int32_t tv_sec;  // monotonic clock
  int32_t tv_nsec;
} fnh_timespec32_t;

// A task queue's counters and lock; the queued tasks themselves are private to the host.
typedef struct fnh_task_queue {
  uint32_t list_head[2];  // reserved, zero
  fnh_sem_t lock;         // initial value 1
  uint64_t last_invoke_id;
  uint64_t scan_count;
  uint64_t not_handled;    // engine queue only
  int32_t avg_process_us;  // engine queue only
  int32_t reserved0;
  uint64_t answered_error;   // engine queue only
  uint64_t answered;         // engine queue only
  int32_t get_task_pending;  // 1 while a runtime waits for a task
  int32_t reserved1;
  char get_task_request[688];  // copy of the waiting GET-TASK request
} fnh_task_queue_t;

// One saved deploy request.
typedef struct job_record {
  int32_t in_use;
  char raw[4032];  // compact JSON, at most 4031 characters
  int32_t reserved0;
  fnh_timeval32_t deploy_time;
  uint64_t invoke_total;
  uint8_t reserved1[48];
} job_record_t;

// One deployed function. Text fields are zero-terminated; limits in comments.
typedef struct fc_record {
  int32_t deployed;  // 1 = slot taken
  int32_t engine_deploy_status;
  int32_t resource_type;  // 0 function, 1 driver
  int32_t job_index;      // -1 while unknown
  uint8_t reserved0[8];
  uint64_t group_id;
  uint64_t memory_limit;  // bytes
  uint64_t timeout;       // seconds
  char package_type[20];
  char code_path[132];      // <= 128
  char config_path[260];    // <= 256
  char code_url[2052];      // <= 2048
  char code_checksum[68];   // <= 64
  char function_id[68];     // <= 64
  char service_name[132];   // <= 128
  char function_name[132];  // <= 128
  char driver_name[132];    // <= 128
  char account_id[132];     // <= 128
  char region_id[136];      // <= 64
  char run_mode[20];        // <= 16
  char trigger_type[20];    // <= 16
  char cron[260];           // <= 256
  char runtime[36];         // <= 32
  char handler[260];        // <= 256
  char auth_token[68];      // UUID text, 36
  uint64_t task_not_handled;
  uint64_t task_error;
  uint64_t task_answered;
  int32_t last_rtt_us;
  int32_t reserved1;
  int32_t avg_process_us;
  int32_t avg_wait_us;
  uint64_t req_not_handled;
  uint64_t req_error;
  uint64_t req_answered;
  int32_t req_avg_process_us;
  int32_t reserved2;
  int32_t process_running;
  int32_t reserved3;
  uint64_t mem_usage_kb;
  int32_t exit_status;
  int32_t stdout_fd;  // -1 when none
  int32_t stderr_fd;  // -1 when none
  int32_t exited;
  int32_t end_count;
  int32_t oom_kills;
  int32_t pid;
  fnh_timeval32_t start_time;
  fnh_timeval32_t end_time;
  fnh_timeval32_t last_invoke;
  fnh_timespec32_t last_invoke_mono;
  // Non-zero while a runtime connection is attached (the slot index + 1); the connection
  // handle itself is private to the host.
  uint32_t conn_ref;
  char env[16385];  // compact JSON object, <= 16384
  uint8_t padding0[3];
  char run_env[20];  // "release" or "develop"
  uint64_t debug_port;
  fnh_task_queue_t task_queue;
} fc_record_t;

typedef struct fnh_ws_bucket {
  uint32_t list_head[2];  // reserved, zero
  fnh_sem_t lock;
  uint64_t scan_count;
} fnh_ws_bucket_t;

typedef struct fnh_tag_list {
  uint32_t list_head[2];  // reserved, zero
  fnh_sem_t lock;
  uint8_t reserved[8];
} fnh_tag_list_t;

typedef struct fnh_shm {
  fnh_sem_t table_lock;  // guards both tables
  fnh_sem_t exit_sem;
  job_record_t job_table[FNH_TABLE_SIZE];
  uint8_t reserved0[136];
  fc_record_t fc_table[FNH_TABLE_SIZE];
  fnh_ws_bucket_t ws_buckets[FNH_TABLE_SIZE];
  fnh_tag_list_t tag_list;
  fnh_task_queue_t engine_queue;
  int32_t engine_mode;
  int32_t ws_port;
  char role_arn[257];  // <= 256
  uint8_t padding[7];
} fnh_shm_t;

#ifdef __cplusplus
#define FNH_AT(type, field, off) \
  static_assert(offsetof(type, field) == (off), #type "." #field " is at " #off)
#define FNH_SIZE(type, size) static_assert(sizeof(type) == (size), #type " has " #size " bytes")

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the region is little-endian");
FNH_SIZE(fnh_sem_t, 16);
FNH_SIZE(fnh_timeval32_t, 8);
FNH_SIZE(fnh_timespec32_t, 8);

FNH_SIZE(fnh_task_queue_t, 768);
FNH_AT(fnh_task_queue_t, lock, 8);
FNH_AT(fnh_task_queue_t, last_invoke_id, 24);
FNH_AT(fnh_task_queue_t, scan_count, 32);
FNH_AT(fnh_task_queue_t, not_handled, 40);
FNH_AT(fnh_task_queue_t, avg_process_us, 48);
FNH_AT(fnh_task_queue_t, answered_error, 56);
FNH_AT(fnh_task_queue_t, answered, 64);
FNH_AT(fnh_task_queue_t, get_task_pending, 72);
FNH_AT(fnh_task_queue_t, get_task_request, 80);

FNH_SIZE(job_record_t, 4104);
FNH_AT(job_record_t, raw, 4);
FNH_AT(job_record_t, deploy_time, 4040);
FNH_AT(job_record_t, invoke_total, 4048);

FNH_SIZE(fc_record_t, 21312);
FNH_AT(fc_record_t, engine_deploy_status, 4);
FNH_AT(fc_record_t, resource_type, 8);
FNH_AT(fc_record_t, job_index, 12);
FNH_AT(fc_record_t, group_id, 24);
FNH_AT(fc_record_t, memory_limit, 32);
FNH_AT(fc_record_t, timeout, 40);
FNH_AT(fc_record_t, package_type, 48);
FNH_AT(fc_record_t, code_path, 68);
FNH_AT(fc_record_t, config_path, 200);
FNH_AT(fc_record_t, code_url, 460);
FNH_AT(fc_record_t, code_checksum, 2512);
FNH_AT(fc_record_t, function_id, 2580);
FNH_AT(fc_record_t, service_name, 2648);
FNH_AT(fc_record_t, function_name, 2780);
FNH_AT(fc_record_t, driver_name, 2912);
FNH_AT(fc_record_t, account_id, 3044);
FNH_AT(fc_record_t, region_id, 3176);
FNH_AT(fc_record_t, run_mode, 3312);
FNH_AT(fc_record_t, trigger_type, 3332);
FNH_AT(fc_record_t, cron, 3352);
FNH_AT(fc_record_t, runtime, 3612);
FNH_AT(fc_record_t, handler, 3648);
FNH_AT(fc_record_t, auth_token, 3908);
FNH_AT(fc_record_t, task_not_handled, 3976);
FNH_AT(fc_record_t, task_error, 3984);
FNH_AT(fc_record_t, task_answered, 3992);
FNH_AT(fc_record_t, last_rtt_us, 4000);
FNH_AT(fc_record_t, avg_process_us, 4008);
FNH_AT(fc_record_t, avg_wait_us, 4012);
FNH_AT(fc_record_t, req_not_handled, 4016);
FNH_AT(fc_record_t, req_error, 4024);
FNH_AT(fc_record_t, req_answered, 4032);
FNH_AT(fc_record_t, req_avg_process_us, 4040);
FNH_AT(fc_record_t, process_running, 4048);
FNH_AT(fc_record_t, mem_usage_kb, 4056);
FNH_AT(fc_record_t, exit_status, 4064);
FNH_AT(fc_record_t, stdout_fd, 4068);
FNH_AT(fc_record_t, stderr_fd, 4072);
FNH_AT(fc_record_t, exited, 4076);
FNH_AT(fc_record_t, end_count, 4080);
FNH_AT(fc_record_t, oom_kills, 4084);
FNH_AT(fc_record_t, pid, 4088);
FNH_AT(fc_record_t, start_time, 4092);
FNH_AT(fc_record_t, end_time, 4100);
FNH_AT(fc_record_t, last_invoke, 4108);
FNH_AT(fc_record_t, last_invoke_mono, 4116);
FNH_AT(fc_record_t, conn_ref, 4124);
FNH_AT(fc_record_t, env, 4128);
FNH_AT(fc_record_t, run_env, 20516);
FNH_AT(fc_record_t, debug_port, 20536);
FNH_AT(fc_record_t, task_queue, 20544);

FNH_SIZE(fnh_ws_bucket_t, 32);
FNH_AT(fnh_ws_bucket_t, lock, 8);
FNH_AT(fnh_ws_bucket_t, scan_count, 24);
FNH_SIZE(fnh_tag_list_t, 32);
FNH_AT(fnh_tag_list_t, lock, 8);

FNH_SIZE(fnh_shm_t, FNH_REGION_SIZE);
FNH_AT(fnh_shm_t, exit_sem, 16);
FNH_AT(fnh_shm_t, job_table, 32);
FNH_AT(fnh_shm_t, reserved0, 262688);
FNH_AT(fnh_shm_t, fc_table, 262824);
FNH_AT(fnh_shm_t, ws_buckets, 1626792);
FNH_AT(fnh_shm_t, tag_list, 1628840);
FNH_AT(fnh_shm_t, engine_queue, 1628872);
FNH_AT(fnh_shm_t, engine_mode, 1629640);
FNH_AT(fnh_shm_t, ws_port, 1629644);
FNH_AT(fnh_shm_t, role_arn, 1629648);
FNH_AT(fnh_shm_t, padding, 1629905);

#undef FNH_AT
#undef FNH_SIZE
#endif

#endif
