// The registry of executors and parsers: who runs which resource types, where they are on the
// bus, their registrations kept in the configuration service ("gw_jobm_executors",
// "gw_jobm_parsers"), the list of resources deployed to each executor (stored under its
// executorName), and the calls made to them ("deployJob", "deleteJob", "resetJobs", any
// member through callMethod).
//
// All methods are safe from any thread (one registry lock); callbacks run on the event loop.
// The registry makes its configuration calls through the dispatcher's Context.
#ifndef JOBRELAY_EXECUTOR_REGISTRY_H
#define JOBRELAY_EXECUTOR_REGISTRY_H

#include <json/json.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvex/thread_annotations.h"
#include "dbus_wrap/d_proxy.h"
#include "jobrelay_codes.h"

namespace jobrelay {

struct Executor {
  std::string name;  // Well-known bus name.
  std::string interface;
  std::string path;
  std::shared_ptr<JobManagerProxy> proxy;
  std::string executorName;
  std::vector<std::string> storeType;
  std::vector<std::string> watchType;
};
using ExecutorPtr = std::shared_ptr<const Executor>;

// What an executor's or parser's answer comes to.
struct CallResult {
  int code = 0;
  std::string message;
  std::string data;       // Pretty-printed "data" of a JSON reply.
  bool answered = false;  // False: no reply within the time-out (kJobmTimeout).
  std::string raw;        // The reply's text.
};
using CallCallback = std::function<void(const CallResult&)>;

// Derives the outcome of an executor reply (empty handle: time-out).
CallResult callResultOf(const DMessagePtr& reply);

class Context;

class ExecutorRegistry {
 public:
  explicit ExecutorRegistry(Context& ctx) : ctx_(ctx) {}
  ExecutorRegistry(const ExecutorRegistry&) = delete;
  ExecutorRegistry& operator=(const ExecutorRegistry&) = delete;

  // Each returns the error text, "" on success. A registration is stored only once valid.
  std::string registerExecutor(const std::string& payload) EXCLUDES(mu_, store_mu_);
  std::string registerParser(const std::string& payload) EXCLUDES(mu_, store_mu_);
  // Start-up load of the stored registrations, then the built-in entries.
  void initAllExecutors() EXCLUDES(mu_);

  // Asynchronous call of `member` with `payload` (no argument when empty); `cb` runs once on
  // the loop, with kJobmTimeout when no answer came in time.
  void callMethod(const std::string& member, const ExecutorPtr& record, const std::string& payload,
                  CallCallback cb);

  // {"code","message"}; `on_reply` (optional) gets the executor's answer when the call was sent.
  Json::Value deployEJob(Json::Value resources, const std::string& executorName,
                         CallCallback on_reply = nullptr);
  Json::Value deleteEJob(const Json::Value& resources, const std::string& executorName,
                         CallCallback on_reply = nullptr);
  // {"code","detail"}; `on_done` (optional) gets the outcome of the executors' answers.
  Json::Value resetEJobs(std::function<void(const Json::Value&)> on_done = nullptr);
  void resetLocalAllJobs();
  int updateStoredJobs(const std::string& executorName, const Json::Value& resources, int ackCode);

  std::set<std::string> executorsFor(const std::string& resourceType) EXCLUDES(mu_);
  std::set<std::string> parsersFor(const std::string& resourceType) EXCLUDES(mu_);
  ExecutorPtr executor(const std::string& executorName) EXCLUDES(mu_);
  ExecutorPtr parser(const std::string& executorName) EXCLUDES(mu_);
  // Executors in table (name) order.
  std::vector<ExecutorPtr> executors() EXCLUDES(mu_);

  // Forgets everything (tests).
  void clear() EXCLUDES(mu_);

 private:
  std::string addExecutor(const Json::Value& reg, bool store, const std::string& payload)
      EXCLUDES(mu_, store_mu_);
  std::string addParser(const Json::Value& reg, bool store, const std::string& payload)
      EXCLUDES(mu_, store_mu_);
  // Sets member `name` of the JSON object stored under `key` to `reg`; the write's result.
  int storeRegistration(const char* key, const std::string& name, const Json::Value& reg)
      EXCLUDES(store_mu_);
  void put(std::map<std::string, ExecutorPtr>& table, const std::string& key, ExecutorPtr rec)
      REQUIRES(mu_);

  Context& ctx_;
  corvex::Mutex mu_;
  std::map<std::string, ExecutorPtr> executors_ GUARDED_BY(mu_);
  std::map<std::string, ExecutorPtr> parsers_ GUARDED_BY(mu_);
  std::map<std::string, std::set<std::string>> executor_subs_ GUARDED_BY(mu_);
  std::map<std::string, std::set<std::string>> parser_subs_ GUARDED_BY(mu_);
  // One read-modify-write of a stored registration table at a time.
  corvex::Mutex store_mu_;
};

}  // namespace jobrelay

#endif
