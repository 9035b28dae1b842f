// The deployment flow of an added job: download each resource's configuration and content,
// store the configuration under its resource type, let the parsers of that type process it,
// hand the resources to the executors of their type, and send one deployment reply with a
// result per resource. A deployment of type 1 resets all executors instead.
//
// Every deployment ends in exactly one call of `done`, after its last reply was sent: every
// parser and executor call either answers or times out.
#ifndef JOBRELAY_RESOURCE_DEPLOY_H
#define JOBRELAY_RESOURCE_DEPLOY_H

#include <json/json.h>

#include <functional>
#include <string>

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

class ResourceDeployer {
 public:
  ResourceDeployer(Context& ctx, ExecutorRegistry& registry) : ctx_(ctx), registry_(registry) {}

  // Runs the deployment held in the job content `text`; on the event loop thread.
  void handle1Job(const std::string& text, DeployDone done);

 private:
  Context& ctx_;
  ExecutorRegistry& registry_;
};

// One result per resource, in order (stops at the first resource without its keys).
Json::Value downloadResources(const Json::Value& resources);

}  // namespace jobrelay

#endif
