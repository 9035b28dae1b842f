#include "fnh_sem.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "corvex/clock.h"

namespace {

// Not FUTEX_PRIVATE_FLAG: the word lives in a shared mapping and other processes wait on it.
long futex_wait(uint32_t* addr, uint32_t expected, const struct timespec* rel) {
  return syscall(SYS_futex, addr, FUTEX_WAIT, expected, rel, nullptr, 0);
}

long futex_wake(uint32_t* addr, int count) {
  return syscall(SYS_futex, addr, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

bool try_take(fnh_sem_t* sem) {
  uint32_t v = __atomic_load_n(&sem->value, __ATOMIC_SEQ_CST);
  while (v > 0) {
    if (__atomic_compare_exchange_n(&sem->value, &v, v - 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      return true;
  }
  return false;
}

// Blocks until a token is taken, or until `deadline_ns` (monotonic) when it is >= 0.
int take(fnh_sem_t* sem, int64_t deadline_ns) {
  for (;;) {
    if (try_take(sem)) return 0;
    struct timespec rel;
    struct timespec* relp = nullptr;
    if (deadline_ns >= 0) {
      int64_t left = deadline_ns - corvex::mono_ns();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      rel.tv_sec = time_t(left / 1000000000);
      rel.tv_nsec = long(left % 1000000000);
      relp = &rel;
    }
    // The waiter count goes up before the value is checked again in the kernel, so a post
    // in between either sees the waiter or leaves a value that makes the wait return.
    __atomic_add_fetch(&sem->waiters, 1, __ATOMIC_SEQ_CST);
    futex_wait(&sem->value, 0, relp);
    __atomic_sub_fetch(&sem->waiters, 1, __ATOMIC_SEQ_CST);
  }
}

}  // namespace

int fnh_sem_init(fnh_sem_t* sem, unsigned value) {
  __atomic_store_n(&sem->waiters, 0u, __ATOMIC_SEQ_CST);
  sem->reserved[0] = sem->reserved[1] = 0;
  __atomic_store_n(&sem->value, uint32_t(value), __ATOMIC_SEQ_CST);
  return 0;
}

int fnh_sem_wait(fnh_sem_t* sem) { return take(sem, -1); }

int fnh_sem_trywait(fnh_sem_t* sem) {
  if (try_take(sem)) return 0;
  errno = EAGAIN;
  return -1;
}

int fnh_sem_timedwait_ms(fnh_sem_t* sem, long timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  return take(sem, corvex::mono_ns() + int64_t(timeout_ms) * 1000000);
}

int fnh_sem_post(fnh_sem_t* sem) {
  int saved = errno;
  __atomic_add_fetch(&sem->value, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&sem->waiters, __ATOMIC_SEQ_CST) > 0) futex_wake(&sem->value, 1);
  errno = saved;
  return 0;
}

int fnh_sem_getvalue(fnh_sem_t* sem) { return int(__atomic_load_n(&sem->value, __ATOMIC_SEQ_CST)); }
