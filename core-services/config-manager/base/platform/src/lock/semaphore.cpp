#include "lock/semaphore.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "tick.h"

namespace Maruvo::Iot::Platform {

namespace {
// A semaphore that cannot be created or destroyed means a broken system; this holds in
// release builds too, where assert() is compiled out.
void require(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "CSemaphore: %s failed (errno %d)\n", what, errno);
  abort();
}
}  // namespace

CSemaphore::CSemaphore(unsigned int initial) {
  require(sem_init(&sem_, 0, initial) == 0, "sem_init");
}

CSemaphore::~CSemaphore() { require(sem_destroy(&sem_) == 0, "sem_destroy"); }

void CSemaphore::post() { sem_post(&sem_); }

bool CSemaphore::wait(unsigned int timeout_ms) {
  if (timeout_ms == 0) {
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
    return true;
  }
  const unsigned int tries = tries_for(timeout_ms);
  for (unsigned int i = 0; i < tries; ++i) {
    if (sem_trywait(&sem_) == 0) return true;
    if (i + 1 < tries) tick_sleep(50);
  }
  return false;
}

}  // namespace Maruvo::Iot::Platform
