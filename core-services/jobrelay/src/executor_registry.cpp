/*
 * Keeps the executors and parsers that registered for resource types, and sends them job calls
 * over the bus. A registration is checked, optionally written to the configuration, given a proxy
 * and entered in the tables; initAllExecutors replays the stored ones and adds the built-in
 * executors. Deploy, delete and reset first update the job list stored under the executor's name,
 * then call the executor asynchronously, so the returned value and the later callback report
 * different things. mu_ guards the tables, and store_mu_ guards the stored registrations.
 */
#include "executor_registry.h"

#include <sys/stat.h>

#include <algorithm>

#include "dbus_wrap/event_loop.h"
#include "jobrelay_context.h"
#include "json_util.h"
#include "slog_macros.h"
#include "util/job_files.h"

namespace jobrelay {
namespace {

constexpr char kExecutorsKey[] = "gw_jobm_executors";
constexpr char kParsersKey[] = "gw_jobm_parsers";

// The texts of a JSON array; false when `v` is neither absent nor an array of texts.
bool textList(const Json::Value& v, std::vector<std::string>& out) {
  out.clear();
  if (v.isNull()) return true;
  if (!v.isArray()) return false;
  for (const Json::Value& e : v) {
    // `out` may already hold the texts before the bad element, so callers must not use it after a
    // false result.
    if (!e.isString()) return false;
    out.push_back(e.asString());
  }
  return true;
}

bool validAddress(const std::string& name, const std::string& interface, const std::string& path) {
  // The empty checks come first so that path[0] is a real character. The libdbus checks matter
  // because an invalid address would only fail later, when a call to it is built.
  return !name.empty() && !interface.empty() && !path.empty() && path[0] == '/' &&
         dbus_validate_bus_name(name.c_str(), nullptr) &&
         dbus_validate_interface(interface.c_str(), nullptr) &&
         dbus_validate_path(path.c_str(), nullptr);
}

bool fileExists(const std::string& p) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  return lstat(p.c_str(), &st) == 0;
}

}  // namespace

CallResult callResultOf(const DMessagePtr& reply) {
  CallResult r;
  // An empty handle is what the proxy passes on time-out; `answered` stays false only in this
  // case.
  if (!reply) {
    r.code = kJobmTimeout;
    r.message = "timeout without reply";
    return r;
  }
  r.answered = true;
  // A second cursor that starts at the first argument, so the result does not depend on what has
  // already been read from `reply`.
  DMessage copy(reply->message(), DMessage::kRead);
  r.raw = copy.readString();
  Json::Value v;
  // Anything that is a JSON object with an integer `code` is taken as the executor's own answer,
  // whatever that code is. Other texts go on to the comparisons below.
  if (parseJson(r.raw, v) && v.isObject() && hasInt(v, "code")) {
    r.code = static_cast<int>(v["code"].asInt64());
    r.message = textOf(v, "message");
    r.data = pretty(v["data"]);
  } else if (r.raw == "Message recipient disconnected from message bus without replying") {
    r.code = kJobmTimeout;
    r.message = "timeout without reply";
  } else if (r.raw.find("was not provided by any .service files") != std::string::npos) {
    r.code = kJobmServiceNotExist;
    r.message = "Service not exist";
  } else {
    r.code = kJobmReplyFormatError;
    r.message = "JOBM_ERROR_ExecutorReplyFormatError";
  }
  return r;
}

int ExecutorRegistry::storeRegistration(const char* key, const std::string& name,
                                        const Json::Value& reg) {
  // The lock covers the whole read, change and write, so two registrations at the same time cannot
  // lose each other's entry.
  corvex::MutexLock lock(store_mu_);
  Json::Value table;
  // A missing or unreadable table is replaced by an empty object, so the new registration is then
  // its only entry.
  if (!parseJson(ctx_.getConfig(key), table) || !table.isObject()) table = Json::objectValue;
  table[name] = reg;
  return ctx_.setConfig(key, compact(table));
}

void ExecutorRegistry::put(std::map<std::string, ExecutorPtr>& table, const std::string& key,
                           ExecutorPtr rec) {
  // Each caller holds mu_ here. An existing key keeps its place and gets the new record; code that
  // fetched the old record earlier can go on using it through its shared pointer.
  auto it = table.find(key);
  if (it != table.end()) {
    // Answers still due from the replaced proxy reach their callbacks.
    DProxy::retire(it->second->proxy);
    it->second = std::move(rec);
  } else {
    table.emplace(key, std::move(rec));
  }
}

// Returns an empty text on success and otherwise the reason for the refusal, as addExecutor,
// registerParser and addParser do.
std::string ExecutorRegistry::registerExecutor(const std::string& payload) {
  SLOG_INFO("registerExecutor begin payload = %s\n", payload.c_str());
  Json::Value reg;
  if (!parseJson(payload, reg)) {
    SLOG_ERROR("registerExecutor parse failed payload = %s\n", payload.c_str());
    return "registerExecutor params parse json error";
  }
  return addExecutor(reg, true, payload);
}

std::string ExecutorRegistry::addExecutor(const Json::Value& reg, bool store,
                                          const std::string& payload) {
  // JsonCpp throws when a member is looked up in a value that is not an object, or when an array
  // or object is read as text. The catch below turns such malformed input into an ordinary error
  // text.
  try {
    const Json::Value link = reg["linkType"];
    (void)link;
    const std::string executorName = reg["executorName"].asString();
    SLOG_INFO("user executorName = %s", executorName.c_str());
    const Json::Value& addr = reg["executorAddr"];
    const std::string name = addr["name"].asString();
    const std::string interface = addr["interface"].asString();
    const std::string path = addr["path"].asString();
    if (executorName.empty() || !validAddress(name, interface, path))
      return "registerExecutor executorAddr error";
    // Either list may be absent, but a list that is present must be an array of texts, and at
    // least one of the two must have an entry. A `storeType` of ["file"] without `watchType` is
    // accepted; two empty arrays are refused.
    auto rec = std::make_shared<Executor>();
    if (!textList(reg["storeType"], rec->storeType) || !textList(reg["watchType"], rec->watchType))
      return "registerExecutor *Type param error";
    if (rec->storeType.empty() && rec->watchType.empty())
      return "registerExecutor *Type param error";
    if (store) {
      // Stored only once valid: a rejected registration must not come back at the next start.
      Json::Value stored;
      if (!parseJson(payload, stored)) {
        SLOG_ERROR("configManager jobm_executors parse Error, Error content = %s\n",
                   payload.c_str());
      } else {
        SLOG_INFO("saveExecutor2ConfigManager result = %d",
                  storeRegistration(kExecutorsKey, executorName, stored));
      }
    }
    rec->name = name;
    rec->interface = interface;
    rec->path = path;
    rec->executorName = executorName;
    // The proxy opens two bus connections and starts a thread, so it is made before mu_ is taken
    // and lookups by other threads do not wait for it.
    rec->proxy = DProxy::create<JobManagerProxy>(name, path, interface);
    corvex::MutexLock lock(mu_);
    // The subscriptions are entered before `put`, because `rec` is moved away there. Both happen
    // under one lock, so no other thread sees a subscription without its executor.
    for (const std::string& t : rec->watchType) executor_subs_[t].insert(executorName);
    put(executors_, executorName, std::move(rec));
    return "";
  } catch (const std::exception& e) {
    SLOG_ERROR("registerExecutor json error ! e = %s", e.what());
    return e.what();
  }
}

std::string ExecutorRegistry::registerParser(const std::string& payload) {
  SLOG_INFO("Entering registerParser, payload = %s", payload.c_str());
  Json::Value reg;
  if (!parseJson(payload, reg)) {
    SLOG_ERROR("Invalid payload: %s", payload.c_str());
    return "Invalid payload";
  }
  return addParser(reg, true, payload);
}

std::string ExecutorRegistry::addParser(const Json::Value& reg, bool store, const std::string&) {
  try {
    const std::string executorName = reg["executorName"].asString();
    const Json::Value& addr = reg["executorAddr"];
    const std::string name = addr["name"].asString();
    const std::string interface = addr["interface"].asString();
    const std::string path = addr["path"].asString();
    const Json::Value& st = reg["storeType"];
    const Json::Value& wt = reg["watchType"];
    // Unlike addExecutor, a member that is not an array is treated as absent as long as the other
    // one is a filled array. For example, `storeType` "file" with `watchType` ["rule"] passes and
    // leaves the record's storeType empty, while `storeType` [] alone is refused.
    const bool arrays =
        (reg.isMember("storeType") && st.isArray()) || (reg.isMember("watchType") && wt.isArray());
    const bool nonEmpty = (st.isArray() && !st.empty()) || (wt.isArray() && !wt.empty());
    if (!arrays || !nonEmpty)
      return "Parser should contain JSON ARRAY MEMBER storeType or watchType";
    auto rec = std::make_shared<Executor>();
    // An array with an element that is not a text refuses the whole registration, even when the
    // other array is good.
    if ((st.isArray() && !textList(st, rec->storeType)) ||
        (wt.isArray() && !textList(wt, rec->watchType)))
      return "Parser should contain JSON ARRAY MEMBER storeType or watchType";
    // A parser that cannot be called is refused rather than kept.
    if (executorName.empty() || !validAddress(name, interface, path))
      return "registerParser executorAddr error";
    if (store) {
      SLOG_INFO("saving parser %s to %s, result = %d", executorName.c_str(), kParsersKey,
                storeRegistration(kParsersKey, executorName, reg));
    }
    rec->name = name;
    rec->interface = interface;
    rec->path = path;
    rec->executorName = executorName;
    SLOG_INFO("Creating Executor with proxy: interface=%s path=%s wellknownName=%s",
              interface.c_str(), path.c_str(), name.c_str());
    rec->proxy = DProxy::create<JobManagerProxy>(name, path, interface);
    corvex::MutexLock lock(mu_);
    // As in addExecutor, this reads `rec` before it is moved into the table.
    for (const std::string& t : rec->watchType) parser_subs_[t].insert(executorName);
    put(parsers_, executorName, std::move(rec));
    for (const auto& [type, names] : parser_subs_) {
      SLOG_DEBUG("resourceType: %s", type.c_str());
      for (const std::string& n : names) SLOG_DEBUG("    %s", n.c_str());
    }
    return "";
  } catch (const std::exception& e) {
    SLOG_ERROR("registerExecutor json error ! e = %s", e.what());
    return e.what();
  }
}

void ExecutorRegistry::initAllExecutors() {
  // Parsers are restored first, then stored executors, then the built-in ones. The restoring calls
  // pass `store` as false, so reading the configuration does not write it back.
  Json::Value parsers;
  if (parseJson(ctx_.getConfig(kParsersKey), parsers) && parsers.isObject()) {
    for (const std::string& n : parsers.getMemberNames()) addParser(parsers[n], false, "");
  }
  const std::string stored = ctx_.getConfig(kExecutorsKey);
  SLOG_INFO("initAllExecutors payload = %s", stored.c_str());
  Json::Value executors;
  if (parseJson(stored, executors) && executors.isObject()) {
    // Restored executors are checked and subscribed as at their registration, so that a job
    // arriving before they register again still reaches them.
    for (const std::string& n : executors.getMemberNames()) {
      const std::string err = addExecutor(executors[n], false, "");
      if (!err.empty()) SLOG_WARN("stored executor %s not restored: %s", n.c_str(), err.c_str());
    }
  }
  // Built-in executors use their bus name as the interface as well. Their watchType list stays
  // empty; the resource types are entered directly in executor_subs_ below.
  auto builtin = [](const char* executorName, const char* name, const char* path,
                    std::vector<std::string> storeType) {
    auto rec = std::make_shared<Executor>();
    rec->name = rec->interface = name;
    rec->path = path;
    rec->executorName = executorName;
    rec->storeType = std::move(storeType);
    rec->proxy = DProxy::create<JobManagerProxy>(name, path, name);
    return rec;
  };
  corvex::MutexLock lock(mu_);
  executor_subs_["function"].insert("FunctionComputeConfig");
  executor_subs_["driver"].insert("FunctionComputeConfig");
  executor_subs_["rule"].insert("IFTTTEngine");
  executor_subs_["stream"].insert("StreamCompute");
  // A restored registration under this name wins over the built-in record. The same holds for
  // FunctionComputeConfig below.
  if (!executors_.count("StreamCompute"))
    put(executors_, "StreamCompute",
        builtin("StreamCompute", "iot.edge.StreamCompute", "/iot/edge/StreamCompute", {"file"}));
  // No check here: the built-in address replaces an IFTTTEngine record restored from the
  // configuration, and `put` retires the proxy of the restored one.
  put(executors_, "IFTTTEngine",
      builtin("IFTTTEngine", "iot.runtime.js", "/iot/runtime/js", {"file"}));
  if (!executors_.count("FunctionComputeConfig"))
    put(executors_, "FunctionComputeConfig",
        builtin("FunctionComputeConfig", "iot.gateway.fnhost", "/iot/gateway/fnhost",
                {"file", "origin"}));
}

void ExecutorRegistry::callMethod(const std::string& member, const ExecutorPtr& record,
                                  const std::string& payload, CallCallback cb) {
  SLOG_DEBUG("callMethod %s begin \n", member.c_str());
  // Failures found here are posted to the loop and not reported directly, so `cb` does not run
  // inside callMethod and the caller may still hold locks or unfinished state. `cb` is copied into
  // each closure because the send below needs its own copy.
  auto fail = [cb](int code, const std::string& message) {
    CallResult r;
    r.code = code;
    r.message = message;
    if (cb) event_loop::post([cb, r] { cb(r); });
  };
  if (member.empty() || !record || !record->proxy) return fail(kJobmParamsError, "params error");
  DMessagePtr m = record->proxy->makeMethodCall(member);
  SLOG_DEBUG("payload= %s", payload.c_str());
  // An empty payload sends the call with no argument at all, as resetEJobs does. Text that cannot
  // go on the bus, such as invalid UTF-8, ends as a parameter error.
  if (!m || (!payload.empty() && !m->appendString(payload)))
    return fail(kJobmParamsError, "params error");
  const bool sent = record->proxy->sendMessageWithReply(m, [member, cb](const DMessagePtr& reply) {
    if (reply) {
      SLOG_DEBUG("Received reply, with serial_id=%d",
                 static_cast<int>(reply->message().reply_serial()));
    }
    CallResult r = callResultOf(reply);
    SLOG_DEBUG("callMethod %s res = %s\n", member.c_str(), r.raw.c_str());
    if (r.code != 0) SLOG_ERROR("callMethod %s error res = %s\n", member.c_str(), r.raw.c_str());
    if (cb) cb(r);
  });
  // A failed send has dropped its callback without running it, so reporting the failure here still
  // gives `cb` just one result.
  if (!sent) fail(corvex::kErrBusCall, "bus call failed");
}

Json::Value ExecutorRegistry::deployEJob(Json::Value resources, const std::string& executorName,
                                         CallCallback on_reply) {
  Json::Value result(Json::objectValue);
  ExecutorPtr rec = executor(executorName);
  // With an unknown executor the error is only in the returned value; `on_reply` is not run.
  if (!rec) {
    SLOG_ERROR("deployJob can`t find registered %s ", executorName.c_str());
    result["code"] = kJobmExecutorNotExist;
    result["message"] = executorName + " not exist";
    return result;
  }
  {
    corvex::MutexLock lock(mu_);
    SLOG_DEBUG("deployJob map size =%d  ", static_cast<int>(executors_.size()));
    for (const auto& [n, r] : executors_) SLOG_DEBUG("have module : %s\n", n.c_str());
  }
  // `resources` is the function's own copy, so the caller keeps its "data" members. They are left
  // out of both the stored list and the payload sent to the executor.
  if (resources.isArray())
    for (Json::Value& r : resources)
      if (r.isObject()) r.removeMember("data");
  // Stored before the call. If storing fails, the executor is not called and `on_reply` does not
  // run.
  if (updateStoredJobs(executorName, resources, kAckAdd) != 0) {
    result["code"] = kJobmSetConfigFail;
    result["message"] = "SetConfigManager_Fail";
    return result;
  }
  // This says only that the jobs were stored and the call was started. Whether the executor
  // accepted them is known when `on_reply` runs.
  result["code"] = corvex::kOk;
  result["message"] = "deploy success";
  const std::string payload = pretty(resources);
  SLOG_ALWAYS("deployJob executor :%s payload =%s\n", executorName.c_str(), payload.c_str());
  callMethod("deployJob", rec, payload, [executorName, on_reply](const CallResult& r) {
    if (!r.answered) {
      SLOG_ERROR("deployJob executor : %s sendMessageWithReply reply NULL\n", executorName.c_str());
    } else {
      SLOG_INFO("deployJob executor : %s sendMessageWithReply res = %s\n", executorName.c_str(),
                r.raw.c_str());
      if (r.code == kJobmReplyFormatError)
        SLOG_ERROR("deployJob parse failed res = %s\n", r.raw.c_str());
      else if (r.code != 0)
        SLOG_ERROR("deployJob error res = %s\n", r.raw.c_str());
    }
    if (on_reply) on_reply(r);
  });
  return result;
}

Json::Value ExecutorRegistry::deleteEJob(const Json::Value& resources,
                                         const std::string& executorName, CallCallback on_reply) {
  SLOG_INFO("deleteJob executor =%s", executorName.c_str());
  Json::Value result(Json::objectValue);
  ExecutorPtr rec = executor(executorName);
  if (!rec) {
    result["code"] = kJobmExecutorNotExist;
    result["message"] = executorName + " not exist";
    return result;
  }
  // Unlike a deployment, a deletion is still sent to the executor when the stored list could not
  // be updated. The returned code then reports the storage failure, while `on_reply` gets the
  // executor's answer.
  const bool stored = updateStoredJobs(executorName, resources, kAckDelete) == 0;
  const std::string payload = pretty(resources);
  SLOG_ALWAYS("deleteJob executor :%s payload =%s\n", executorName.c_str(), payload.c_str());
  callMethod("deleteJob", rec, payload, [executorName, on_reply](const CallResult& r) {
    if (!r.answered) {
      SLOG_ERROR("deleteJob %s sendMessageWithReply reply NULL\n", executorName.c_str());
    } else {
      SLOG_INFO("deleteJob %s sendMessageWithReply res = %s\n", executorName.c_str(),
                r.raw.c_str());
      if (r.code == kJobmReplyFormatError)
        SLOG_ERROR("deleteJob parse failed res = %s\n", r.raw.c_str());
      else if (r.code != 0)
        SLOG_ERROR("deleteJob error res = %s\n", r.raw.c_str());
    }
    if (on_reply) on_reply(r);
  });
  result["code"] = stored ? 0 : kJobmSetConfigFail;
  result["message"] = stored ? "delete success" : "SetConfigManager_Fail";
  return result;
}

Json::Value ExecutorRegistry::resetEJobs(std::function<void(const Json::Value&)> on_done) {
  SLOG_INFO("resetJob begin\n");
  // Shared by the reply callbacks of one reset. It needs no lock because callMethod delivers them
  // on the loop thread, and `expected` is set before the first call goes out.
  struct Tally {
    int expected = 0, count = 0, success = 0;
    std::string failure;
  };
  auto tally = std::make_shared<Tally>();
  std::vector<ExecutorPtr> targets;
  // Executors without a storeType take no part in the reset: their job lists are not cleared and
  // they are not called.
  for (const ExecutorPtr& e : executors())
    if (!e->storeType.empty()) targets.push_back(e);
  Json::Value result(Json::objectValue);
  for (const ExecutorPtr& e : targets) {
    SLOG_INFO("resetJob executor =%s\n", e->executorName.c_str());
    // The stored lists of all targets are emptied before any executor is called. If one write
    // fails, lists cleared earlier stay empty, the local files are removed, no executor is called
    // and `on_done` gets the failure.
    if (updateStoredJobs(e->executorName, Json::Value(Json::arrayValue), kAckReset) != 0) {
      SLOG_ERROR("resetEJobs updateStoredJobs fail");
      resetLocalAllJobs();
      result["code"] = kJobmSetConfigFail;
      result["detail"] = "reset fail";
      if (on_done) event_loop::post([on_done, result] { on_done(result); });
      return result;
    }
  }
  tally->expected = static_cast<int>(targets.size());
  for (const ExecutorPtr& e : targets) {
    const std::string name = e->executorName;
    callMethod("resetJobs", e, "", [tally, name, on_done](const CallResult& r) {
      SLOG_INFO("resetEJobs %s responced.\n", name.c_str());
      ++tally->count;
      if (r.code == 0) {
        ++tally->success;
        const std::string dir = downloadedJobRoot() + "/" + toLower(name);
        // resetLocalAllJobs below may already have removed the whole root, which is why the
        // directory is checked first.
        if (fileExists(dir)) rmDirRetry(dir);
      } else {
        SLOG_ERROR("executor resetJobs fail res = %s\n", r.raw.c_str());
        // Unparseable answers are reported with their raw text, other failures with their message.
        // A later failure overwrites an earlier one.
        tally->failure =
            r.answered && !r.raw.empty() && r.code == kJobmReplyFormatError ? r.raw : r.message;
      }
      SLOG_INFO("successCnt = %d cnt =%d \n", tally->success, tally->count);
      // Only the last answer reports the outcome, and time-outs count as answers. With three
      // targets of which one fails, `count` reaches 3 and `success` 2, so the code is
      // kJobmResetFail and the detail is that one failure.
      if (tally->count == tally->expected) {
        Json::Value outcome(Json::objectValue);
        const bool all = tally->success == tally->expected;
        outcome["code"] = all ? 0 : kJobmResetFail;
        outcome["detail"] = all ? std::string("reset success") : tally->failure;
        SLOG_ALWAYS("resetEJobs actual result : %s code : %d\n",
                    outcome["detail"].asString().c_str(), outcome["code"].asInt());
        if (on_done) on_done(outcome);
      }
    });
  }
  // The local files go without waiting for the executors' answers. The value returned below
  // reports the emptied lists and not the executors, whose outcome reaches `on_done`.
  resetLocalAllJobs();
  result["code"] = corvex::kOk;
  result["detail"] = "reset success";
  // Without targets no reply would ever complete the tally, so the result is posted here.
  if (targets.empty() && on_done) event_loop::post([on_done, result] { on_done(result); });
  return result;
}

void ExecutorRegistry::resetLocalAllJobs() {
  const std::string root = downloadedJobRoot();
  if (!fileExists(root)) return;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Up to three attempts; after the last one the failure is only in the log and the caller is
    // not told.
    if (rmDir(root) == 0) return;
    SLOG_ERROR("Remove error path = %s\n", (root + "/*").c_str());
  }
}

int ExecutorRegistry::updateStoredJobs(const std::string& executorName,
                                       const Json::Value& resources, int ackCode) {
  Json::Value stored;
  // A missing, unreadable or non-array value counts as an empty list, and the write at the end
  // replaces it with an array.
  if (!parseJson(ctx_.getConfig(executorName), stored) || !stored.isArray())
    stored = Json::Value(Json::arrayValue);
  // An id that is not a text is compared by its JSON form. A missing or null id, or an entry that
  // is not an object, gives the empty text, so all such entries compare as equal.
  auto idOf = [](const Json::Value& r) {
    if (!r.isObject()) return std::string();
    const Json::Value& id = r["resourceId"];
    return id.isString() ? id.asString() : id.isNull() ? std::string() : compact(id);
  };
  const Json::Value given = resources.isArray() ? resources : Json::Value(Json::arrayValue);
  if (ackCode == kAckAdd) {
    for (const Json::Value& r : given) {
      const std::string id = idOf(r);
      // The first stored entry with the same id is removed and the new one goes to the end. With
      // ids a, b stored, adding a again gives b, a. The break is needed because removing an entry
      // shifts the indexes behind it.
      for (Json::ArrayIndex i = 0; i < stored.size(); ++i) {
        if (idOf(stored[i]) == id) {
          Json::Value removed;
          stored.removeIndex(i, &removed);
          break;
        }
      }
      stored.append(r);
    }
  } else if (ackCode == kAckDelete || ackCode == kAckDeleteOther) {
    // Both delete codes do the same here: every stored entry whose id appears in the given list is
    // dropped, and the rest keep their order.
    std::set<std::string> ids;
    for (const Json::Value& r : given) ids.insert(idOf(r));
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& s : stored)
      if (!ids.count(idOf(s))) kept.append(s);
    stored = kept;
  } else if (ackCode == kAckReset) {
    stored = Json::Value(Json::arrayValue);
  }
  // An ackCode that matches no branch writes the list back with its entries unchanged.
  return ctx_.setConfig(executorName, pretty(stored));
}

std::set<std::string> ExecutorRegistry::executorsFor(const std::string& resourceType) {
  corvex::MutexLock lock(mu_);
  auto it = executor_subs_.find(resourceType);
  // Returned as a copy, so the caller can walk the names without holding mu_ while registrations
  // change the table. An unknown type gives an empty set.
  return it == executor_subs_.end() ? std::set<std::string>() : it->second;
}

std::set<std::string> ExecutorRegistry::parsersFor(const std::string& resourceType) {
  corvex::MutexLock lock(mu_);
  auto it = parser_subs_.find(resourceType);
  return it == parser_subs_.end() ? std::set<std::string>() : it->second;
}

ExecutorPtr ExecutorRegistry::executor(const std::string& executorName) {
  corvex::MutexLock lock(mu_);
  auto it = executors_.find(executorName);
  // The shared pointer keeps the record and its proxy usable even if a new registration replaces
  // it right afterwards.
  return it == executors_.end() ? nullptr : it->second;
}

ExecutorPtr ExecutorRegistry::parser(const std::string& executorName) {
  corvex::MutexLock lock(mu_);
  auto it = parsers_.find(executorName);
  return it == parsers_.end() ? nullptr : it->second;
}

std::vector<ExecutorPtr> ExecutorRegistry::executors() {
  corvex::MutexLock lock(mu_);
  std::vector<ExecutorPtr> v;
  // A snapshot in name order; resetEJobs walks it and calls out without holding mu_.
  for (const auto& [n, r] : executors_) v.push_back(r);
  return v;
}

void ExecutorRegistry::clear() {
  // Empties only the tables in memory; the stored registrations and job lists stay. The proxies
  // are not retired as in `put`, so callbacks still pending on a proxy whose last reference goes
  // here do not run. Releasing such a proxy joins its worker under mu_, which the worker never
  // takes.
  corvex::MutexLock lock(mu_);
  executors_.clear();
  parsers_.clear();
  executor_subs_.clear();
  parser_subs_.clear();
}

}  // namespace jobrelay
