/*
 * Runs a subclass's run() on a detached POSIX thread and tracks its life with a running flag
 * guarded by a mutex. start() claims the flag, prepares the attributes and creates the thread; the
 * trampoline names it, calls run(), then clears the flag and signals the condition that stop()
 * waits on. A detached thread cannot be joined, so flag and condition stand in for a join. Ending
 * is cooperative at first: stop() and kill() clear keep_running, which run() has to poll.
 */
#include "thread/InternalThread.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace Maruvo::Iot::Platform {

namespace {
constexpr size_t kStackStep = 16384;

// Thread attributes that cannot be set mean a broken system; this holds in release builds
// too, where assert() is compiled out.
void require(int rc, const char* what) {
  // The pthread functions return their error number instead of setting errno, so rc is what gets
  // printed.
  if (rc == 0) return;
  fprintf(stderr, "CThread: %s failed (%d)\n", what, rc);
  abort();
}
}  // namespace

CThread::CThread(const std::string& name, int policy, int priority, size_t stack_size) {
  impl_.name = name;
  impl_.policy = policy;
  impl_.priority = priority;
  impl_.stack_size = stack_size_for(stack_size);
}

CThread::~CThread() {
  // A subclass's destructor has already run here, so run() must be over by now; stop() only
  // covers a subclass that forgot to stop its thread.
  stop();
}

// Clamps to 1..128, then maps linearly so that 128 gives max and 1 gives min. The division
// truncates the distance from max: for 64 on 1..99 it is 98 * 64 / 127 = 49, giving 50.
int CThread::fifo_priority(int priority, int min, int max) {
  int p = priority > 128 ? 128 : priority;
  if (p < 1) p = 1;
  return max - (max - min) * (128 - p) / 127;
}

// Rounds up to a multiple of kStackStep; 0 stays 0, on which start() leaves the default size
// alone.
size_t CThread::stack_size_for(size_t requested) {
  if (requested == 0) return 0;
  return (requested + kStackStep - 1) / kStackStep * kStackStep;
}

bool CThread::running() {
  corvex::MutexLock<corvex::Mutex> lock(impl_.mu);
  return impl_.running;
}

bool CThread::start() {
  {
    corvex::MutexLock<corvex::Mutex> lock(impl_.mu);
    if (impl_.running) return false;
    impl_.running = true;
  }
  impl_.keep_running = true;
  require(pthread_attr_init(&impl_.attr), "pthread_attr_init");
  require(pthread_attr_setdetachstate(&impl_.attr, PTHREAD_CREATE_DETACHED),
          "pthread_attr_setdetachstate");
  if (impl_.stack_size > 0) {
    require(pthread_attr_setstacksize(&impl_.attr, impl_.stack_size), "pthread_attr_setstacksize");
  }
  if (impl_.policy == kThreadPolicyFifo) {
    // New threads inherit their creator's scheduling by default, and the policy and priority set
    // below would then be ignored.
    require(pthread_attr_setinheritsched(&impl_.attr, PTHREAD_EXPLICIT_SCHED),
            "pthread_attr_setinheritsched");
    require(pthread_attr_setschedpolicy(&impl_.attr, SCHED_FIFO), "pthread_attr_setschedpolicy");
    struct sched_param sp {};
    sp.sched_priority = fifo_priority(impl_.priority, sched_get_priority_min(SCHED_FIFO),
                                      sched_get_priority_max(SCHED_FIFO));
    require(pthread_attr_setschedparam(&impl_.attr, &sp), "pthread_attr_setschedparam");
  }
  const int created = pthread_create(&impl_.thread, &impl_.attr, &CThread::trampoline, this);
  pthread_attr_destroy(&impl_.attr);
  // Gives the claim back, so that a later start() is not refused.
  if (created != 0) {
    corvex::MutexLock<corvex::Mutex> lock(impl_.mu);
    impl_.running = false;
    impl_.keep_running = false;
    return false;
  }
  return true;
}

void* CThread::trampoline(void* arg) {
  auto* self = static_cast<CThread*>(arg);
  self->impl_.tid = static_cast<pid_t>(syscall(SYS_gettid));
  // Linux allows 15 characters plus the terminator and rejects a longer name outright.
  pthread_setname_np(pthread_self(), self->impl_.name.substr(0, 15).c_str());
  self->run();
  // Notify under the lock: once it is released, stop() may return and the object go away.
  corvex::MutexLock<corvex::Mutex> lock(self->impl_.mu);
  self->impl_.running = false;
  self->impl_.ended.notify_all();
  return nullptr;
}

void CThread::stop() {
  impl_.keep_running = false;
  corvex::MutexLock<corvex::Mutex> lock(impl_.mu);
  // A thread stopping itself must not wait here: its flag is cleared after run() returns.
  if (!impl_.running || pthread_equal(pthread_self(), impl_.thread)) return;
  // One fixed deadline keeps spurious wake-ups from stretching the three seconds. The wait
  // releases the mutex, which the trampoline needs to clear the flag.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (impl_.running &&
         impl_.ended.wait_until(impl_.mu, deadline) == std::cv_status::no_timeout) {
  }
  if (impl_.running) {
    pthread_cancel(impl_.thread);
    impl_.running = false;
  }
}

// Unlike stop(), requests cancellation at once, with no grace period.
void CThread::kill() {
  impl_.keep_running = false;
  corvex::MutexLock<corvex::Mutex> lock(impl_.mu);
  if (!impl_.running) return;
  pthread_cancel(impl_.thread);
  impl_.running = false;
}

}  // namespace Maruvo::Iot::Platform
