/*
 * Connects the runner to a job scheduler through published requests and subscribed topics. Each
 * outgoing request gets a fresh id and a handler in a shared table before it is published, and
 * dispatchMasterResponse uses the id in an answer to find and run that handler. Registration must
 * succeed first, because heartbeats and active status reports are skipped while the runner id is
 * 0. Heartbeat answers carry jobs, which go into a queue and run one at a time: parse, prepare a
 * directory, download, deploy, report. Status reports then return through the same request table,
 * and a separate mutex guards each of the ids, the requests and the job queue.
 */
#include "scheduler_link.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "corvex/clock.h"
#include "dbus_wrap/event_loop.h"
#include "executor_registry.h"
#include "job_worker.h"
#include "jobrelay_codes.h"
#include "jobrelay_context.h"
#include "json_util.h"
#include "resource_deploy.h"
#include "slog_macros.h"
#include "util/job_content.h"
#include "util/job_files.h"

namespace jobrelay {
namespace {

// Wraps the positional arguments of a request. The id is what ties an answer back to its handler,
// so it must be the same id that was given to addRequest.
Json::Value envelope(const Json::Value& attrs, int64_t id) {
  Json::Value e(Json::objectValue);
  e["attrs"] = attrs;
  e["id"] = Json::Int64(id);
  e["reply"] = false;
  return e;
}

// Returns a reference, either into `answer` or to a static null, so the result must not be used
// after `answer` is gone. A missing, non-array or empty "attrs" gives null instead of an error.
const Json::Value& firstAttr(const Json::Value& answer) {
  static const Json::Value null;
  if (!answer.isObject() || !answer["attrs"].isArray() || answer["attrs"].empty()) return null;
  return answer["attrs"][0];
}

// An answer without a usable first attribute or "code" yields -1, which callers treat as a
// failure.
int attrCode(const Json::Value& answer) {
  return static_cast<int>(intOf(firstAttr(answer), "code", -1));
}

// Reads VERSION from the parent of the working directory and trims surrounding white space. From
// "/opt/app/bin" it reads "/opt/app/VERSION"; from "/bin" the last slash is at 0, so the parent
// becomes "" and the path "/VERSION". An unreadable or blank file gives "".
std::string versionText() {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return "";
  std::string dir = cwd;
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos || slash == 0 ? "" : dir.substr(0, slash);
  std::string v;
  if (!readFile(dir + "/VERSION", v)) return "";
  const char* ws = " \t\r\n";
  const size_t b = v.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return v.substr(b, v.find_last_not_of(ws) - b + 1);
}

// The data is compared in its serialized form, quotes included, so only a JSON string with exactly
// that text matches. The isObject test stands before the member access, which jsoncpp does not
// allow on arrays or scalars. `passive` affects logging alone, not the result.
bool ackResp(const Json::Value& answer, bool passive) {
  SLOG_DEBUG(" res = %s\n", compact(answer).c_str());
  const Json::Value& a = firstAttr(answer);
  const bool ok = intOf(a, "code", -1) == kSchedulerOk && a.isObject() &&
                  compact(a["data"]) == "\"ACK_REQUEST_OK\"";
  if (ok && passive) SLOG_DEBUG("syncStatusPassive end\n");
  return ok;
}

}  // namespace

// Ids are wall-clock microseconds forced to grow strictly. If last_id_ is 1000 and the clock reads
// 1000, the id is 1001; if the clock is then set back to 990, the next id is 1002. A step
// backwards therefore cannot reuse an id that is still waiting for its answer.
int64_t SchedulerLink::newId() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  int64_t id = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
  corvex::MutexLock lock(id_mu_);
  // Two requests in the same microsecond still get distinct ids.
  if (id <= last_id_) id = last_id_ + 1;
  last_id_ = id;
  return id;
}

// Call this before publishing, so that even an immediate answer finds its handler. Expired entries
// are swept here and by no timer: with no new requests, old ones stay in the table. An entry goes
// when its age exceeds the expiry, not when it equals it.
void SchedulerLink::addRequest(int64_t id, Handler h) {
  const int64_t now = corvex::mono_ms();
  const int64_t expiry = ctx_.settings().request_expiry_ms;
  corvex::MutexLock lock(req_mu_);
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (now - it->second.made_ms > expiry) {
      SLOG_WARN("request %lld got no answer, dropped\n", static_cast<long long>(it->first));
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
  requests_[id] = Request{std::move(h), now};
}

// Stores the runner id, which opens the way for heartbeats and active status reports. Any code
// other than 200, or data that is not a 64-bit integer, leaves the current id unchanged.
bool SchedulerLink::registerRunnerResp(const Json::Value& answer) {
  SLOG_INFO("register response =%s\n", compact(answer).c_str());
  const Json::Value& a = firstAttr(answer);
  if (intOf(a, "code", -1) != 200 || !a["data"].isInt64()) return false;
  ctx_.setRunnerId(a["data"].asInt64());
  SLOG_ALWAYS("Response runId = %lld\n", static_cast<long long>(ctx_.runnerId()));
  return true;
}

// Passes each job of a heartbeat answer to handleJob. Null data means there is nothing to run. The
// returned bool is not used by dispatchMasterResponse, so false has no effect beyond the missing
// jobs.
bool SchedulerLink::handleHeartbeatResp(const Json::Value& answer) {
  if (attrCode(answer) != kHeartbeatAnswerOk) return false;
  const Json::Value& data = firstAttr(answer)["data"];
  if (data.isNull()) {
    SLOG_DEBUG("handleHeartbeatResp data is null\n");
    return false;
  }
  if (!data.isArray()) {
    SLOG_ERROR("handleHeartbeatResp Exception e =  %s\n", "data is not an array");
    return false;
  }
  for (Json::ArrayIndex i = 0; i < data.size(); ++i) {
    const Json::Value& job = data[i];
    SLOG_INFO("index %d handleHeartbeatResp job payload = %s", static_cast<int>(i),
              compact(job).c_str());
    // A malformed element is skipped on its own, and the jobs after it are still taken.
    if (!job.isObject() || !hasInt(job, "ackCode") || !hasInt(job, "jobId") || !hasInt(job, "id")) {
      SLOG_ERROR("handleHeartbeatResp Exception e =  %s\n", "job element without its keys");
      continue;
    }
    // The content may arrive as JSON text or as embedded JSON. Text is passed on unchanged and
    // other values are serialized, so runJob has one form to parse; null becomes an empty string.
    const Json::Value& content = job["ackContent"];
    std::string ackContent;
    if (content.isString())
      ackContent = content.asString();
    else if (!content.isNull())
      ackContent = compact(content);
    handleJob(job["id"].asInt64(), static_cast<int>(job["ackCode"].asInt64()),
              job["jobId"].asInt64(), textOf(job, "executor"), ackContent);
  }
  return true;
}

void SchedulerLink::sendHeartbeat() {
  Json::Value attrs(Json::arrayValue);
  attrs.append(Json::Int64(ctx_.runnerId()));
  Json::Value usage(Json::objectValue);
  usage["cpuUsage"] = 1.0;
  usage["memUsage"] = 1.0;
  usage["diskUsage"] = 1.0;
  attrs.append(usage);
  const int64_t id = newId();
  addRequest(id, [this](const Json::Value& a) { return handleHeartbeatResp(a); });
  const int64_t now = corvex::mono_ms();
  // Logs at info level only after a gap of more than 600000 ms, which is ten minutes. Since each
  // call updates the time, a steady run of heartbeats stays quiet and the first one after a long
  // pause is logged.
  if (now - last_heartbeat_ms_.load() > 600000) {
    SLOG_INFO("sendHeartbeat begin. id = %lld \n", static_cast<long long>(id));
  }
  last_heartbeat_ms_ = now;
  ctx_.publishAsync(ctx_.topicPrefix() + "/scheduler/publish/heartbeat",
                    compact(envelope(attrs, id)), 1);
}

// Forwards a rule trigger as a D-Bus signal. The payload is embedded as a string, not parsed, so a
// receiver has to decode it a second time. Without a bus object the message is dropped.
void SchedulerLink::deliveryInfo(const std::string& payload) {
  SLOG_INFO("deliveryInfo begin payload = %s \n", payload.c_str());
  auto self = ctx_.self();
  if (!self) return;
  Json::Value v(Json::objectValue);
  v["payload"] = payload;
  v["interface"] = "actionOnce";
  const std::string text = pretty(v);
  SLOG_INFO("send payload =%s\n", text.c_str());
  DMessagePtr s = self->makeSignal(std::string("IFTTTEngine") + "_Event_Invoke");
  if (s && s->appendString(text)) self->sendSignal(s);
}

// Reports the outcome of a job the scheduler handed out, identified by its ackId. The attribute
// order, ackId then status then result, is positional and must be kept; jobId is used for logging
// alone.
void SchedulerLink::syncStatusPassive(int64_t jobId, int64_t ackId, int status,
                                      const std::string& result) {
  SLOG_INFO("syncStatusPassive jobId : %lld  ackId : %lld begin\n", static_cast<long long>(jobId),
            static_cast<long long>(ackId));
  Json::Value attrs(Json::arrayValue);
  attrs.append(Json::Int64(ackId));
  attrs.append(status);
  attrs.append(result);
  const int64_t id = newId();
  SLOG_DEBUG("syncStatusPassive id = %lld \n", static_cast<long long>(id));
  addRequest(id, [](const Json::Value& a) { return ackResp(a, true); });
  const std::string payload = compact(envelope(attrs, id));
  ctx_.publishAsync(ctx_.topicPrefix() + "/scheduler/publish/syncStatusPassive", payload, 1);
  SLOG_DEBUG("syncStatusPassive jobId %lld end payload =%s\n", static_cast<long long>(jobId),
             payload.c_str());
}

// Reports a status for which there is no ackId. The scheduler gets the runner id, the executor and
// a one-element list naming the job, so the call is dropped while the runner id is still 0.
void SchedulerLink::syncStatusActive(int64_t jobId, int status, const std::string& executor,
                                     const std::string& result) {
  SLOG_INFO("syncStatusActive jobId : %lld begin\n", static_cast<long long>(jobId));
  const int64_t runner = ctx_.runnerId();
  if (runner == 0) {
    SLOG_INFO("runId == 0 , return \n");
    return;
  }
  Json::Value item(Json::objectValue);
  item["jobId"] = Json::Int64(jobId);
  item["jobStatus"] = status;
  item["result"] = result;
  Json::Value list(Json::arrayValue);
  list.append(item);
  Json::Value attrs(Json::arrayValue);
  attrs.append(Json::Int64(runner));
  attrs.append(executor);
  attrs.append(list);
  const int64_t id = newId();
  SLOG_DEBUG("syncStatusActive id = %lld \n", static_cast<long long>(id));
  addRequest(id, [](const Json::Value& a) { return ackResp(a, false); });
  const std::string payload = compact(envelope(attrs, id));
  ctx_.publishAsync(ctx_.topicPrefix() + "/scheduler/publish/syncStatusActive", payload, 1);
  SLOG_DEBUG("syncStatusActive jobId %lld end payload =%s\n", static_cast<long long>(jobId),
             payload.c_str());
}

// The directory cleanup triggered by this report works on the "ConfigManager" path, not on the
// job's own executor. runJob therefore removes its own directory separately.
void SchedulerLink::reportAddFailed(int64_t ackId, int64_t jobId, int code,
                                    const std::string& detail, const std::string& label) {
  syncEngineStringJobStatusToMaster(ackId, kAckAdd, jobId, kJobStatusFailed, "ConfigManager",
                                    statusResult(code, detail), label);
}

// Returns JSON as text. Callers place it in a string member, so it reaches the scheduler as
// escaped JSON inside JSON.
std::string statusResult(int64_t code, const std::string& detail) {
  Json::Value r(Json::objectValue);
  r["code"] = Json::Int64(code);
  r["detail"] = detail;
  return pretty(r);
}

void SchedulerLink::registerRunner(int cpu, int64_t memorySize, const std::string& executorNames,
                                   const std::string& sdkVersion) {
  SLOG_INFO("registerRunner begin cpu= %d, memorySize =%lld, executorNames=%s, sdkVersion = %s\n",
            cpu, static_cast<long long>(memorySize), executorNames.c_str(), sdkVersion.c_str());
  Context& ctx = ctx_;
  int rc = -1;
  // The reply topic must be subscribed before the request is published, or the answer carrying the
  // runner id could be missed. Up to three attempts follow each other without a pause; after the
  // third failure nothing is published and the runner stays unregistered.
  for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) {
    rc = ctx.subscribe(ctx.topicPrefix() + "/scheduler/sysReply", kServiceName, 1);
    SLOG_INFO("subscribe result = %d\n", rc);
  }
  if (rc != 0) {
    SLOG_ERROR("Error subscribe reply =%d\n", rc);
    return;
  }
  Json::Value runner(Json::objectValue);
  runner["type"] = 0;
  runner["cpu"] = cpu;
  runner["memory"] = Json::Int64(memorySize);
  runner["tenant"] = "QT_MZ";
  runner["runnerGroup"] = "ostrel.runner.group";
  runner["address"] = ctx.productKey() + "_" + ctx.deviceName();
  runner["addressType"] = 1;
  runner["heartRate"] = 10000;
  runner["linkType"] = 0;
  runner["executor"] = executorNames;
  runner["sdkVersion"] = sdkVersion;
  const std::string version = versionText();
  SLOG_INFO("version = %s", version.c_str());
  Json::Value v(Json::objectValue);
  v["version"] = version;
  runner["tags"] = Json::Value(Json::arrayValue);
  // The version object is added as serialized text, which makes "tags" an array of strings.
  runner["tags"].append(pretty(v));
  Json::Value attrs(Json::arrayValue);
  attrs.append(runner);
  const int64_t id = newId();
  SLOG_INFO("registerRunner id = %lld\n", static_cast<long long>(id));
  addRequest(id, [this](const Json::Value& a) { return registerRunnerResp(a); });
  const std::string payload = compact(envelope(attrs, id));
  SLOG_DEBUG("publishAsync payload =%s\n", payload.c_str());
  ctx.publishAsync(ctx.topicPrefix() + "/scheduler/publish/registerRunner", payload, 1);
}

void SchedulerLink::handleHeartbeat() {
  if (ctx_.runnerId() == 0) {
    SLOG_DEBUG("runId == 0 , return \n");
    return;
  }
  sendHeartbeat();
}

// Rule triggers are recognised by a substring of the topic and go straight out as signals, without
// touching the request table. Scheduler answers need the exact topic and a 64-bit integer id; an
// answer without any id is ignored silently.
void SchedulerLink::dispatchMasterResponse(const std::string& topic, const std::string& payload) {
  if (topic.find("/edge/rule/trigger") != std::string::npos) {
    deliveryInfo(payload);
    return;
  }
  // Only the scheduler's answers: other cloud messages (the bridge broadcasts every
  // subscribed topic) must not settle a request whose id they happen to carry.
  if (topic != ctx_.topicPrefix() + "/scheduler/sysReply") return;
  Json::Value answer;
  if (!parseJson(payload, answer)) {
    SLOG_ERROR("payload parse Error\n");
    return;
  }
  if (!answer.isObject() || !answer.isMember("id")) return;
  if (!answer["id"].isInt64()) {
    SLOG_ERROR("payload parse Error\n");
    return;
  }
  const int64_t id = answer["id"].asInt64();
  Handler h;
  bool found = false;
  {
    corvex::MutexLock lock(req_mu_);
    auto it = requests_.find(id);
    if (it != requests_.end()) {
      found = true;
      h = std::move(it->second.handler);
      // The entry is removed before its handler runs, so a repeated answer with the same id finds
      // nothing and cannot process its jobs twice.
      requests_.erase(it);
    }
  }
  if (!found) {
    SLOG_WARN("dispatchMasterResponse id %lld no exist\n", static_cast<long long>(id));
    corvex::MutexLock lock(req_mu_);
    for (const auto& [known, r] : requests_)
      SLOG_DEBUG("idReqMap id = %lld \n", static_cast<long long>(known));
    return;
  }
  if (!h) {
    SLOG_ERROR("dispatchMasterResponse func is null");
    return;
  }
  // Handlers run outside the table's lock; an error inside one ends only that answer.
  try {
    // A heartbeat handler can start a job that fails at once and reports it, which calls
    // addRequest and takes req_mu_ again. Holding that lock here would block the thread on itself.
    h(answer);
  } catch (const std::exception& e) {
    SLOG_ERROR("dispatchMasterResponse Exception e = %s\n", e.what());
  }
}

bool SchedulerLink::subscribeInvoke() {
  int rc = -1;
  for (int attempt = 0; attempt < 3 && rc != 0; ++attempt)
    rc = ctx_.subscribe(ctx_.topicPrefix() + "/edge/rule/trigger", kServiceName, 1);
  if (rc != 0) SLOG_ERROR("subscribeInvoke subscribe reply =%d\n", rc);
  return rc == 0;
}

// Queues a job and starts it if none is running. jobs_taken_ holds the ackIds that are waiting or
// running, so an ackId offered again in that time is skipped; once the job has ended, the same
// ackId is accepted anew.
void SchedulerLink::handleJob(int64_t ackId, int ackCode, int64_t jobId,
                              const std::string& executor, const std::string& ackContent) {
  {
    corvex::MutexLock lock(jobs_mu_);
    if (!jobs_taken_.insert(ackId).second) {
      SLOG_WARN("handleJob ackId = %lld is under way already, skipped\n",
                static_cast<long long>(ackId));
      return;
    }
    // The capture copies the strings, because the job may run long after the caller's references
    // have gone.
    jobs_.push_back({ackId, [=](const std::function<void()>& ended) {
                       runJob(ackId, ackCode, jobId, executor, ackContent, ended);
                     }});
    // Testing and setting job_running_ under the same lock lets just one caller start the queue.
    // The flag stays true between jobs and is cleared when startNextJob finds the queue empty.
    if (job_running_) return;
    job_running_ = true;
  }
  startNextJob();
}

void SchedulerLink::startNextJob() {
  QueuedJob job;
  {
    corvex::MutexLock lock(jobs_mu_);
    if (jobs_.empty()) {
      job_running_ = false;
      return;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  // Once only, whichever way the job ends; the next job starts from the loop, not from inside
  // the one that just ended.
  auto once = std::make_shared<std::atomic<bool>>(false);
  const int64_t ackId = job.ackId;
  // Frees the ackId and schedules the next job. If a job never calls this, job_running_ stays true
  // and all later jobs wait, so every way out of runJob has to lead here. The shared flag makes a
  // second call harmless, for example when a job has ended and then throws.
  auto ended = [this, once, ackId] {
    if (once->exchange(true)) return;
    {
      corvex::MutexLock lock(jobs_mu_);
      jobs_taken_.erase(ackId);
    }
    event_loop::post([this] { startNextJob(); });
  };
  try {
    job.run(ended);
  } catch (const std::exception& e) {
    SLOG_ERROR("handleJob Exception e = %s\n", e.what());
    ended();
  }
}

// Carries out one job. The content must parse as JSON whatever the ackCode, so the check comes
// first. Failures are reported to the scheduler for adds only, while the empty deployment reply is
// sent for other codes too.
void SchedulerLink::runJob(int64_t ackId, int ackCode, int64_t jobId, const std::string& executor,
                           const std::string& ackContent, const std::function<void()>& ended) {
  SLOG_ALWAYS("handleJob begin ackCode=%d jobId = %lld ackId = %lld executor =%s\n", ackCode,
              static_cast<long long>(jobId), static_cast<long long>(ackId), executor.c_str());
  Json::Value content;
  if (!parseJson(ackContent, content)) {
    SLOG_ERROR("handleJob parse Error, Error content = %s\n", ackContent.c_str());
    emptyDeploymentReply(ctx_);
    if (ackCode == kAckAdd)
      reportAddFailed(ackId, jobId, kJobmUnexpected, "job content is not JSON", "");
    return ended();
  }
  // Handled before generateDir, since a reset needs no job directory. The success report goes out
  // before the executors are reset, so it does not reflect the result of resetEJobs.
  if (ackCode == kAckReset) {
    syncEngineStringJobStatusToMaster(ackId, ackCode, jobId, kJobStatusReset, "ConfigManager",
                                      statusResult(corvex::kOk, "job deploy success"), "");
    registry_.resetEJobs();
    return ended();
  }
  const std::string dir = generateDir(executor, std::to_string(jobId));
  if (dir.empty()) {
    SLOG_ERROR("获取或者创建任务路径为空");
    emptyDeploymentReply(ctx_);
    if (ackCode == kAckAdd)
      reportAddFailed(ackId, jobId, kJobmDirFail, "获取或者创建任务路径为空", "");
    return ended();
  }
  if (ackCode == kAckDelete || ackCode == kAckDeleteOther) {
    SLOG_INFO("DELETE_JOB begin... \n");
    syncEngineStringJobStatusToMaster(ackId, ackCode, jobId, kJobStatusReset, "ConfigManager",
                                      statusResult(corvex::kOk, "job deploy success"), "");
    return ended();
  }
  if (ackCode != kAckAdd) return ended();
  SLOG_INFO("ADD_JOB begin... \n");
  if (!content.isObject() || !hasText(content, "content")) {
    SLOG_ERROR("handleJob Exception e = %s\n", "job content has no text \"content\"");
    emptyDeploymentReply(ctx_);
    reportAddFailed(ackId, jobId, kJobmKeysNotEnough, "job content has no text \"content\"", "");
    rmDirRetry(dir);
    return ended();
  }
  const std::string text = content["content"].asString();
  const std::string type = textOf(content, "type");
  const std::string name = textOf(content, "name");
  const std::string index = dir + "/index";
  struct Fetched {
    int rc = -1;  // The default stands for a fetch that failed.
    std::string text;
  };
  // The first function runs on the job worker and the second on the event loop. runJob returns
  // before either has finished, so both capture copies, including `ended`, which keeps the queue
  // held until the deployment is over. The raw `this` requires the link to outlive its jobs.
  worker_.offload(
      [text, type, index] {
        Fetched f;
        f.rc = downloadJob(text, type, index, true);
        // A download that succeeds but leaves an unreadable file counts as a failure with code -1,
        // reported as "ERROR_DOWNLOADFail_-1".
        if (f.rc == 0 && !readFile(index, f.text)) f.rc = -1;
        return f;
      },
      [this, ackId, jobId, name, dir, ended](const Fetched& f) {
        if (f.rc != 0) {
          emptyDeploymentReply(ctx_);
          reportAddFailed(ackId, jobId, kJobmDownloadFail,
                          "ERROR_DOWNLOADFail_" + std::to_string(f.rc), name);
          rmDirRetry(dir);
          return ended();
        }
        // Both keys belong to the "gw_" family, which isJobResourceKey refuses, so a resource of
        // the job cannot overwrite them. They are set before the deployment starts and are not
        // restored if it fails.
        ctx_.setConfig("gw_jobm_jobContent", f.text);
        ctx_.setConfig("gw_jobm_jobId", std::to_string(jobId));
        // The job is acknowledged once its deployment has ended, with its real outcome.
        deployer_.handle1Job(f.text,
                             [this, ackId, jobId, name, dir, ended](const DeployOutcome& out) {
                               if (out.ok) {
                                 syncEngineStringJobStatusToMaster(
                                     ackId, kAckAdd, jobId, kJobStatusDeployed, "ConfigManager",
                                     statusResult(corvex::kOk, "job deploy success"), name);
                               } else {
                                 reportAddFailed(ackId, jobId, out.code, out.message, name);
                               }
                               struct stat st;
                               // The directory goes after success as well as failure. It may
                               // already be gone, because a failure report deletes the
                               // "ConfigManager" path, which can be this same directory.
                               if (lstat(dir.c_str(), &st) == 0) rmDirRetry(dir);
                               ended();
                             });
      });
}

// Takes a status report as JSON text and sends it through the active route, as it has no ackId.
// False means the payload was rejected; true means it was passed on, not that the scheduler
// received it.
bool SchedulerLink::reportJobStatus(const std::string& payload) {
  SLOG_INFO("reportJobStatus payload =%s", payload.c_str());
  Json::Value v;
  if (!parseJson(payload, v)) {
    SLOG_ERROR("reportJobStatus parse failed payload = %s\n", payload.c_str());
    return false;
  }
  auto optionalText = [&v](const char* key) {
    return !v.isMember(key) || v[key].isNull() || v[key].isString();
  };
  // The order matters: isObject guards the member lookups after it. The extra isInt test keeps
  // asInt within range, since a 64-bit jobStatus would make it throw. "result" and "foreignKey"
  // may be absent or null, but not of another type.
  if (!v.isObject() || !hasInt(v, "jobId") || !hasInt(v, "jobStatus") || !v["jobStatus"].isInt() ||
      !hasText(v, "executor") || !optionalText("result") || !optionalText("foreignKey")) {
    SLOG_ERROR("reportJobStatus json error ! e = %s", "members missing or of the wrong type");
    return false;
  }
  const int status = v["jobStatus"].asInt();
  syncEngineStringJobStatusToMaster(
      kNoAck, kAckAdd, v["jobId"].asInt64(), status, v["executor"].asString(),
      statusResult(status, textOf(v, "result")), textOf(v, "foreignKey"));
  return true;
}

// Common end point of job reports: it cleans up the job's directory, logs the outcome and picks
// the route to the scheduler. Cleanup comes first and happens even when the product key or device
// name is missing, in which case nothing is logged as a result or sent.
void SchedulerLink::syncEngineStringJobStatusToMaster(int64_t ackId, int ackCode, int64_t jobId,
                                                      int jobStatus, const std::string& executor,
                                                      const std::string& result,
                                                      const std::string& label) {
  SLOG_INFO("jobid = %lld ackCode = %d  jobStatus =%d \n", static_cast<long long>(jobId), ackCode,
            jobStatus);
  if (ackCode == kAckDelete || ackCode == kAckDeleteOther ||
      (ackCode == kAckAdd && jobStatus == kJobStatusFailed)) {
    const std::string lower = toLower(executor);
    // Only a job directory proper: the executor name comes from outside.
    if (!lower.empty() && lower != "." && lower != ".." && lower.find('/') == std::string::npos) {
      const std::string path = jobDir(executor, std::to_string(jobId));
      SLOG_INFO("delete job path begin path = %s \n", path.c_str());
      struct stat st;
      if (lstat(path.c_str(), &st) == 0) rmDirRetry(path);
    }
  }
  Context& ctx = ctx_;
  if (ctx.productKey().empty() || ctx.deviceName().empty()) return;
  // The label follows the status passed in, not the reduced status sent below, so the log can say
  // Unknown where the scheduler is told the job was deployed.
  const char* labelText = jobStatus == kJobStatusReset ? "[Jobm_RESET_Result][Succeeded]"
                          : (jobStatus == kJobStatusDeploying || jobStatus == kJobStatusDeployed)
                              ? "[Jobm_Deploy_Result][Succeeded]"
                          : jobStatus == kJobStatusFailed ? "[Jobm_Deploy_Result][Failed]"
                                                          : "[Jobm_Deploy_Result][Unknown]";
  SLOG_ALWAYS("%s [%s] jobid = %lld jobStatus= %d result = %s ", labelText, label.c_str(),
              static_cast<long long>(jobId), jobStatus, result.c_str());
  // A failed deployment is reported as failed (4); any other outcome of an add as done (3).
  const int status = ackCode == kAckAdd
                         ? (jobStatus == kJobStatusFailed ? kJobStatusFailed : kJobStatusDeployed)
                         : kJobStatusReset;
  if (ackId == kNoAck) {
    syncStatusActive(jobId, status, executor, result);
  } else {
    syncStatusPassive(jobId, ackId, status, result);
  }
}

// Publishes the results of a deployment in one message, or in two when there are more than 200.
// With 201 details the first message carries 200 and the second 1; with 450 the second carries
// 250, as there is no third. Empty ids are left out of the message.
void resourcesReply(const Context& ctx, const std::string& deployId, const std::string& taskId,
                    const Json::Value& details, int deployType) {
  Json::Value base(Json::objectValue);
  if (!deployId.empty()) base["deployId"] = deployId;
  if (!taskId.empty()) base["taskId"] = taskId;
  base["isLastReply"] = true;
  base["deployType"] = deployType;
  const std::string topic = ctx.topicPrefix() + "/edge/deploy/post";
  std::string last;
  if (details.size() <= 200) {
    base["details"] = details;
    last = compact(base);
    ctx.publishAsync(topic, last, 1);
  } else {
    Json::Value first(Json::arrayValue), second(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < details.size(); ++i) {
      Json::Value d = details[i];
      // Once the reply is split, each result loses its "data" member, which a single message
      // keeps. Null entries are not objects and pass through unchanged.
      if (d.isObject()) d.removeMember("data");
      (i < 200 ? first : second).append(d);
    }
    Json::Value a = base;
    a["details"] = first;
    // The base is marked as the last reply, so the first half has to clear the flag; a receiver
    // can then tell that more follows.
    a["isLastReply"] = false;
    ctx.publishAsync(topic, compact(a), 1);
    Json::Value b = base;
    b["details"] = second;
    last = compact(b);
    ctx.publishAsync(topic, last, 1);
  }
  SLOG_ALWAYS("resourcesReply payload = %s", last.c_str());
}

// Stands in for a deployment reply when a job fails before its resources are known: no ids, type 0
// and a single null detail.
void emptyDeploymentReply(const Context& ctx) {
  Json::Value details(Json::arrayValue);
  details.append(Json::Value::null);
  resourcesReply(ctx, "", "", details, 0);
}

// Registers the handler for a request without publishing anything; the caller must send the
// returned id itself. A kind other than the two named gets the plain acknowledgement check.
int64_t SchedulerLink::expectAnswer(const std::string& kind) {
  const int64_t id = newId();
  if (kind == "registerRunner")
    addRequest(id, [this](const Json::Value& a) { return registerRunnerResp(a); });
  else if (kind == "heartbeat")
    addRequest(id, [this](const Json::Value& a) { return handleHeartbeatResp(a); });
  else
    addRequest(id,
               [kind](const Json::Value& a) { return ackResp(a, kind == "syncStatusPassive"); });
  return id;
}

// The count can include requests past their expiry, because they are removed on the next
// addRequest and not here.
size_t SchedulerLink::pendingCloudRequests() {
  corvex::MutexLock lock(req_mu_);
  return requests_.size();
}

}  // namespace jobrelay
