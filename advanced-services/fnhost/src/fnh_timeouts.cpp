/*
 * Drives the time-out scans from one thread loop: engine_mode adds fnh_ea_scan before the task and
 * pending scans, and without it the OnDemand check runs after them.
 */
#include "fnh_timeouts.h"

#include <pthread.h>
#include <unistd.h>

#include "fnh_engine.h"
#include "fnh_pending_requests.h"
#include "fnh_process.h"
#include "fnh_state.h"
#include "fnh_task_queue.h"

namespace {

void scan_tasks() {
  int64_t now = fnh_mono_us();
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    // A deploy or delete on the bus thread rewrites the record under the table lock.
    FnhTableLock table(g_fnh.region);
    if (g_fnh.region->shm->fc_table[i].deployed != 1) continue;
    // The stop runs with the table lock still held, because the guard lives until this iteration
    // ends.
    if (fnh_queue_scan(i, now)) fnh_stop_child(i);
  }
}

}  // namespace

void fnh_check_timeouts() {
  if (g_fnh.engine_mode) fnh_ea_scan();
  scan_tasks();
  fnh_pending_scan();
  if (!g_fnh.engine_mode) check_ondemand_function_timeout();
}

void* fnh_check_task_timeout(void*) {
  pthread_setname_np(pthread_self(), "fnh_check_task");
  while (!g_fnh.exit_flag.load()) {
    fnh_check_timeouts();
    sleep(1);
  }
  return nullptr;
}
