// Counting semaphore of one process (unnamed POSIX semaphore).
#ifndef MARUVO_PLATFORM_SEMAPHORE_H
#define MARUVO_PLATFORM_SEMAPHORE_H

#include <semaphore.h>

namespace Maruvo::Iot::Platform {

class CSemaphore {
 public:
  // Failure to create the semaphore is a broken system: the process ends by assertion.
  explicit CSemaphore(unsigned int initial = 0);
  ~CSemaphore();
  CSemaphore(const CSemaphore&) = delete;
  CSemaphore& operator=(const CSemaphore&) = delete;

  // Async-signal-safe.
  void post();
  // timeout_ms 0: waits without limit (across interruptions) and returns true. Otherwise tries
  // without blocking up to ceil(timeout_ms / 50) times, 50 ms apart; true when the count was
  // taken.
  bool wait(unsigned int timeout_ms);
  // Number of non-blocking tries wait(timeout_ms) makes.
  static unsigned int tries_for(unsigned int timeout_ms) { return (timeout_ms + 49) / 50; }

 private:
  sem_t sem_;
};

}  // namespace Maruvo::Iot::Platform

#endif
