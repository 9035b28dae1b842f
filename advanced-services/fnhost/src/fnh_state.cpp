/*
 * Holds the shared host object and the helpers around it, where a bus send queues its message
 * before waking the loop and a stop sets its flags before waking the waiters, so that whoever
 * wakes finds the new state.
 */
#include "fnh_state.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "corvex/settings.h"

FnHost g_fnh;

FnHost::FnHost() { sem_init(&timer_wake, 0, 0); }

std::string fnh_log_level() {
  corvex::MutexLock<corvex::Mutex> lock(g_fnh.settings_mu);
  return g_fnh.log_level;
}

std::string fnh_product() {
  corvex::MutexLock<corvex::Mutex> lock(g_fnh.settings_mu);
  return g_fnh.product;
}

bool fnh_bus_send(const corvex::bus::Message& m) {
  if (!g_fnh.bus) return false;
  bool ok = g_fnh.bus.send(m);
  g_fnh.loop.wake();
  return ok;
}

bool fnh_feed_dog(const char* thread) {
  bool ok = corvex::bus::feed_dog(g_fnh.bus, FNH_OBJECT_PATH, FNH_SERVICE_NAME, thread, 30);
  g_fnh.loop.wake();
  return ok;
}

uint32_t fnh_local_id() {
  uint32_t id;
  // After 4294967295 the sum wraps to 0 and the loop draws again, giving 1; tasks use 0 for "no
  // waiting request".
  do {
    id = g_fnh.last_local_id.fetch_add(1) + 1;
  } while (id == 0);
  return id;
}

int64_t fnh_mono_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int32_t fnh_fold_us(int32_t avg, int64_t sample_us) {
  if (sample_us < 0) sample_us = 0;
  if (sample_us > INT32_MAX) sample_us = INT32_MAX;
  if (avg == 0) return int32_t(sample_us);
  // The sum is 64-bit and cannot overflow: 100 and 301 give 200.
  return int32_t((sample_us + avg) / 2);
}

bool fnh_path_under_run_dir(const char* path) {
  char real[PATH_MAX], root[PATH_MAX];
  if (!path || !realpath(path, real)) return false;
  if (!realpath(corvex::run_dir().c_str(), root)) return false;
  size_t n = strlen(root);
  if (strcmp(root, "/") == 0) return true;
  // The slash test keeps /run/ab out of /run/a and also refuses the run directory itself.
  return strncmp(real, root, n) == 0 && real[n] == '/';
}

void fnh_terminate(int sig) {
  g_fnh.stop_signal.store(sig);
  g_fnh.exit_flag.store(1);
  g_fnh.loop.stop();
  sem_post(&g_fnh.timer_wake);
  if (g_fnh.region) fnh_sem_post(&g_fnh.region->shm->exit_sem);
}
