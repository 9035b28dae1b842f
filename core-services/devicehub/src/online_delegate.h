// The online delegate: a queue of cloud jobs run in order by a worker thread that has its own
// bus connection, so that the bridge's blocking calls never hold up the main loop.
//
// Callbacks run on the worker thread (or, for a job refused because the cloud is
// disconnected, at once on the pushing thread) and take the registration module's mutexes
// themselves.
#ifndef DEVICEHUB_ONLINE_DELEGATE_H
#define DEVICEHUB_ONLINE_DELEGATE_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_bridge.h"
#include "corvex/thread_annotations.h"
#include "device_prototype.h"
#include "voda_module_base.h"

namespace voda {

enum JobKind : int32_t {
  kJobLogin = 0,
  kJobLogout = 1,
  kJobRegister = 2,
  kJobDeleteTopo = 3,
  kJobRegisterAndLogin = 4,
  kJobDisconnect = 5,
};

// What a cloud job reports when it ends, or when it is refused because the cloud is away.
struct JobResult {
  DevicePtr record;
  // 0; 100603 when refused; otherwise the code of the bridge call that failed.
  int code = 0;
  int32_t userValue = 0;
  // The bridge call that failed ("addTopo", "login", ...); empty when none did.
  std::string step;
  // The cloud's own code and message from the failed call's answer (0 and "" when none).
  int cloudCode = 0;
  std::string cloudMessage;
};
// (connection of the running thread, what the job came to)
using JobResultCallback = std::function<void(corvex::bus::Connection&, const JobResult&)>;
// (connection of the running thread, record, trinity from the cloud)
using JobRegisterCallback =
    std::function<void(corvex::bus::Connection&, const DevicePtr&, const CloudTriple&)>;

struct Job {
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();

  DevicePtr record;
  JobResultCallback resultCallback;
  JobRegisterCallback registerCallback;
  int32_t kind = kJobLogin;
  int32_t timeout = 20000;
  int32_t userValue = 0;
  // Callers this job answers: more than one once equal wishes were merged into it.
  int32_t waiters = 1;
};
using JobPtr = std::shared_ptr<Job>;

// The bridge calls a job makes; the cc_bridge_ functions unless replaced (tests).
struct BridgeOps {
  std::function<int(corvex::bus::Connection&, const std::string&, const std::string&,
                    const std::string&, int, CloudAnswer&)>
      addTopo, login, deleteTopo;
  std::function<int(corvex::bus::Connection&, const std::string&, const std::string&, int,
                    CloudAnswer&)>
      logout;
  std::function<int(corvex::bus::Connection&, const std::string&, const std::string&,
                    const std::string&, int, CloudTriple*)>
      registerDevice;
  static BridgeOps real();
};

class VodaDeviceOnlineDelegate : public VodaModuleBase {
 public:
  VodaDeviceOnlineDelegate();
  ~VodaDeviceOnlineDelegate() override;

  // One worker.
  int initial(corvex::bus::Connection& main) override;
  // Opens the delegate's own connection, clears the cloud-connected flag and starts
  // `workers` threads, each on a new connection of its own. 100001 for 0 workers.
  int initial(corvex::bus::Connection& main, int workers);
  // Stops and joins the workers (jobs not yet started are dropped without their callbacks),
  // then closes the connection.
  int deinitial() override;

  // Queues `job`, or, while the cloud is disconnected, calls its result callback at once with
  // 100603 on this thread and drops it. Always 0.
  //
  // The queue is bounded and keeps one waiting log-in or log-out per record: a job of the
  // same wish as a waiting one of its record joins it (one run, every caller answered with its
  // result, earliest first; a log-in joined to a register-and-log-in still registers); a job
  // of the opposite wish takes its place (the latest wanted state wins) and the replaced one
  // is answered at once with 100603, as is a job that finds the queue full.
  int pushJob(const JobPtr& job);
  int queueJob(int32_t kind, const DevicePtr& record, int32_t timeout, JobResultCallback result,
               int32_t userValue = 0, JobRegisterCallback reg = nullptr);

  void setCloudConnected(bool on) { cloudConnected_.store(on); }
  bool cloudConnected() const { return cloudConnected_.load(); }
  // The mutex that guards records; a worker holds it while it copies a record's identity.
  void setRecordMutex(corvex::RecursiveMutex* m) { recordMutex_ = m; }
  void setBridge(BridgeOps ops) { bridge_ = std::move(ops); }
  // Runs one job on `conn` now, on the calling thread (used by the workers).
  void runJob(corvex::bus::Connection& conn, const JobPtr& job);
  size_t queueLength();
  // Most callers waiting on queued jobs at once (1024 unless changed).
  void setQueueLimit(size_t n);

 private:
  void threadWorker(corvex::bus::Connection conn);
  // Calls `job`'s result callback with 100603 on this thread and drops it.
  void refuse(const JobPtr& job);

  std::atomic<bool> cloudConnected_{false};
  corvex::Mutex queueMutex_;
  // Waits on queueMutex_ itself, so that the analysis sees the mutex the queue is read under.
  std::condition_variable_any queueCv_;
  bool stop_ GUARDED_BY(queueMutex_) = false;
  std::deque<JobPtr> queue_ GUARDED_BY(queueMutex_);
  size_t queueLimit_ GUARDED_BY(queueMutex_) = 1024;
  // Callers answered by the jobs in queue_ (the sum of their waiters).
  size_t waiting_ GUARDED_BY(queueMutex_) = 0;
  std::vector<std::thread> workers_;
  // Refused jobs' callbacks run one at a time, whichever thread refuses them.
  corvex::Mutex callbackMutex_;
  corvex::RecursiveMutex* recordMutex_ = nullptr;
  BridgeOps bridge_;
};

}  // namespace voda

#endif
