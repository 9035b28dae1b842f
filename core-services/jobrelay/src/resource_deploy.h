// The deployment flow of an added job: download each resource's configuration and content,
// store the configuration under its resource type, let the parsers of that type process it,
// hand the resources to the executors of their type, and send one deployment reply with a
// result per resource. A deployment of type 1 resets all executors instead.
//
// Every deployment ends in exactly one call of `done`, after its last reply was sent: every
// parser and executor call either answers or times out.
//
// Downloads and unpacking run on the job worker; the rest runs on the event loop. Integrity:
// a downloaded configuration or content must match the resource's "configMd5" or
// "contentMd5" (hexadecimal) when that is not empty; a resource that names content must name
// its address; a configuration is stored only under a resource type of the job-resource key
// family (isJobResourceKey, and not the name of a registered executor or parser, whose stored
// resource lists use the same keys). A job with more resources than the "gw_jobm_max_resources"
// setting is refused before anything is downloaded. A resource that fails leaves none of the
// folders it made behind, nor does a deployment that fails before its executors are called.
#ifndef JOBRELAY_RESOURCE_DEPLOY_H
#define JOBRELAY_RESOURCE_DEPLOY_H

#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "jobrelay_codes.h"

namespace jobrelay {

struct DeployOutcome {
  bool ok = false;
  int code = 0;
  std::string message;
};
using DeployDone = std::function<void(const DeployOutcome&)>;

class Context;
class ExecutorRegistry;
class JobWorker;

class ResourceDeployer {
 public:
  ResourceDeployer(Context& ctx, ExecutorRegistry& registry, JobWorker& worker)
      : ctx_(ctx), registry_(registry), worker_(worker) {}

  // Runs the deployment held in the job content `text`; called on the event loop thread,
  // returns before the downloads are done.
  void handle1Job(const std::string& text, DeployDone done);

 private:
  Context& ctx_;
  ExecutorRegistry& registry_;
  JobWorker& worker_;
};

// One result per resource, in order (stops at the first resource without its keys). Blocks
// for the downloads. The folders made for resources that succeeded are added to `created`.
Json::Value downloadResources(const Json::Value& resources,
                              std::vector<std::string>* created = nullptr);

// Whether a resource type may be a configuration key: lower-case letters, digits and "_",
// beginning with a letter, at most 64 characters, and not in the "gw_" family of the gateway's
// own settings (such as "gw_system_*" and "gw_jobm_*").
bool isJobResourceKey(const std::string& type);

}  // namespace jobrelay

#endif
