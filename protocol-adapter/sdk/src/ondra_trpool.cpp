// The worker pool that runs the driver's device callbacks: a FIFO of tasks taken by a fixed
// number of threads, started and shut down by the bus thread.
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "corvex/thread_annotations.h"
#include "ondra_internal.h"

namespace {

struct Task {
  void (*fn)(void*);
  void* arg;
  void (*drop)(void*);  // Frees `arg` of a task that never ran; may be null.
};

struct Pool {
  corvex::Mutex mu;
  // Waits on `mu` itself (condition_variable_any), so the analysis sees it held throughout.
  std::condition_variable_any cv;
  std::deque<Task> queue GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);
  bool shutdown GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
};

// Never destroyed: a driver may end its process while the workers still wait.
Pool& g_pool = *new Pool;

unsigned thread_tag() { return unsigned(pthread_self()); }

void ondra_thread_routine() {
  pthread_setname_np(pthread_self(), "ondra_worker");
  ONDRA_TRACE("starting thread 0x%x\r\n", thread_tag());
  for (;;) {
    Task t{};
    {
      corvex::MutexLock<corvex::Mutex> lock(g_pool.mu);
      while (g_pool.queue.empty() && !g_pool.shutdown) {
        ONDRA_TRACE("thread 0x%x is waiting\r\n", thread_tag());
        g_pool.cv.wait(g_pool.mu);
      }
      if (g_pool.shutdown) {
        ONDRA_TRACE("thread 0x%x will exit\r\n", thread_tag());
        return;
      }
      t = g_pool.queue.front();
      g_pool.queue.pop_front();
      ONDRA_TRACE("thread 0x%x is starting to work\r\n", thread_tag());
    }
    t.fn(t.arg);
  }
}

}  // namespace

int ondra_pool_init(int threads) {
  corvex::MutexLock<corvex::Mutex> lock(g_pool.mu);
  if (g_pool.running) return ONDRA_ERR_UNKNOWN;
  g_pool.shutdown = false;
  try {
    for (int i = 0; i < threads; ++i) g_pool.threads.emplace_back(ondra_thread_routine);
  } catch (...) {
    // Threads already started stop at the shutdown below.
    g_pool.running = true;
    return ONDRA_ERR_UNKNOWN;
  }
  g_pool.running = true;
  return 0;
}

int ondra_pool_add_worker(void (*fn)(void*), void* arg, void (*drop)(void*)) {
  {
    corvex::MutexLock<corvex::Mutex> lock(g_pool.mu);
    if (g_pool.running && !g_pool.shutdown) {
      g_pool.queue.push_back(Task{fn, arg, drop});
      g_pool.cv.notify_one();
      return 0;
    }
  }
  fn(arg);
  return 0;
}

int ondra_pool_destroy() {
  std::vector<std::thread> threads;
  std::deque<Task> left;
  {
    corvex::MutexLock<corvex::Mutex> lock(g_pool.mu);
    if (!g_pool.running || g_pool.shutdown) return ONDRA_ERR_UNKNOWN;
    g_pool.shutdown = true;
    threads.swap(g_pool.threads);
    g_pool.cv.notify_all();
  }
  for (auto& t : threads) t.join();
  {
    corvex::MutexLock<corvex::Mutex> lock(g_pool.mu);
    left.swap(g_pool.queue);
    g_pool.running = false;
  }
  // Tasks still queued are dropped without running.
  for (Task& t : left)
    if (t.drop) t.drop(t.arg);
  return 0;
}
