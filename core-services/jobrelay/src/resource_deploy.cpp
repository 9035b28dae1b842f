/*
 * Carries out one deployment job from the cloud, from its JSON text to the reply. handle1Job
 * checks the job and hands downloads and folder removals to the worker; the results return to the
 * event loop, where configurations are stored, then parsers are asked, then executors. A shared
 * Deployment holds the state and is kept alive by the callbacks that capture it. Each stage either
 * starts the next or ends the job through Deployment::finish. The state has no lock, so after the
 * download the stages and all answers must run one at a time.
 */
#include "resource_deploy.h"

#include <stdio.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "dbus_wrap/event_loop.h"
#include "executor_registry.h"
#include "job_worker.h"
#include "jobrelay_context.h"
#include "json_util.h"
#include "scheduler_link.h"
#include "slog_macros.h"
#include "util/job_content.h"
#include "util/job_files.h"

namespace jobrelay {
namespace {

constexpr char kConfigExecutor[] = "ConfigManager";

// A download error that becomes the resource's result (kJobmDownloadFail, the text).
struct DownloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One job under way. results[i] belongs to resources[i], an order every stage relies on, while
// `snapshots` is keyed by the text of the snapshotId and becomes the details of the final reply.
// The references must outlive the last callback that holds the deployment.
struct Deployment {
  Deployment(Context& c, ExecutorRegistry& r, JobWorker& w) : ctx(c), registry(r), worker(w) {}

  Context& ctx;
  ExecutorRegistry& registry;
  JobWorker& worker;
  std::string deployId, taskId;
  Json::Value resources;
  Json::Value results;
  Json::Value snapshots{Json::objectValue};
  // Parser calls to be answered and answers received so far; the stage ends when the two are
  // equal.
  int expected = 0, received = 0;
  DeployDone done;
  bool finished = false;
  // Folders this deployment made for its resources; removed when it fails before any
  // executor was called (nothing then refers to them).
  std::vector<std::string> created;
  bool executorsCalled = false;

  // Sends the deployment reply and ends the deployment.
  void finish(const Json::Value& details, const DeployOutcome& outcome, int deployType = 0) {
    // Several paths can try to end the same job; only the first sends a reply and calls `done`.
    if (finished) return;
    finished = true;
    if (!outcome.ok && !executorsCalled && !created.empty()) {
      // Queued before `done` lets the next job start, so it runs before that job's downloads.
      worker.post([dirs = std::move(created)] {
        for (const std::string& d : dirs) rmDirRetry(d);
      });
    }
    // The reply goes out before `done`, since `done` may let the next job start.
    resourcesReply(ctx, deployId, taskId, details, deployType);
    if (done) done(outcome);
  }
  // Ends the deployment with `record` as the reply's only detail.
  void failWith(const Json::Value& record, const DeployOutcome& outcome) {
    Json::Value details(Json::arrayValue);
    details.append(record);
    finish(details, outcome);
  }
};
using DeploymentPtr = std::shared_ptr<Deployment>;

// A result record {"code", "message", "success"}, with "snapshotId" when one is given (copied
// as the cloud sent it, so a null one stays null).
Json::Value resultRecord(int code, const std::string& message, bool success,
                         const Json::Value* snapshotId = nullptr) {
  Json::Value r(Json::objectValue);
  if (snapshotId) r["snapshotId"] = *snapshotId;
  r["code"] = code;
  r["message"] = message;
  r["success"] = success;
  return r;
}

// The first failing result (integral non-zero "code" or "success" false) of `results`.
bool firstFailure(const Json::Value& results, DeployOutcome& out, Json::ArrayIndex* at = nullptr) {
  // A record fails through a non-zero integral code or a false "success". A code held as text does
  // not count by itself: {"code": "0", "success": true} passes, while {"code": "101205",
  // "success": false} fails through its flag, and atoi then gives 101205. Entries that are not
  // objects are skipped.
  for (Json::ArrayIndex i = 0; i < results.size(); ++i) {
    const Json::Value& r = results[i];
    if (!r.isObject()) continue;
    const bool badCode = r["code"].isIntegral() && r["code"].asInt64() != 0;
    const bool badFlag = r["success"].isBool() && !r["success"].asBool();
    if (badCode || badFlag) {
      out.ok = false;
      out.code = r["code"].isIntegral() ? static_cast<int>(r["code"].asInt64())
                 : r["code"].isString() ? atoi(r["code"].asCString())
                                        : kJobmUnexpected;
      out.message = textOf(r, "message");
      if (at) *at = i;
      return true;
    }
  }
  return false;
}

DeployOutcome outcomeOf(const Json::Value& details) {
  DeployOutcome out;
  // An empty list has no failure and therefore counts as a success.
  if (!firstFailure(details, out)) {
    out.ok = true;
    out.message = "job deploy success";
  }
  return out;
}

// downloadResources looks at this path before it calls generateDir with the same two arguments.
// Both must name the same folder, or its test for an earlier folder would be about another one.
std::string rdirOf(const std::string& resourceId) { return jobDir(kConfigExecutor, resourceId); }

// Fetches one part of a resource into `dir`; the prefix "config" makes it read configOssAddress,
// configFormat and configMd5. Failure has two forms: a thrown DownloadError, or a returned object
// with a "code". An object without "code" is a success, and callers test for just that key.
Json::Value downloadResource(const Json::Value& resource, const std::string& prefix,
                             const std::string& dir) {
  SLOG_DEBUG("Entered downloadResource, downloadPrefix = %s", prefix.c_str());
  const std::string kAddr = prefix + "OssAddress", kFormat = prefix + "Format",
                    kMd5 = prefix + "Md5";
  const std::string keys = kAddr + " or " + kFormat + " or " + kMd5;
  for (const std::string& k : {kAddr, kFormat, kMd5}) {
    if (!resource.isMember(k)) throw DownloadError("Resource didn't contain Key: " + keys);
    if (!resource[k].isString()) throw DownloadError("Type of one of Keys is illegal: " + keys);
  }
  if (resource[kAddr].asString().empty()) throw DownloadError("ERROR_DOWNLOADFail, empty " + kAddr);
  const std::string format = resource[kFormat].asString();
  // Another format fetches nothing and gives an empty object, which has no "code" and so is no
  // failure to the caller.
  if (format != "text" && format != "zip") return Json::Value(Json::objectValue);
  // The download lands under a temporary name in the target folder itself, so the later rename
  // stays within one file system and replaces an earlier config.json in one step.
  const std::string file = dir + "/_downloaded." + format;
  const int rc = downloadJob(resource[kAddr].asString(), "oss", file, false);
  Json::Value r(Json::objectValue);
  if (rc != 0) {
    remove(file.c_str());
    r["code"] = kJobmDownloadFail;
    r["message"] = "ERROR_DOWNLOADFail_" + std::to_string(rc);
    return r;
  }
  const std::string md5 = resource[kMd5].asString();
  // Compared only when the cloud sent a sum, and before the file is renamed or unpacked, so a
  // download that does not match never replaces what is already in the folder.
  if (!md5.empty() && !md5Matches(file, md5)) {
    SLOG_ERROR("%s of %s does not match the download\n", kMd5.c_str(), resource[kAddr].asCString());
    remove(file.c_str());
    throw DownloadError("ERROR_DOWNLOADFail, " + kMd5 + " mismatch");
  }
  if (format == "text") {
    // The name is the same for both prefixes. They do not collide because the caller passes the
    // resource's ".config" folder for "config" and the resource folder for "content".
    const std::string target = dir + "/config.json";
    if (rename(file.c_str(), target.c_str()) != 0) {
      r["code"] = kJobmDownloadFail;
      r["message"] = "ERROR_DOWNLOADFail_-1";
      return r;
    }
    r["file"] = target;
    return r;
  }
  // For an archive the result names the folder it was unpacked into, not a single file.
  r["file"] = dir;
  const int unzipped = unzipTask(file, dir);
  // The archive goes whether or not it could be unpacked, hence before the test that throws.
  const int removed = remove(file.c_str());
  SLOG_INFO("unzip ret = %d filePath =%s remove ret = %d \n", unzipped, file.c_str(), removed);
  if (unzipped != 0)
    throw DownloadError("ERROR_DOWNLOADFail, unzip res =" + std::to_string(unzipped));
  return r;
}

// Adds the service and function names under further keys and keeps the existing ones. A file that
// cannot be read, is not a JSON object or lacks one of the three source keys is left as it is.
void rewriteDriverConfig(const std::string& path) {
  std::string text;
  Json::Value c;
  if (!readFile(path, text) || !parseJson(text, c) || !c.isObject()) return;
  if (!c.isMember("driverName") || !c.isMember("driverId") || !c.isMember("runtime")) return;
  c["serviceName"] = c["driverName"];
  c["functionName"] = c["driverName"];
  // The id is stored as text in either case: "d1" stays as it is, and the number 12 becomes "12".
  c["functionId"] = c["driverId"].isString() ? c["driverId"].asString() : compact(c["driverId"]);
  c["fcRuntime"] = c["runtime"];
  writeFileAtomic(path, compact(c));
}

void callOnWatchTypesFinish(ExecutorRegistry& reg) {
  bool driverManager = false;
  for (const ExecutorPtr& e : reg.executors()) {
    // Executors with fewer than two watch types are not told. A driver_manager passed over here
    // does not set the flag either, so it can still be told below as a parser.
    if (e->watchType.size() < 2) continue;
    if (e->executorName == "driver_manager") driverManager = true;
    const std::string name = e->executorName;
    reg.callMethod("onWatchTypesFinish", e, "", [name](const CallResult& r) {
      SLOG_DEBUG("callMethod %s executor:%s res code = %d mess = %s data = %s\n",
                 "onWatchTypesFinish", name.c_str(), r.code, r.message.c_str(), r.data.c_str());
    });
  }
  // Keeps driver_manager from being told twice when it is registered both as an executor and as a
  // parser.
  if (driverManager) return;
  if (ExecutorPtr p = reg.parser("driver_manager")) {
    reg.callMethod("onWatchTypesFinish", p, "", [](const CallResult& r) {
      SLOG_DEBUG("callMethod %s executor:%s res code = %d mess = %s data = %s\n",
                 "onWatchTypesFinish", "driver_manager", r.code, r.message.c_str(), r.data.c_str());
    });
  }
}

// Copies just the four fields the reply carries; others, such as the resourceName added by
// NotifyExecutors, stay behind. The details follow the order of the keys, not that of the job's
// resources.
Json::Value finalDetails(const Json::Value& snapshots) {
  Json::Value details(Json::arrayValue);
  for (const std::string& key : snapshots.getMemberNames()) {
    const Json::Value& s = snapshots[key];
    SLOG_DEBUG("[Final Result] Processing snapshotId: %s", key.c_str());
    if (!s.isObject() || !s.isMember("snapshotId")) {
      SLOG_DEBUG("[Final Result] Not an object.");
      continue;
    }
    Json::Value d(Json::objectValue);
    d["code"] = s["code"];
    d["message"] = s["message"];
    d["success"] = s["success"];
    d["snapshotId"] = s["snapshotId"];
    details.append(d);
  }
  return details;
}

// Groups the resources by executor, so that an executor gets at most one call for additions and
// one for removals. Operate 0 hands over the download result with its local paths; any other
// operate hands over the resource as the cloud sent it. The reply waits until every call has been
// answered.
void NotifyExecutors(const DeploymentPtr& dep) {
  SLOG_DEBUG("Grouping resources, prepare to notify executors...");
  dep->executorsCalled = true;
  ExecutorRegistry& reg = dep->registry;
  std::map<std::string, Json::Value> adds, removes;
  for (Json::ArrayIndex i = 0; i < dep->resources.size(); ++i) {
    const Json::Value& res = dep->resources[i];
    if (i >= dep->results.size() || !dep->results[i].isObject()) continue;
    // Copied over because additions are sent as results, and a result does not carry "operate" by
    // itself.
    dep->results[i]["operate"] = res["operate"];
    const std::set<std::string> subs = reg.executorsFor(textOf(res, "resourceType"));
    SLOG_DEBUG("Processing resourceType=%s, subscribed by %d executors.",
               textOf(res, "resourceType").c_str(), static_cast<int>(subs.size()));
    for (const std::string& e : subs) {
      SLOG_DEBUG("  found executor, name: %s", e.c_str());
      if (res["operate"].isIntegral() && res["operate"].asInt64() == 0) {
        adds[e].append(dep->results[i]);
      } else {
        removes[e].append(res);
      }
    }
  }
  SLOG_DEBUG("All jobs are collected, preparing to notify executors");
  // Executors answer before the reply goes out; each answer may turn its resources' results
  // into failures. `waiting` counts the calls still out.
  auto waiting = std::make_shared<int>(1);
  // The count starts at 1 for this function itself, so that an early answer cannot end the job
  // while calls are still being made. With two executors it rises to 3, the last line here takes
  // it to 2, and the two answers bring it to 0. With none, the last line ends the job at once.
  auto settle = [dep, waiting] {
    if (--*waiting > 0) return;
    const Json::Value details = finalDetails(dep->snapshots);
    dep->finish(details, outcomeOf(details));
    callOnWatchTypesFinish(dep->registry);
  };
  // Writes one result for every item of a call, replacing the snapshot's entry as a whole. Success
  // is derived from the code: only an integral 0 counts.
  auto record = [dep](const Json::Value& items, const Json::Value& result) {
    for (const Json::Value& item : items) {
      Json::Value r = result;
      r["success"] = result["code"].isIntegral() && result["code"].asInt64() == 0;
      r["snapshotId"] = item["snapshotId"];
      r["resourceName"] = item["resourceName"];
      const std::string sid = item["snapshotId"].isString() ? item["snapshotId"].asString() : "";
      dep->snapshots[sid] = r;
    }
  };
  // Builds the handler for an executor's answer. A good answer changes nothing, as the result of
  // the call was already recorded when it was sent; a bad one puts its code and message over that
  // result. Both give back one count.
  auto onAnswer = [record, settle](const Json::Value& items, Json::Value result) {
    return [record, settle, items, result](const CallResult& r) mutable {
      if (r.code != 0) {
        result["code"] = r.code;
        result["message"] = r.message;
        record(items, result);
      }
      settle();
    };
  };
  for (auto& entry : adds) {
    const std::string name = entry.first;
    const Json::Value list = entry.second;
    SLOG_INFO("handleEngineResourcesByExecutor executor :%s, job count: %d", name.c_str(),
              static_cast<int>(list.size()));
    SLOG_DEBUG("   addResources =%s", compact(list).c_str());
    // The callback is made before deployEJob has returned the result it needs, so it holds a
    // pointer to a slot that is filled afterwards.
    auto result = std::make_shared<Json::Value>();
    // Counted before the call, so that its answer always finds its own count to take back.
    ++*waiting;
    *result = reg.deployEJob(
        list, name, [onAnswer, list, result](const CallResult& r) { onAnswer(list, *result)(r); });
    // The answer has to come after this line: it starts from the stored result, and a failure
    // recorded earlier would be overwritten here.
    record(list, *result);
    // With no answer to come, the count has to be given back here, or the job would never end.
    // This relies on a non-zero code meaning that the callback will not run.
    if ((*result)["code"].asInt64() != 0) settle();  // No call went out.
  }
  for (auto& entry : removes) {
    const std::string name = entry.first;
    const Json::Value list = entry.second;
    SLOG_INFO("handleEngineResourcesByExecutor executor :%s delResources =%s", name.c_str(),
              compact(list).c_str());
    auto result = std::make_shared<Json::Value>();
    ++*waiting;
    // Looked up before the call, because for removals it is the executor's presence, and not the
    // returned code, that decides whether an answer is awaited.
    const bool known = reg.executor(name) != nullptr;
    *result = reg.deleteEJob(
        list, name, [onAnswer, list, result](const CallResult& r) { onAnswer(list, *result)(r); });
    record(list, *result);
    if (!known) settle();
  }
  // Gives back this function's own count; from here on the last answer ends the job.
  settle();
}

// Sends each newly deployed configuration to the parsers of its resource type, and goes on to the
// executors only if all of them accept it. A first pass collects and counts the calls and a second
// one makes them, so `expected` is final before any answer can be compared with it.
void notifyParsers(const DeploymentPtr& dep) {
  ExecutorRegistry& reg = dep->registry;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> queued;
  for (Json::ArrayIndex i = 0; i < dep->resources.size(); ++i) {
    const Json::Value& res = dep->resources[i];
    if (!(res["operate"].isIntegral() && res["operate"].asInt64() == 0)) continue;
    const std::string type = textOf(res, "resourceType");
    const std::set<std::string> parsers = reg.parsersFor(type);
    SLOG_DEBUG("%d parsers were registered to resourceType %s", static_cast<int>(parsers.size()),
               type.c_str());
    // "textConfig" is put there by storeConfigurations, so a resource without a stored
    // configuration is not sent to parsers. The index is valid because downloadsSucceeded has
    // compared the two sizes.
    const Json::Value& data = dep->results[i]["data"];
    if (!data.isObject() || !data.isMember("textConfig")) continue;
    const std::string text = data["textConfig"].asString();
    Json::Value payload(Json::objectValue);
    payload["key"] = type;
    Json::Value parsed;
    // Text that is JSON is embedded as a value, other text as a string: {"a":1} arrives as an
    // object, a=1 as "a=1".
    payload["value"] = parseJson(text, parsed) ? parsed : Json::Value(text);
    payload["snapshotId"] = res["snapshotId"];
    for (const std::string& p : parsers) {
      queued[p].push_back({textOf(res, "snapshotId"), compact(payload)});
      // Counts calls, not resources: two resources with three parsers each give 6.
      ++dep->expected;
    }
  }
  SLOG_DEBUG("Statistics done, %d notify calling are expected.", dep->expected);
  if (dep->expected == 0) return NotifyExecutors(dep);

  auto answer = [dep](const std::string& parser, const std::string& snapshotId,
                      const CallResult& r) {
    ++dep->received;
    SLOG_INFO("[%d/%d] Received response from parser.", dep->received, dep->expected);
    SLOG_INFO("Result from parser %s is %d, message is %s. Processed resource: %s", parser.c_str(),
              r.code, r.message.c_str(), snapshotId.c_str());
    Json::Value& s = dep->snapshots[snapshotId];
    if (r.code == 0) {
      // "success" and "code" are left alone, so a failure reported by another parser for the same
      // snapshot stands whichever answer comes first.
      s["message"] = "Last successfully processed by " + parser;
    } else {
      SLOG_INFO("Set success of snapshotId = %s to false", snapshotId.c_str());
      s["success"] = false;
      s["message"] = r.message;
      // Held as text, like the default "0". The flag set above is what marks the failure;
      // outcomeOf turns the text back into a number.
      s["code"] = std::to_string(r.code);
    }
    if (dep->received != dep->expected) return;
    SLOG_INFO("All parsers responded, checking summary...");
    SLOG_DEBUG("After All parsers responded, notifyParsersResults: \n%s",
               pretty(dep->snapshots).c_str());
    bool failed = false;
    for (const std::string& key : dep->snapshots.getMemberNames()) {
      const Json::Value& v = dep->snapshots[key];
      if (key.empty() || !v.isObject()) continue;
      // Anything but a true boolean counts as a failure, including an absent flag.
      if (!(v["success"].isBool() && v["success"].asBool())) failed = true;
    }
    if (!failed) return NotifyExecutors(dep);
    SLOG_WARN("All parsers responded, some FAILED.");
    // The reply lists every snapshot, also those whose parsers accepted them, and no executor is
    // called.
    Json::Value details(Json::arrayValue);
    for (const std::string& key : dep->snapshots.getMemberNames())
      details.append(dep->snapshots[key]);
    dep->finish(details, outcomeOf(details));
  };
  for (auto& [parser, payloads] : queued) {
    ExecutorPtr rec = reg.parser(parser);
    for (auto& [snapshotId, payload] : payloads) {
      if (!rec) {
        // Counted as a failed answer, so that the deployment still ends.
        SLOG_WARN("Parser %s was registered but its handler was not found.", parser.c_str());
        CallResult r;
        r.code = kJobmExecutorNotExist;
        r.message = parser + " not exist";
        const std::string p = parser, sid = snapshotId;
        // Delivered through the event loop, like an answer, instead of being handled inside this
        // loop, since the last answer goes on to the executors or ends the job.
        event_loop::post([answer, p, sid, r] { answer(p, sid, r); });
        continue;
      }
      SLOG_INFO("Notifying parser %s to process %s", parser.c_str(), payload.c_str());
      // Copies, since the answer may come when `queued` is gone and a C++17 lambda cannot capture
      // a structured binding.
      const std::string p = parser, sid = snapshotId;
      reg.callMethod("deployConfig", rec, payload,
                     [answer, p, sid](const CallResult& r) { answer(p, sid, r); });
    }
  }
}

}  // namespace

// Runs on the worker and gives one result per resource, in the same order. A failed download or
// folder does not stop the list, but incomplete keys or an unexpected exception do. The results
// may then be fewer than the resources, which downloadsSucceeded checks. New folders of successful
// resources go into `created`, so that a later failure of the job can remove them.
Json::Value downloadResources(const Json::Value& resources, std::vector<std::string>* created) {
  SLOG_DEBUG("Entered downloadResources.");
  SLOG_INFO("downloadResources begin, config size = %d", static_cast<int>(resources.size()));
  Json::Value results(Json::arrayValue);
  for (const Json::Value& res : resources) {
    Json::Value r(Json::objectValue);
    r["snapshotId"] = res.isObject() ? res["snapshotId"] : Json::Value();
    // The folder this resource made (its own, or only its configuration folder when the
    // resource was there before): removed when the resource fails.
    std::string fresh;
    bool stop = false;
    try {
      if (!res.isObject() || !hasInt(res, "operate") || !hasText(res, "resourceType") ||
          !hasText(res, "resourceId") || !hasText(res, "snapshotId")) {
        r["code"] = kJobmKeysNotEnough;
        r["message"] = "Keys in resource from cloud is not enough.";
        results.append(r);
        break;
      }
      // Nothing to fetch. For operate 1 this result only holds the place until removeDeleted
      // replaces it.
      if (res["operate"].asInt64() != 0) {
        r["success"] = true;
        r["code"] = corvex::kOk;
        r["message"] = "Not a deploy job, don't need to download.";
        results.append(r);
        continue;
      }
      for (const char* k : {"resourceType", "resourceId", "resourceName", "name"})
        if (res.isMember(k)) r[k] = res[k];
      const std::string resourceId = res["resourceId"].asString();
      struct stat st;
      const std::string rdirPath = rdirOf(resourceId);
      // Both tests must come before generateDir and mkDir, after which the folders exist in any
      // case.
      const bool hadRdir = lstat(rdirPath.c_str(), &st) == 0;
      const bool hadCdir = lstat((rdirPath + "/" + resourceId + ".config").c_str(), &st) == 0;
      const std::string rdir = generateDir(kConfigExecutor, resourceId);
      const std::string cdir = rdir.empty() ? "" : rdir + "/" + resourceId + ".config";
      // For an id "r7" that is new, the folder r7 is marked; if r7 was there without r7/r7.config,
      // only the latter is. If both were there nothing is marked, so a failed update does not
      // remove the folders of an earlier deployment.
      if (!rdir.empty()) fresh = !hadRdir ? rdir : !hadCdir ? cdir : "";
      if (rdir.empty() || mkDir(cdir) != 0) {
        r["code"] = kJobmDirFail;
        r["message"] = "获取或者创建任务路径为空";
        r["success"] = false;
      } else {
        r["resourceName"] = res["resourceName"];
        // Replaces a "name" copied above: both fields carry the resourceName, or null when there
        // is none.
        r["name"] = res["resourceName"];
        // A resource that names its content must say where it is: an empty address is not
        // "no content".
        if (res.isMember("contentOssAddress") &&
            !(res["contentOssAddress"].isString() && !res["contentOssAddress"].asString().empty()))
          throw DownloadError("ERROR_DOWNLOADFail, empty contentOssAddress");
        Json::Value data(Json::objectValue);
        Json::Value failed;
        // All three fields must be present as text; otherwise the resource counts as having no
        // configuration and goes on to its content.
        if (hasText(res, "configOssAddress") && hasText(res, "configFormat") &&
            hasText(res, "configMd5")) {
          Json::Value c = downloadResource(res, "config", cdir);
          if (c.isMember("code")) {
            failed = c;
          } else {
            // An archive has to bring its own config.json. storeConfigurations fails the resource
            // when it reads nothing at this path.
            data["config"] = cdir + "/config.json";
            data["configOrigin"] = res["configOssAddress"];
            r["configMd5"] = res["configMd5"];
            if (res["resourceType"].asString() == "driver")
              rewriteDriverConfig(cdir + "/config.json");
          }
        }
        // Content is fetched only when the configuration did not fail, so the first failure is the
        // one reported.
        if (failed.isNull() && hasText(res, "contentOssAddress") && hasText(res, "contentFormat") &&
            hasText(res, "contentMd5")) {
          Json::Value c = downloadResource(res, "content", rdir);
          if (c.isMember("code")) {
            failed = c;
          } else {
            c["origin"] = res["contentOssAddress"];
            data["content"] = c;
            data["contentOrigin"] = res["contentOssAddress"];
            r["contentMd5"] = res["contentMd5"];
          }
        }
        if (!failed.isNull()) {
          r["code"] = failed["code"];
          r["message"] = failed["message"];
        } else {
          r["data"] = data;
          // Both entries appear inside "data" and again at the top level of the result.
          if (data.isMember("config")) r["config"] = data["config"];
          if (data.isMember("content")) r["content"] = data["content"];
          r["success"] = true;
        }
      }
    } catch (const DownloadError& e) {
      SLOG_ERROR("downloadResource e =%s\n", e.what());
      r["code"] = kJobmDownloadFail;
      r["message"] = e.what();
    } catch (const std::exception& e) {
      SLOG_ERROR("downloadResources catched error: %s\n", e.what());
      r["code"] = kJobmUnexpected;
      r["message"] = e.what();
      // An error of unknown kind ends the whole list, whereas a DownloadError fails just its own
      // resource.
      stop = true;
    }
    results.append(r);
    if (!fresh.empty()) {
      // At this point "code" marks a failure, as the successful path above sets none. A good
      // resource's new folder is handed to the caller, which may still have to remove it.
      if (r.isMember("code"))
        rmDirRetry(fresh);
      else if (created)
        created->push_back(fresh);
    }
    if (stop) break;
  }
  return results;
}

// Decides which resource types may serve as configuration keys: 1 to 64 lower-case letters, digits
// and underscores, beginning with a letter. The prefix "gw_" is refused because the gateway's own
// keys use it. So "driver" passes, while "gw_jobm_heartbeat_ms", "Driver" and "9a" do not.
bool isJobResourceKey(const std::string& type) {
  if (type.empty() || type.size() > 64 || type.rfind("gw_", 0) == 0) return false;
  if (!(type[0] >= 'a' && type[0] <= 'z')) return false;
  for (char ch : type)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  return true;
}

namespace {

// deployType 1: resets every executor; the one detail is the reset's result.
void resetDeployment(Deployment& dep) {
  SLOG_ALWAYS("RESET begin...");
  Json::Value r = dep.registry.resetEJobs();
  SLOG_INFO("resetEJobs res = %s\n", compact(r).c_str());
  const int code = r["code"].asInt();
  // The reset's code alone decides, so the flag in the reply always agrees with the outcome given
  // to finish.
  r["success"] = code == 0;
  Json::Value details(Json::arrayValue);
  details.append(r);
  dep.finish(details, {code == 0, code, r["detail"].asString()}, 1);
}

// Removes the folder of every resource to delete (operate 1); its result says how that went.
void removeDeleted(const Json::Value& resources, Json::Value& results) {
  // Bounded by both sizes because the results may have stopped early. Removals are done even when
  // another resource's download failed, but not for resources beyond the last result.
  for (Json::ArrayIndex i = 0; i < resources.size() && i < results.size(); ++i) {
    const Json::Value& res = resources[i];
    if (!(res["operate"].isIntegral() && res["operate"].asInt64() == 1)) continue;
    const std::string rid = textOf(res, "resourceId");
    SLOG_INFO("ON_DELETE: snapshotId: %s resourceId: %s resourceType: %s",
              textOf(res, "snapshotId").c_str(), rid.c_str(), textOf(res, "resourceType").c_str());
    // The id becomes one part of this path. An empty id, "." or "..", or one with a slash would
    // name some other folder, so the test below gives -1 for these and removes nothing.
    const std::string rdir = rdirOf(rid);
    int rc = 0;
    struct stat st;
    // A resource whose folder is already gone counts as deleted.
    const bool safe =
        !rid.empty() && rid != "." && rid != ".." && rid.find('/') == std::string::npos;
    if (!safe)
      rc = -1;
    else if (lstat(rdir.c_str(), &st) == 0)
      rc = rmDirRetry(rdir);
    // Replaces the placeholder from downloadResources. The return code becomes the result's code,
    // so a removal that fails also fails the job in downloadsSucceeded.
    results[i] = resultRecord(rc,
                              rc == 0 ? std::string("Resource has been successfully deleted.")
                                      : "Remove error path = " + rdir,
                              rc == 0, &res["snapshotId"]);
  }
}

// True when every resource has a successful result; otherwise the deployment has ended with
// the results so far.
bool downloadsSucceeded(Deployment& dep) {
  if (dep.results.size() != dep.resources.size()) {
    SLOG_ERROR(
        "Error occurred while downloading: count of item that was downloaded is not equal to "
        "resource count from cloud.");
    DeployOutcome out;
    // A list that stopped early normally ends with the failure that stopped it. "count mismatch"
    // remains for a list without one, such as the empty default left by a worker task that threw.
    if (!firstFailure(dep.results, out)) out = {false, kJobmKeysNotEnough, "count mismatch"};
    dep.finish(dep.results, out);
    return false;
  }
  DeployOutcome failure;
  Json::ArrayIndex at = 0;
  // `at` is an index into the results and, the sizes being equal, into the resources as well.
  if (firstFailure(dep.results, failure, &at)) {
    SLOG_WARN("Error occurred while downloading resource %s with name %s.",
              textOf(dep.resources[at], "resourceId").c_str(),
              textOf(dep.resources[at], "resourceName").c_str());
    dep.finish(dep.results, failure);
    return false;
  }
  SLOG_DEBUG("downloadResult: \n%s", pretty(dep.results).c_str());
  SLOG_INFO(
      "All resources are downloaded, setting content to Config manager with key = resourceType.");
  return true;
}

// Stores each downloaded text or ZIP configuration under its resource type and keeps its text
// for the parsers. False when a configuration could not be read or stored: the deployment has
// then ended, that resource's result saying why.
bool storeConfigurations(Deployment& dep) {
  // Goes through the resources in order and stops at the first failure; configurations stored
  // before it stay in the service.
  for (Json::ArrayIndex i = 0; i < dep.resources.size(); ++i) {
    const Json::Value& res = dep.resources[i];
    SLOG_DEBUG("Collecting parsers: processing resource type %s with name %s [%s]",
               textOf(res, "resourceType").c_str(), textOf(res, "resourceName").c_str(),
               textOf(res, "snapshotId").c_str());
    const std::string format = textOf(res, "configFormat");
    Json::Value& r = dep.results[i];
    if (!(res["operate"].isIntegral() && res["operate"].asInt64() == 0) ||
        (format != "text" && format != "zip") || !r["data"].isObject() ||
        !r["data"].isMember("config"))
      continue;
    const std::string type = textOf(res, "resourceType");
    std::string config;
    // An unreadable file is recognised below by its empty text, so an empty configuration fails in
    // the same way.
    readFile(r["data"]["config"].asString(), config);
    std::string failure;
    // Tested before setConfig, so a refused type writes nothing. A type that is also the name of a
    // registered executor or parser is refused too.
    if (!isJobResourceKey(type) || dep.registry.executor(type) || dep.registry.parser(type)) {
      SLOG_ERROR("resource type %s is not a key a job may set\n", type.c_str());
      failure = "SetConfigManager_Fail_KeyNotAllowed";
    } else if (config.empty()) {
      failure = "SetConfigManager_Fail_OpenDownloadedFile";
    } else if (const int rc = dep.ctx.setConfig(type, config); rc != 0) {
      failure = "SetConfigManager_Fail_" + std::to_string(rc);
    }
    if (!failure.empty()) {
      // `r` refers into dep.results, so this puts the failure into the list sent on the next line.
      r = resultRecord(kJobmSetConfigFail, failure, false, &res["snapshotId"]);
      dep.finish(dep.results, {false, kJobmSetConfigFail, failure});
      return false;
    }
    // This is the field notifyParsers looks for. As part of the result it also reaches the
    // executors of an added resource.
    r["data"]["textConfig"] = config;
  }
  SLOG_INFO("All resources are written into Config manager with key = resourceType.");
  return true;
}

// Every snapshot's result until a parser or an executor says otherwise.
void setSnapshotDefaults(Deployment& dep) {
  // Has to run before notifyParsers: the answers change single fields of these entries, and
  // finalDetails drops an entry without a "snapshotId". The code is the text "0", which
  // firstFailure does not take for a failure. A snapshot no one handles is thus reported as a
  // success.
  for (const Json::Value& res : dep.resources) {
    Json::Value s(Json::objectValue);
    s["snapshotId"] = res["snapshotId"];
    s["success"] = true;
    s["code"] = "0";
    s["message"] = "No one registered, ignored.";
    dep.snapshots[textOf(res, "snapshotId")] = s;
  }
}

}  // namespace

// Checks the job, answers the ones it cannot take and passes the rest to the worker. `done` is
// called before this returns for refused jobs and resets; otherwise it comes later from the event
// loop, when the reply has been sent.
void ResourceDeployer::handle1Job(const std::string& text, DeployDone done) {
  Json::Value job;
  if (!parseJson(text, job) || !job.isObject()) {
    SLOG_ERROR("payload parse Error\n");
    emptyDeploymentReply(ctx_);
    if (done) done({false, kJobmUnexpected, "payload parse Error"});
    return;
  }
  auto dep = std::make_shared<Deployment>(ctx_, registry_, worker_);
  dep->done = std::move(done);
  try {
    dep->deployId = textOf(job, "deployId");
    dep->taskId = textOf(job, "taskId");
    SLOG_ALWAYS("handle1Job deployId =%s taskId= %s", dep->deployId.c_str(), dep->taskId.c_str());
    // The fallback -1 makes an absent or non-integer deployType a refused job instead of a normal
    // deployment.
    const int64_t type = intOf(job, "deployType", -1);
    if (type == 1) return resetDeployment(*dep);
    if (type != 0) {
      return dep->finish(Json::Value(Json::arrayValue),
                         {false, kJobmUnexpected, "deployType is neither 0 nor 1"});
    }
    const Json::Value& resources = job["resources"];
    if (!resources.isArray() || resources.empty()) {
      // Answered at once: the cloud must not wait for a deployment that has nothing to do.
      SLOG_ERROR("deployJob has no key \"resources\", origin message is %s.", text.c_str());
      return dep->failWith(
          resultRecord(kJobmKeysNotEnough, "Keys in resource from cloud is not enough.", false),
          {false, kJobmKeysNotEnough, "deployment has no resources"});
    }
    // Read for each job, so a changed setting applies from the next job on.
    const int limit = ctx_.settings().max_resources;
    if (resources.size() > static_cast<Json::ArrayIndex>(limit)) {
      // Refused as a job that cannot be taken, before anything is downloaded.
      SLOG_ERROR("deployJob has %u resources, more than the %d a job may carry\n",
                 static_cast<unsigned>(resources.size()), limit);
      emptyDeploymentReply(ctx_);
      // Called directly and not through finish, which would send a second reply after the empty
      // one.
      if (dep->done)
        dep->done({false, kJobmParamsError,
                   "params error: " + std::to_string(resources.size()) + " resources, at most " +
                       std::to_string(limit)});
      return;
    }
    // A copy, because `resources` refers into `job`, which is gone once this function returns.
    dep->resources = resources;
    SLOG_INFO("Beginning download resources...");
    struct Fetched {
      // Default (a failed task): no result at all, which fails the count check.
      Json::Value results{Json::arrayValue};
      std::vector<std::string> created;
    };
    worker_.offload(
        [resources = dep->resources] {
          // The worker has its own copy of the resources and does not touch the deployment, which
          // therefore needs no lock.
          Fetched f;
          f.results = downloadResources(resources, &f.created);
          removeDeleted(resources, f.results);
          return f;
        },
        [dep, text](Fetched f) {
          dep->results = std::move(f.results);
          // Handed over before the checks below, because finish removes these folders if one of
          // the checks ends the job.
          dep->created = std::move(f.created);
          try {
            // Both functions have already ended the deployment when they return false, so there is
            // nothing left to send.
            if (!downloadsSucceeded(*dep) || !storeConfigurations(*dep)) return;
            SLOG_INFO("Going to notify all parsers to process resources");
            setSnapshotDefaults(*dep);
            notifyParsers(dep);
          } catch (const std::exception& e) {
            SLOG_ERROR("handle1Job Exception e =  %s, origin payload is: %s", e.what(),
                       text.c_str());
            // An exception thrown after the reply went out is only logged.
            if (!dep->finished)
              dep->failWith(resultRecord(kJobmUnexpected, e.what(), false),
                            {false, kJobmUnexpected, e.what()});
          }
        });
  } catch (const std::exception& e) {
    // Covers what is thrown before the worker takes over, including in a reset; later stages run
    // under the handler inside the callback above.
    SLOG_ERROR("handle1Job Exception e =  %s, origin payload is: %s", e.what(), text.c_str());
    if (!dep->finished)
      dep->failWith(resultRecord(kJobmUnexpected, e.what(), false),
                    {false, kJobmUnexpected, e.what()});
  }
}

}  // namespace jobrelay
