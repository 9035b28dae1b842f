/*
 * Runs posted tasks one at a time, in posting order, on a thread started by the first post. One
 * mutex guards the queue and the flags; destruction drops the waiting tasks and waits for the
 * running one.
 */
#include "job_worker.h"

#include <pthread.h>

#include "slog_macros.h"

namespace jobrelay {

JobWorker::~JobWorker() {
  {
    corvex::MutexLock lock(mu_);
    stop_ = true;
    tasks_.clear();
  }
  cv_.notify_all();
  // Not joinable when nothing was ever posted.
  if (thread_.joinable()) thread_.join();
}

void JobWorker::post(std::function<void()> task) {
  {
    corvex::MutexLock lock(mu_);
    if (stop_) return;
    tasks_.push_back(std::move(task));
    if (!started_) {
      started_ = true;
      thread_ = std::thread([this] { run(); });
    }
  }
  cv_.notify_one();
}

void JobWorker::logFailure(const char* what) { SLOG_ERROR("job worker task failed: %s\n", what); }

void JobWorker::run() {
  pthread_setname_np(pthread_self(), "job-worker");
  for (;;) {
    std::function<void()> task;
    {
      corvex::MutexLock lock(mu_);
      while (!stop_ && tasks_.empty()) cv_.wait(mu_);
      if (stop_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Nothing may end the worker: a task's own failure is logged and the next one runs.
    try {
      // The lock is released by now, so a task may itself call post.
      task();
    } catch (const std::exception& e) {
      logFailure(e.what());
    } catch (...) {
      logFailure("unknown exception");
    }
  }
}

}  // namespace jobrelay
