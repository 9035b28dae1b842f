// One task dispatcher: its shared context, the executor registry, the deployment flow, the
// scheduler link and the bus server, wired together once. `main` makes one and runs it; a
// test can make its own (nothing here touches the bus before `run`).
#ifndef JOBRELAY_RELAY_H
#define JOBRELAY_RELAY_H

#include <memory>
#include <string>
#include <vector>

#include "executor_registry.h"
#include "job_manager_server.h"
#include "job_worker.h"
#include "jobrelay_context.h"
#include "resource_deploy.h"
#include "scheduler_link.h"

namespace jobrelay {

class Relay {
 public:
  Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The start-up sequence, then sleeps for ever. Returns only when another process already
  // owns "iot.job.manager" (status 0). The object must outlive the threads it starts.
  int run();

  Context& context() { return ctx_; }
  ExecutorRegistry& registry() { return registry_; }
  SchedulerLink& scheduler() { return scheduler_; }

  // Listener thread: builds the server, takes the name, adds the first `count` of `rules` and
  // runs the event loop (does not return while the bus is up). Logs and returns when the name
  // cannot be had.
  void startListenDBusSignals(const std::vector<std::string>& rules, int count);

 private:
  static void* startListenSignals(void* relay);
  // Heartbeats and watchdog feeding from start-up on: the watchdog is fed whether or not the
  // cloud has taken the runner yet.
  void heartbeatThread();
  void feedDog();
  // Reads the gateway's product key and device name every second until both are set.
  void waitForIdentity();

  Context ctx_;
  // Downloads and unpacking of jobs, off the thread that serves the bus.
  JobWorker worker_;
  ExecutorRegistry registry_{ctx_};
  ResourceDeployer deployer_{ctx_, registry_, worker_};
  SchedulerLink scheduler_{ctx_, registry_, deployer_, worker_};
  // Made and used on the listener thread only.
  std::unique_ptr<JobManagerServer> server_;
};

}  // namespace jobrelay

#endif
