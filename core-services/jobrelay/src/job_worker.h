// The job worker: one thread that runs the dispatcher's slow work (downloads, decryption,
// unpacking, removal of folders) in the order it was handed in, so that the thread serving the
// bus never waits on a transfer. Results go back to the event loop, where the rest of a job
// runs, with event_loop::post.
#ifndef JOBRELAY_JOB_WORKER_H
#define JOBRELAY_JOB_WORKER_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "corvex/thread_annotations.h"
#include "dbus_wrap/event_loop.h"

namespace jobrelay {

class JobWorker {
 public:
  JobWorker() = default;
  // Lets the task at hand end, drops the ones still queued and joins the thread.
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Queues `task` (safe from any thread); the thread starts with the first task.
  void post(std::function<void()> task) EXCLUDES(mu_);

  // Runs `work` on the worker, then `then` with its result on the event loop. A `work` that
  // throws is logged and its result is a default-made one, so `then` always runs: the result
  // type's default must read as a failure.
  template <typename Work, typename Then>
  void offload(Work work, Then then) {
    post([work = std::move(work), then = std::move(then)]() mutable {
      auto result = std::make_shared<decltype(work())>(guarded(work));
      event_loop::post([then, result] { then(std::move(*result)); });
    });
  }

 private:
  template <typename Work>
  static auto guarded(Work& work) -> decltype(work()) {
    try {
      return work();
    } catch (const std::exception& e) {
      logFailure(e.what());
    } catch (...) {
      logFailure("unknown exception");
    }
    return decltype(work())();
  }
  static void logFailure(const char* what);
  void run() EXCLUDES(mu_);

  corvex::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // Started under mu_, joined by the destructor.
};

}  // namespace jobrelay

#endif
