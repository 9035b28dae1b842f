/*
 * Maps the shared status file and brings its records to a known start state. fnh_region_open
 * returns a heap handle that pairs the mapping with data valid only in this process: the
 * connection pointers and the wrapper of the table lock. The host then runs fnh_region_prepare,
 * which creates the semaphores, so no lock of the region may be taken before it. Connections and
 * deploy requests are stored by slot index after that.
 */
#include "fnh_region.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "corvex/settings.h"
#include "slog_macros.h"

namespace {

std::string region_path() { return corvex::run_path(FNH_REGION_PATH); }

}  // namespace

fnh_region_t* fnh_region_open(int mode) {
  std::string path = region_path();
  if (mode == FNH_REGION_CREATE) {
    std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty() && corvex::make_dirs(dir, 0755) != 0) {
      SLOG_ERROR("mkdir %s failed: %s\n", dir.c_str(), strerror(errno));
      return nullptr;
    }
  }
  // Attaching leaves out O_CREAT, so a missing file is an error there. O_CLOEXEC keeps the
  // descriptor from passing into programs started by exec.
  int flags = O_RDWR | O_CLOEXEC | (mode == FNH_REGION_CREATE ? O_CREAT : 0);
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) {
    SLOG_ERROR("open %s failed: %s\n", path.c_str(), strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SLOG_ERROR("stat %s failed: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return nullptr;
  }
  // A file left by an older start may be open to others; the tokens in it are not theirs.
  if ((st.st_mode & 077) != 0 && st.st_uid == geteuid()) fchmod(fd, 0600);
  // The size must be right before the mapping is used, since touching a mapped page past the end
  // of the file raises SIGBUS.
  if (st.st_size != FNH_REGION_SIZE && ftruncate(fd, FNH_REGION_SIZE) != 0) {
    SLOG_ERROR("resize %s failed: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, FNH_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    SLOG_ERROR("mmap %s failed: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return nullptr;
  }
  fnh_region_t* r = static_cast<fnh_region_t*>(calloc(1, sizeof(fnh_region_t)));
  if (!r) {
    munmap(p, FNH_REGION_SIZE);
    close(fd);
    return nullptr;
  }
  r->shm = static_cast<fnh_shm_t*>(p);
  r->fd = fd;
  // The handle comes zeroed from calloc and the mutex has no default constructor, so it is built
  // in place, bound to the semaphore inside the mapping.
  new (&r->table_mu) FnhSemMutex(&r->shm->table_lock);
  return r;
}

void fnh_region_close(fnh_region_t* region) {
  if (!region) return;
  if (region->shm) munmap(region->shm, FNH_REGION_SIZE);
  if (region->fd >= 0) close(region->fd);
  free(region);
}

void fnh_task_queue_init(fnh_task_queue_t* queue) {
  memset(queue, 0, sizeof *queue);
  fnh_sem_init(&queue->lock, 1);
}

void fnh_region_prepare(fnh_region_t* region, int engine_mode, int ws_port, const char* role) {
  fnh_shm_t* shm = region->shm;
  // A lock starts with one token so that the first taker passes; exit_sem starts with none, so a
  // wait on it blocks until a post.
  fnh_sem_init(&shm->table_lock, 1);
  fnh_sem_init(&shm->exit_sem, 0);
  memset(shm->reserved0, 0, sizeof shm->reserved0);
  memset(shm->fc_table, 0, sizeof shm->fc_table);
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    fc_record_t* fc = &shm->fc_table[i];
    // Zero is a valid index and a valid descriptor, so "none" has to be written as -1 after the
    // clearing.
    fc->job_index = -1;
    fc->stdout_fd = -1;
    fc->stderr_fd = -1;
    fnh_task_queue_init(&fc->task_queue);
    region->fc_conn[i].store(nullptr);
  }
  memset(shm->ws_buckets, 0, sizeof shm->ws_buckets);
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) fnh_sem_init(&shm->ws_buckets[i].lock, 1);
  memset(&shm->tag_list, 0, sizeof shm->tag_list);
  fnh_sem_init(&shm->tag_list.lock, 1);
  fnh_task_queue_init(&shm->engine_queue);
  shm->engine_mode = engine_mode;
  shm->ws_port = ws_port;
  memset(shm->role_arn, 0, sizeof shm->role_arn);
  if (role) snprintf(shm->role_arn, sizeof shm->role_arn, "%s", role);
  memset(shm->padding, 0, sizeof shm->padding);
}

void fnh_fc_set_conn(fnh_region_t* region, int index, void* conn) {
  if (!region || index < 0 || index >= FNH_TABLE_SIZE) return;
  // The pointer means nothing in another process, so the shared record gets index + 1 instead:
  // slot 0 shows 1, and 0 is left for "no connection".
  region->fc_conn[index].store(conn);
  // The status reader maps the region and reads this word without the host's locks.
  __atomic_store_n(&region->shm->fc_table[index].conn_ref, conn ? uint32_t(index + 1) : 0,
                   __ATOMIC_RELAXED);
}

void* fnh_fc_get_conn(const fnh_region_t* region, int index) {
  if (!region || index < 0 || index >= FNH_TABLE_SIZE) return nullptr;
  return region->fc_conn[index].load();
}

int fnh_job_save(fnh_region_t* region, int index, const char* raw) {
  if (!region || !raw || index < 0 || index >= FNH_TABLE_SIZE) return -1;
  job_record_t* job = &region->shm->job_table[index];
  // The record is cleared before the copy, so `raw` must not point into it.
  memset(job->raw, 0, sizeof job->raw);
  snprintf(job->raw, sizeof job->raw, "%s", raw);
  struct timeval now;
  gettimeofday(&now, nullptr);
  job->deploy_time.tv_sec = int32_t(now.tv_sec);
  job->deploy_time.tv_usec = int32_t(now.tv_usec);
  job->in_use = 1;
  return 0;
}
