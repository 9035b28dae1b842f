// The shared status region file "/corvex/run/fnhost/fnhost_shm_handle" (under the run
// directory) mapped read-write, with the host's private companions of its records.
#ifndef FNHOST_FNH_REGION_H
#define FNHOST_FNH_REGION_H

#include <stdint.h>

#include <atomic>

#include "fnh_layout.h"

#define FNH_REGION_PATH "/corvex/run/fnhost/fnhost_shm_handle"

// A mapping of the region plus what must not live in a file shared between processes.
typedef struct fnh_region {
  fnh_shm_t* shm;
  int fd;
  // Runtime connection of each function, NULL when none. The network thread reads it while
  // the bus and reaper threads clear it, without the table lock.
  std::atomic<void*> fc_conn[FNH_TABLE_SIZE];
  // The table lock of this mapping (shm->table_lock), as the thread-safety analysis sees it.
  FnhSemMutex table_mu;
} fnh_region_t;

enum fnh_region_mode {
  FNH_REGION_CREATE = 0,  // create the file (and its directory) when missing
  FNH_REGION_ATTACH = 1,  // the file must exist
};

// Opens and maps the region. The file is made exactly FNH_REGION_SIZE bytes and readable
// and writable by its owner only (it holds auth tokens). Returns a handle the caller closes
// with fnh_region_close, or NULL (logged).
fnh_region_t* fnh_region_open(int mode);
void fnh_region_close(fnh_region_t* region);

// Start-up of the host: clears the whole fc_table, re-creates every semaphore and queue and
// writes the engine mode, the WebSocket port and the group role (cut at 256 characters); the
// job_table is kept.
void fnh_region_prepare(fnh_region_t* region, int engine_mode, int ws_port, const char* role);

// Initialises a task-queue block: lock 1, counters zero, no waiting request.
void fnh_task_queue_init(fnh_task_queue_t* queue);

// Attaches (or with NULL detaches) the runtime connection of slot `index`.
void fnh_fc_set_conn(fnh_region_t* region, int index, void* conn);
void* fnh_fc_get_conn(const fnh_region_t* region, int index);

// Holds the region's table lock (guards fc_table and job_table) for a scope. Not recursive:
// code under it must not take it again. Where a slot's task-queue lock is needed too, the
// table lock is taken first.
class SCOPED_CAPABILITY FnhTableLock {
 public:
  explicit FnhTableLock(fnh_region_t* region) ACQUIRE(region->table_mu) : mu_(region->table_mu) {
    mu_.lock();
  }
  ~FnhTableLock() RELEASE() { mu_.unlock(); }
  FnhTableLock(const FnhTableLock&) = delete;
  FnhTableLock& operator=(const FnhTableLock&) = delete;

 private:
  FnhSemMutex& mu_;
};

// Saves a deploy request in job record `index`: in use, the raw text (cut at 4031
// characters), the deploy time now. The invocation total is kept. Returns 0 or -1.
int fnh_job_save(fnh_region_t* region, int index, const char* raw);

#endif
