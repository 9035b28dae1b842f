#include "scheduler_link.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "corvex/clock.h"
#include "executor_registry.h"
#include "jobrelay_context.h"
#include "json_util.h"
#include "resource_deploy.h"
#include "slog_macros.h"
#include "util/job_content.h"
#include "util/job_files.h"

namespace jobrelay {
namespace {

using Handler = std::function<bool(const Json::Value&)>;

struct Request {
  Handler handler;
  int64_t made_ms;
};

std::mutex g_req_mu;
std::map<int64_t, Request> g_requests;  // idReqMap
std::mutex g_id_mu;
int64_t g_last_id = 0;
int64_t g_last_heartbeat_ms = 0;
std::mutex g_runner_mu;
std::condition_variable g_runner_cv;

int64_t newId() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  int64_t id = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
  std::lock_guard<std::mutex> lock(g_id_mu);
  // Two requests in the same microsecond still get distinct ids.
  if (id <= g_last_id) id = g_last_id + 1;
  g_last_id = id;
  return id;
}

// Enters `h` under `id`, dropping requests whose answer is overdue.
void addRequest(int64_t id, Handler h) {
  const int64_t now = corvex::mono_ms();
  const int64_t expiry = Context::get().settings().request_expiry_ms;
  std::lock_guard<std::mutex> lock(g_req_mu);
  for (auto it = g_requests.begin(); it != g_requests.end();) {
    if (now - it->second.made_ms > expiry) {
      SLOG_WARN("request %lld got no answer, dropped\n", static_cast<long long>(it->first));
      it = g_requests.erase(it);
    } else {
      ++it;
    }
  }
  g_requests[id] = Request{std::move(h), now};
}

Json::Value envelope(const Json::Value& attrs, int64_t id) {
  Json::Value e(Json::objectValue);
  e["attrs"] = attrs;
  e["id"] = Json::Int64(id);
  e["reply"] = false;
  return e;
}

const Json::Value& firstAttr(const Json::Value& answer) {
  static const Json::Value null;
  if (!answer.isObject() || !answer["attrs"].isArray() || answer["attrs"].empty()) return null;
  return answer["attrs"][0];
}

int attrCode(const Json::Value& answer) {
  return static_cast<int>(intOf(firstAttr(answer), "code", -1));
}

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

bool registerRunnerResp(const Json::Value& answer) {
  SLOG_INFO("register response =%s\n", compact(answer).c_str());
  const Json::Value& a = firstAttr(answer);
  if (intOf(a, "code", -1) != 200 || !a["data"].isInt64()) return false;
  {
    std::lock_guard<std::mutex> lock(g_runner_mu);
    Context::get().runner_id = a["data"].asInt64();
  }
  g_runner_cv.notify_all();
  SLOG_ALWAYS("Response runId = %lld\n", static_cast<long long>(Context::get().runner_id.load()));
  return true;
}

bool ackResp(const Json::Value& answer, bool passive) {
  SLOG_DEBUG(" res = %s\n", compact(answer).c_str());
  const Json::Value& a = firstAttr(answer);
  const bool ok =
      intOf(a, "code", -1) == 200 && a.isObject() && compact(a["data"]) == "\"ACK_REQUEST_OK\"";
  if (ok && passive) SLOG_DEBUG("syncStatusPassive end\n");
  return ok;
}

bool handleHeartbeatResp(const Json::Value& answer) {
  if (attrCode(answer) != 10200) return false;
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
    if (!job.isObject() || !hasInt(job, "ackCode") || !hasInt(job, "jobId") || !hasInt(job, "id")) {
      SLOG_ERROR("handleHeartbeatResp Exception e =  %s\n", "job element without its keys");
      continue;
    }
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

void sendHeartbeat() {
  Json::Value attrs(Json::arrayValue);
  attrs.append(Json::Int64(Context::get().runner_id.load()));
  Json::Value usage(Json::objectValue);
  usage["cpuUsage"] = 1.0;
  usage["memUsage"] = 1.0;
  usage["diskUsage"] = 1.0;
  attrs.append(usage);
  const int64_t id = newId();
  addRequest(id, handleHeartbeatResp);
  const int64_t now = corvex::mono_ms();
  if (now - g_last_heartbeat_ms > 600000) {
    SLOG_INFO("sendHeartbeat begin. id = %lld \n", static_cast<long long>(id));
  }
  g_last_heartbeat_ms = now;
  publishAsync(Context::get().topicPrefix() + "/scheduler/publish/heartbeat",
               compact(envelope(attrs, id)), 1);
}

void deliveryInfo(const std::string& payload) {
  SLOG_INFO("deliveryInfo begin payload = %s \n", payload.c_str());
  auto self = Context::get().self();
  if (!self) return;
  Json::Value v(Json::objectValue);
  v["payload"] = payload;
  v["interface"] = "actionOnce";
  const std::string text = pretty(v);
  SLOG_INFO("send payload =%s\n", text.c_str());
  DMessagePtr s = self->makeSignal(std::string("IFTTTEngine") + "_Event_Invoke");
  if (s && s->appendString(text)) self->sendSignal(s);
}

void syncStatusPassive(int64_t jobId, int64_t ackId, int status, const std::string& result) {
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
  publishAsync(Context::get().topicPrefix() + "/scheduler/publish/syncStatusPassive", payload, 1);
  SLOG_DEBUG("syncStatusPassive jobId %lld end payload =%s\n", static_cast<long long>(jobId),
             payload.c_str());
}

void syncStatusActive(int64_t jobId, int status, const std::string& executor,
                      const std::string& result) {
  SLOG_INFO("syncStatusActive jobId : %lld begin\n", static_cast<long long>(jobId));
  const int64_t runner = Context::get().runner_id.load();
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
  publishAsync(Context::get().topicPrefix() + "/scheduler/publish/syncStatusActive", payload, 1);
  SLOG_DEBUG("syncStatusActive jobId %lld end payload =%s\n", static_cast<long long>(jobId),
             payload.c_str());
}

// An add job that could not be deployed is acknowledged as failed.
void reportAddFailed(int64_t ackId, int64_t jobId, int code, const std::string& detail,
                     const std::string& label) {
  syncEngineStringJobStatusToMaster(ackId, 10201, jobId, 4, "ConfigManager",
                                    statusResult(code, detail), label);
}

}  // namespace

std::string statusResult(int64_t code, const std::string& detail) {
  Json::Value r(Json::objectValue);
  r["code"] = Json::Int64(code);
  r["detail"] = detail;
  return pretty(r);
}

void registerRunner(int cpu, int64_t memorySize, const std::string& executorNames,
                    const std::string& sdkVersion) {
  SLOG_INFO("registerRunner begin cpu= %d, memorySize =%lld, executorNames=%s, sdkVersion = %s\n",
            cpu, static_cast<long long>(memorySize), executorNames.c_str(), sdkVersion.c_str());
  Context& ctx = Context::get();
  int rc = -1;
  for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) {
    rc = subscribe(ctx.topicPrefix() + "/scheduler/sysReply", kServiceName, 1);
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
  runner["tags"].append(pretty(v));
  Json::Value attrs(Json::arrayValue);
  attrs.append(runner);
  const int64_t id = newId();
  SLOG_INFO("registerRunner id = %lld\n", static_cast<long long>(id));
  addRequest(id, registerRunnerResp);
  const std::string payload = compact(envelope(attrs, id));
  SLOG_DEBUG("publishAsync payload =%s\n", payload.c_str());
  publishAsync(ctx.topicPrefix() + "/scheduler/publish/registerRunner", payload, 1);
}

void handleHeartbeat() {
  if (Context::get().runner_id.load() == 0) {
    SLOG_DEBUG("runId == 0 , return \n");
    return;
  }
  sendHeartbeat();
}

void dispatchMasterResponse(const std::string& topic, const std::string& payload) {
  if (topic.find("/edge/rule/trigger") != std::string::npos) {
    deliveryInfo(payload);
    return;
  }
  // Only the scheduler's answers: other cloud messages (the bridge broadcasts every
  // subscribed topic) must not settle a request whose id they happen to carry.
  if (topic != Context::get().topicPrefix() + "/scheduler/sysReply") return;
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
    std::lock_guard<std::mutex> lock(g_req_mu);
    auto it = g_requests.find(id);
    if (it != g_requests.end()) {
      found = true;
      h = std::move(it->second.handler);
      g_requests.erase(it);
    }
  }
  if (!found) {
    SLOG_WARN("dispatchMasterResponse id %lld no exist\n", static_cast<long long>(id));
    std::lock_guard<std::mutex> lock(g_req_mu);
    for (const auto& [known, r] : g_requests)
      SLOG_DEBUG("idReqMap id = %lld \n", static_cast<long long>(known));
    return;
  }
  if (!h) {
    SLOG_ERROR("dispatchMasterResponse func is null");
    return;
  }
  // Handlers run outside the table's lock; an error inside one ends only that answer.
  try {
    h(answer);
  } catch (const std::exception& e) {
    SLOG_ERROR("dispatchMasterResponse Exception e = %s\n", e.what());
  }
}

bool subscribeInvoke() {
  int rc = -1;
  for (int attempt = 0; attempt < 3 && rc != 0; ++attempt)
    rc = subscribe(Context::get().topicPrefix() + "/edge/rule/trigger", kServiceName, 1);
  if (rc != 0) SLOG_ERROR("subscribeInvoke subscribe reply =%d\n", rc);
  return rc == 0;
}

void handleJob(int64_t ackId, int ackCode, int64_t jobId, const std::string& executor,
               const std::string& ackContent) {
  SLOG_ALWAYS("handleJob begin ackCode=%d jobId = %lld ackId = %lld executor =%s\n", ackCode,
              static_cast<long long>(jobId), static_cast<long long>(ackId), executor.c_str());
  Json::Value content;
  if (!parseJson(ackContent, content)) {
    SLOG_ERROR("handleJob parse Error, Error content = %s\n", ackContent.c_str());
    emptyDeploymentReply();
    if (ackCode == 10201)
      reportAddFailed(ackId, jobId, kJobmUnexpected, "job content is not JSON", "");
    return;
  }
  if (ackCode == 10219) {
    syncEngineStringJobStatusToMaster(ackId, ackCode, jobId, 0, "ConfigManager",
                                      statusResult(0, "job deploy success"), "");
    ExecutorRegistry::get().resetEJobs();
    return;
  }
  const std::string dir = generateDir(executor, std::to_string(jobId));
  if (dir.empty()) {
    SLOG_ERROR("获取或者创建任务路径为空");
    emptyDeploymentReply();
    if (ackCode == 10201)
      reportAddFailed(ackId, jobId, kJobmDirFail, "获取或者创建任务路径为空", "");
    return;
  }
  if (ackCode == 10204 || ackCode == 10211) {
    SLOG_INFO("DELETE_JOB begin... \n");
    syncEngineStringJobStatusToMaster(ackId, ackCode, jobId, 0, "ConfigManager",
                                      statusResult(0, "job deploy success"), "");
    return;
  }
  if (ackCode != 10201) return;
  SLOG_INFO("ADD_JOB begin... \n");
  if (!content.isObject() || !hasText(content, "content")) {
    SLOG_ERROR("handleJob Exception e = %s\n", "job content has no text \"content\"");
    emptyDeploymentReply();
    reportAddFailed(ackId, jobId, kJobmKeysNotEnough, "job content has no text \"content\"", "");
    rmDirRetry(dir);
    return;
  }
  const std::string text = content["content"].asString();
  const std::string type = textOf(content, "type");
  const std::string name = textOf(content, "name");
  const std::string index = dir + "/index";
  const int rc = downloadJob(text, type, index, true);
  std::string jobText;
  if (rc != 0 || !readFile(index, jobText)) {
    emptyDeploymentReply();
    reportAddFailed(ackId, jobId, kJobmDownloadFail, "ERROR_DOWNLOADFail_" + std::to_string(rc),
                    name);
    rmDirRetry(dir);
    return;
  }
  setConfig("gw_jobm_jobContent", jobText);
  setConfig("gw_jobm_jobId", std::to_string(jobId));
  // The job is acknowledged once its deployment has ended, with its real outcome.
  handle1Job(jobText, [ackId, jobId, name, dir](const DeployOutcome& out) {
    if (out.ok) {
      syncEngineStringJobStatusToMaster(ackId, 10201, jobId, 3, "ConfigManager",
                                        statusResult(0, "job deploy success"), name);
    } else {
      reportAddFailed(ackId, jobId, out.code, out.message, name);
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) rmDirRetry(dir);
  });
}

bool reportJobStatus(const std::string& payload) {
  SLOG_INFO("reportJobStatus payload =%s", payload.c_str());
  Json::Value v;
  if (!parseJson(payload, v)) {
    SLOG_ERROR("reportJobStatus parse failed payload = %s\n", payload.c_str());
    return false;
  }
  auto optionalText = [&v](const char* key) {
    return !v.isMember(key) || v[key].isNull() || v[key].isString();
  };
  if (!v.isObject() || !hasInt(v, "jobId") || !hasInt(v, "jobStatus") || !v["jobStatus"].isInt() ||
      !hasText(v, "executor") || !optionalText("result") || !optionalText("foreignKey")) {
    SLOG_ERROR("reportJobStatus json error ! e = %s", "members missing or of the wrong type");
    return false;
  }
  const int status = v["jobStatus"].asInt();
  syncEngineStringJobStatusToMaster(
      kNoAck, 10201, v["jobId"].asInt64(), status, v["executor"].asString(),
      statusResult(status, textOf(v, "result")), textOf(v, "foreignKey"));
  return true;
}

void syncEngineStringJobStatusToMaster(int64_t ackId, int ackCode, int64_t jobId, int jobStatus,
                                       const std::string& executor, const std::string& result,
                                       const std::string& label) {
  SLOG_INFO("jobid = %lld ackCode = %d  jobStatus =%d \n", static_cast<long long>(jobId), ackCode,
            jobStatus);
  if (ackCode == 10204 || ackCode == 10211 || (ackCode == 10201 && jobStatus == 4)) {
    const std::string lower = toLower(executor);
    // Only a job directory proper: the executor name comes from outside.
    if (!lower.empty() && lower != "." && lower != ".." && lower.find('/') == std::string::npos) {
      const std::string path = jobDir(executor, std::to_string(jobId));
      SLOG_INFO("delete job path begin path = %s \n", path.c_str());
      struct stat st;
      if (lstat(path.c_str(), &st) == 0) rmDirRetry(path);
    }
  }
  Context& ctx = Context::get();
  if (ctx.productKey().empty() || ctx.deviceName().empty()) return;
  const char* labelText = jobStatus == 0                       ? "[Jobm_RESET_Result][Succeeded]"
                          : (jobStatus == 2 || jobStatus == 3) ? "[Jobm_Deploy_Result][Succeeded]"
                          : jobStatus == 4                     ? "[Jobm_Deploy_Result][Failed]"
                                                               : "[Jobm_Deploy_Result][Unknown]";
  SLOG_ALWAYS("%s [%s] jobid = %lld jobStatus= %d result = %s ", labelText, label.c_str(),
              static_cast<long long>(jobId), jobStatus, result.c_str());
  // A failed deployment is reported as failed (4); any other outcome of an add as done (3).
  const int status = ackCode == 10201 ? (jobStatus == 4 ? 4 : 3) : 0;
  if (ackId == kNoAck) {
    syncStatusActive(jobId, status, executor, result);
  } else {
    syncStatusPassive(jobId, ackId, status, result);
  }
}

void resourcesReply(const std::string& deployId, const std::string& taskId,
                    const Json::Value& details, int deployType) {
  Json::Value base(Json::objectValue);
  if (!deployId.empty()) base["deployId"] = deployId;
  if (!taskId.empty()) base["taskId"] = taskId;
  base["isLastReply"] = true;
  base["deployType"] = deployType;
  const std::string topic = Context::get().topicPrefix() + "/edge/deploy/post";
  std::string last;
  if (details.size() <= 200) {
    base["details"] = details;
    last = compact(base);
    publishAsync(topic, last, 1);
  } else {
    Json::Value first(Json::arrayValue), second(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < details.size(); ++i) {
      Json::Value d = details[i];
      if (d.isObject()) d.removeMember("data");
      (i < 200 ? first : second).append(d);
    }
    Json::Value a = base;
    a["details"] = first;
    a["isLastReply"] = false;
    publishAsync(topic, compact(a), 1);
    Json::Value b = base;
    b["details"] = second;
    last = compact(b);
    publishAsync(topic, last, 1);
  }
  SLOG_ALWAYS("resourcesReply payload = %s", last.c_str());
}

void emptyDeploymentReply() {
  Json::Value details(Json::arrayValue);
  details.append(Json::Value::null);
  resourcesReply("", "", details, 0);
}

bool waitForRunner(int ms) {
  std::unique_lock<std::mutex> lock(g_runner_mu);
  return g_runner_cv.wait_for(lock, std::chrono::milliseconds(ms),
                              [] { return Context::get().runner_id.load() != 0; });
}

int64_t expectAnswer(const std::string& kind) {
  const int64_t id = newId();
  if (kind == "registerRunner")
    addRequest(id, registerRunnerResp);
  else if (kind == "heartbeat")
    addRequest(id, handleHeartbeatResp);
  else
    addRequest(id,
               [kind](const Json::Value& a) { return ackResp(a, kind == "syncStatusPassive"); });
  return id;
}

size_t pendingCloudRequests() {
  std::lock_guard<std::mutex> lock(g_req_mu);
  return g_requests.size();
}

}  // namespace jobrelay
