#include "finder.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <condition_variable>
#include <mutex>

namespace {

std::mutex g_mu;
bool g_started = false;

void* discovery(void*) {
  prctl(PR_SET_NAME, "finder");
  // Nothing to discover on this gateway: the thread only waits for the process to end.
  static std::mutex mu;
  static std::condition_variable never;
  std::unique_lock<std::mutex> lock(mu);
  never.wait(lock, [] { return false; });
  return nullptr;
}

}  // namespace

extern "C" int createThread_discovery(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_started) return 0;
  pthread_t t;
  if (pthread_create(&t, nullptr, discovery, nullptr) != 0) return -1;
  pthread_detach(t);
  g_started = true;
  return 0;
}
