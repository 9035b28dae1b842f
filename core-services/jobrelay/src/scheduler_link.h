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

#include <cstdint>
#include <functional>
#include <string>

namespace jobrelay {

constexpr int64_t kNoAck = -1;

// Main thread: one registration attempt (subscribe the answers, publish the request).
void registerRunner(int cpu, int64_t memorySize, const std::string& executorNames,
                    const std::string& sdkVersion);
// Heartbeat thread: one heartbeat (nothing before a runner id was given).
void handleHeartbeat();
// Every "subscribe_event" of the bridge.
void dispatchMasterResponse(const std::string& topic, const std::string& payload);
// Subscribes the rule-trigger topic; true on success.
bool subscribeInvoke();
void handleJob(int64_t ackId, int ackCode, int64_t jobId, const std::string& executor,
               const std::string& ackContent);
// The "syncJobStatus" bus method: true when the report was taken.
bool reportJobStatus(const std::string& payload);
void syncEngineStringJobStatusToMaster(int64_t ackId, int ackCode, int64_t jobId, int jobStatus,
                                       const std::string& executor, const std::string& result,
                                       const std::string& label);
// {"code": code, "detail": detail}, pretty-printed.
std::string statusResult(int64_t code, const std::string& detail);
void resourcesReply(const std::string& deployId, const std::string& taskId,
                    const Json::Value& details, int deployType);
// resourcesReply("", "", [null], 0).
void emptyDeploymentReply();

// Enters a pending request whose answer is handled as that of `kind` ("registerRunner",
// "heartbeat", "syncStatusPassive", "syncStatusActive") and returns its id.
int64_t expectAnswer(const std::string& kind);

// Waits up to `ms` for the runner id; true once it is set.
bool waitForRunner(int ms);

// Number of cloud requests still waiting for an answer (tests).
size_t pendingCloudRequests();

}  // namespace jobrelay

#endif
