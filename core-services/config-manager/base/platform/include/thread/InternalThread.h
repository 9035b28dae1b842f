// Thread with a name and scheduling options. A subclass of CThread puts its body in run() and
// reads keep_running() to know when to return.
#ifndef MARUVO_PLATFORM_INTERNAL_THREAD_H
#define MARUVO_PLATFORM_INTERNAL_THREAD_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <string>

#include "corvex/thread_annotations.h"

namespace Maruvo::Iot::Platform {

// Policy 0 is real-time FIFO scheduling; any other value is normal scheduling.
constexpr int kThreadPolicyFifo = 0;
constexpr int kThreadPolicyNormal = 1;

struct InternalThread {
  std::string name;
  int policy = kThreadPolicyNormal;
  int priority = 0;
  size_t stack_size = 0;
  pthread_attr_t attr;
  pthread_t thread{};
  std::atomic<pid_t> tid{0};
  corvex::Mutex mu;
  bool running GUARDED_BY(mu) = false;
  std::atomic<bool> keep_running{false};
  // Signalled under `mu` when run() has returned. It waits on `mu` itself
  // (condition_variable_any), so the analysis sees the mutex held throughout.
  std::condition_variable_any ended;
};

class CThread {
 public:
  CThread(const std::string& name, int policy, int priority, size_t stack_size);
  // Stops the thread if it still runs.
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Creates the thread detached. False when it already runs or cannot be created.
  bool start();
  // Clears the keep-running flag. From another thread, waits up to 3 s for run() to return and
  // cancels the thread after that.
  void stop();
  // Cancels the thread at once.
  void kill();

  bool keep_running() const { return impl_.keep_running.load(); }
  // Kernel thread id of the running thread, 0 before it started.
  pid_t tid() const { return impl_.tid.load(); }
  bool running();

  // FIFO priority for `priority` within [min, max]: p is limited to 128 (0 counts as 1) and
  // mapped to max - (max - min) * (128 - p) / 127.
  static int fifo_priority(int priority, int min, int max);
  // Stack size actually requested: 0 keeps the default, else rounded up to 16 KiB steps.
  static size_t stack_size_for(size_t requested);

 protected:
  virtual void run() = 0;

 private:
  static void* trampoline(void* self);
  InternalThread impl_;
};

}  // namespace Maruvo::Iot::Platform

#endif
