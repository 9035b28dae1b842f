// The gateway's link to the cloud scheduler, through the cloud bridge: runner registration,
// heartbeats whose answers carry jobs, job intake, acknowledgements and status reports,
// deployment replies, executor reports ("syncJobStatus") and rule-trigger delivery.
//
// Requests are published as {"attrs":[...],"id":<microseconds>,"reply":false}; answers arrive
// on "<prefix>/scheduler/sysReply" and are matched by id in a table whose entries expire after
// the "gw_jobm_request_expiry_ms" setting.
#ifndef JOBRELAY_SCHEDULER_LINK_H
#define JOBRELAY_SCHEDULER_LINK_H

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "corvex/thread_annotations.h"

namespace jobrelay {

constexpr int64_t kNoAck = -1;

class Context;
class ExecutorRegistry;
class JobWorker;
class ResourceDeployer;

// {"code": code, "detail": detail}, pretty-printed.
std::string statusResult(int64_t code, const std::string& detail);
// The deployment reply on "<prefix>/edge/deploy/post", split in two when it has more than 200
// details.
void resourcesReply(const Context& ctx, const std::string& deployId, const std::string& taskId,
                    const Json::Value& details, int deployType);
// resourcesReply("", "", [null], 0).
void emptyDeploymentReply(const Context& ctx);

// The scheduler side of one dispatcher. Safe from any thread; answers are handled outside the
// request table's lock.
class SchedulerLink {
 public:
  SchedulerLink(Context& ctx, ExecutorRegistry& registry, ResourceDeployer& deployer,
                JobWorker& worker)
      : ctx_(ctx), registry_(registry), deployer_(deployer), worker_(worker) {}
  SchedulerLink(const SchedulerLink&) = delete;
  SchedulerLink& operator=(const SchedulerLink&) = delete;

  // Main thread: one registration attempt (subscribe the answers, publish the request).
  void registerRunner(int cpu, int64_t memorySize, const std::string& executorNames,
                      const std::string& sdkVersion);
  // Heartbeat thread: one heartbeat (nothing before a runner id was given).
  void handleHeartbeat();
  // Every "subscribe_event" of the bridge.
  void dispatchMasterResponse(const std::string& topic, const std::string& payload)
      EXCLUDES(req_mu_);
  // Subscribes the rule-trigger topic; true on success.
  bool subscribeInvoke();
  // Takes a job from the scheduler. Jobs run one after the other in the order they came, each
  // to its end (its last reply and acknowledgement); an add job's download runs on the job
  // worker, so this returns at once. A job whose acknowledgement id is already waiting or
  // running is skipped: the scheduler may hand it again while it is under way.
  void handleJob(int64_t ackId, int ackCode, int64_t jobId, const std::string& executor,
                 const std::string& ackContent) EXCLUDES(jobs_mu_);
  // The "syncJobStatus" bus method: true when the report was taken.
  bool reportJobStatus(const std::string& payload);
  void syncEngineStringJobStatusToMaster(int64_t ackId, int ackCode, int64_t jobId, int jobStatus,
                                         const std::string& executor, const std::string& result,
                                         const std::string& label);

  // Enters a pending request whose answer is handled as that of `kind` ("registerRunner",
  // "heartbeat", "syncStatusPassive", "syncStatusActive") and returns its id.
  int64_t expectAnswer(const std::string& kind);
  // Number of cloud requests still waiting for an answer (tests).
  size_t pendingCloudRequests() EXCLUDES(req_mu_);

 private:
  using Handler = std::function<bool(const Json::Value&)>;
  // A queued job; runs on the event loop and calls `ended` once it has ended.
  struct QueuedJob {
    int64_t ackId = 0;
    std::function<void(const std::function<void()>& ended)> run;
  };
  void startNextJob() EXCLUDES(jobs_mu_);
  void runJob(int64_t ackId, int ackCode, int64_t jobId, const std::string& executor,
              const std::string& ackContent, const std::function<void()>& ended);
  struct Request {
    Handler handler;
    int64_t made_ms;
  };

  int64_t newId() EXCLUDES(id_mu_);
  // Enters `h` under `id`, dropping requests whose answer is overdue.
  void addRequest(int64_t id, Handler h) EXCLUDES(req_mu_);
  bool registerRunnerResp(const Json::Value& answer);
  bool handleHeartbeatResp(const Json::Value& answer);
  void sendHeartbeat();
  void deliveryInfo(const std::string& payload);
  void syncStatusPassive(int64_t jobId, int64_t ackId, int status, const std::string& result);
  void syncStatusActive(int64_t jobId, int status, const std::string& executor,
                        const std::string& result);
  // An add job that could not be deployed is acknowledged as failed.
  void reportAddFailed(int64_t ackId, int64_t jobId, int code, const std::string& detail,
                       const std::string& label);

  Context& ctx_;
  ExecutorRegistry& registry_;
  ResourceDeployer& deployer_;
  JobWorker& worker_;

  corvex::Mutex jobs_mu_;
  std::deque<QueuedJob> jobs_ GUARDED_BY(jobs_mu_);
  bool job_running_ GUARDED_BY(jobs_mu_) = false;
  std::set<int64_t> jobs_taken_ GUARDED_BY(jobs_mu_);  // Ack ids of the queued and running.

  corvex::Mutex req_mu_;
  std::map<int64_t, Request> requests_ GUARDED_BY(req_mu_);  // idReqMap
  corvex::Mutex id_mu_;
  int64_t last_id_ GUARDED_BY(id_mu_) = 0;
  std::atomic<int64_t> last_heartbeat_ms_{0};
};

}  // namespace jobrelay

#endif
