// A counting semaphore of 16 bytes that works between processes sharing a file mapping, on
// 32-bit and 64-bit hosts alike (built on the futex of its value word).
#ifndef FNHOST_FNH_SEM_H
#define FNHOST_FNH_SEM_H

#include <stdint.h>

typedef struct fnh_sem {
  uint32_t value;    // tokens available
  uint32_t waiters;  // processes or threads blocked in a wait
  uint32_t reserved[2];
} fnh_sem_t;

// Sets the value; nobody may be waiting. Returns 0.
int fnh_sem_init(fnh_sem_t* sem, unsigned value);
// Takes one token, blocking until there is one. Returns 0.
int fnh_sem_wait(fnh_sem_t* sem);
// Takes one token if there is one: 0, else -1 with errno EAGAIN.
int fnh_sem_trywait(fnh_sem_t* sem);
// As fnh_sem_wait for at most `timeout_ms`: 0, or -1 with errno ETIMEDOUT.
int fnh_sem_timedwait_ms(fnh_sem_t* sem, long timeout_ms);
// Gives one token back and wakes one waiter. Async-signal-safe. Returns 0.
int fnh_sem_post(fnh_sem_t* sem);
// The tokens available now.
int fnh_sem_getvalue(fnh_sem_t* sem);

#ifdef __cplusplus
#include "corvex/thread_annotations.h"

// A semaphore of the status region used as a mutex (initial value 1), as clang's
// -Wthread-safety analysis sees it: members it guards are GUARDED_BY it, and it is held for a
// scope with FnhSemLock. It is bound either to one semaphore, or to `locate`(index), looked up
// at every lock so that it follows the region the host has mapped at that time.
class CAPABILITY("mutex") FnhSemMutex {
 public:
  using Locate = fnh_sem_t* (*)(unsigned index);
  explicit FnhSemMutex(fnh_sem_t* sem) : sem_(sem) {}
  FnhSemMutex(Locate locate, unsigned index) : locate_(locate), index_(index) {}

  void lock() ACQUIRE() { fnh_sem_wait(sem()); }
  void unlock() RELEASE() { fnh_sem_post(sem()); }

 private:
  fnh_sem_t* sem() const { return sem_ ? sem_ : locate_(index_); }

  fnh_sem_t* sem_ = nullptr;
  Locate locate_ = nullptr;
  unsigned index_ = 0;
};

using FnhSemLock = corvex::MutexLock<FnhSemMutex>;
#endif

#endif
