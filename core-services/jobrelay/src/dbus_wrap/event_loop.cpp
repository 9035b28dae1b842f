/*
 * Carries tasks from other threads to the default libuv loop through a locked queue and one async
 * handle. `post` and `stop` change the shared state and wake the loop, and run_tasks then works
 * through the queue in order. Until `attach` has set up the handle, both only record what was
 * asked.
 */
#include "dbus_wrap/event_loop.h"

#include <deque>
#include <thread>

#include "corvex/thread_annotations.h"

namespace jobrelay::event_loop {
namespace {

struct State {
  corvex::Mutex mu;
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  uv_async_t wake GUARDED_BY(mu) = {};
  bool attached GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;
  std::thread::id loop_thread GUARDED_BY(mu);
};

State& state() {
  static State* s = new State;  // Lives as long as the process: handlers may run at exit.
  return *s;
}

void run_tasks(uv_async_t*) {
  State& s = state();
  // libuv may merge several wake-ups into one callback, so a single call has to empty the queue.
  for (;;) {
    std::function<void()> task;
    {
      corvex::MutexLock lock(s.mu);
      // Checked before each task, so tasks still queued after a stop are not run.
      if (s.stop) {
        uv_stop(uv_default_loop());
        return;
      }
      if (s.tasks.empty()) return;
      task = std::move(s.tasks.front());
      s.tasks.pop_front();
    }
    // Run without the lock, so that a task may itself call `post` or `stop`.
    task();
  }
}

}  // namespace

uv_loop_t* loop() { return uv_default_loop(); }

void attach() {
  State& s = state();
  corvex::MutexLock lock(s.mu);
  if (s.attached) return;
  uv_async_init(uv_default_loop(), &s.wake, run_tasks);
  s.attached = true;
  s.loop_thread = std::this_thread::get_id();
  // Work posted before the loop existed runs on its first turn.
  uv_async_send(&s.wake);
}

void post(std::function<void()> task) {
  State& s = state();
  corvex::MutexLock lock(s.mu);
  s.tasks.push_back(std::move(task));
  if (s.attached) uv_async_send(&s.wake);
}

bool on_loop_thread() {
  State& s = state();
  corvex::MutexLock lock(s.mu);
  return s.attached && s.loop_thread == std::this_thread::get_id();
}

void stop() {
  State& s = state();
  corvex::MutexLock lock(s.mu);
  s.stop = true;
  if (s.attached) uv_async_send(&s.wake);
}

}  // namespace jobrelay::event_loop
