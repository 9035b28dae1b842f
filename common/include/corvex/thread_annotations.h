// Clang's thread-safety annotations (-Wthread-safety): which mutex guards a member, which
// mutex a function needs held. Under other compilers they expand to nothing.
//
// std::mutex carries no capability attribute in libstdc++, so the checks see locks taken
// through corvex::Mutex / corvex::MutexLock below; members annotated with a plain std::mutex
// still document the rule for the reader.
#ifndef CORVEX_THREAD_ANNOTATIONS_H
#define CORVEX_THREAD_ANNOTATIONS_H

#include <mutex>

#if defined(__clang__)
#define CORVEX_TSA(x) __attribute__((x))
#else
#define CORVEX_TSA(x)
#endif

#define CAPABILITY(x) CORVEX_TSA(capability(x))
#define SCOPED_CAPABILITY CORVEX_TSA(scoped_lockable)
#define GUARDED_BY(x) CORVEX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) CORVEX_TSA(pt_guarded_by(x))
#define REQUIRES(...) CORVEX_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CORVEX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVEX_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVEX_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CORVEX_TSA(no_thread_safety_analysis)

namespace corvex {

// std::mutex that the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() CORVEX_TSA(try_acquire_capability(true)) { return m_.try_lock(); }
  // For std::condition_variable, which waits on a std::unique_lock<std::mutex>.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// std::recursive_mutex known to the analysis.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

// Holds `M` (Mutex or RecursiveMutex) for its scope.
template <typename M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& m_;
};

}  // namespace corvex

#endif
