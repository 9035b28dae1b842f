// State of the task dispatcher that its modules share: the three proxies made at start (cloud
// bridge, itself, bus daemon), the gateway's identity, the runner id, the settings, and the
// calls it makes to the bus daemon, the configuration service and the cloud bridge.
#ifndef JOBRELAY_JOBRELAY_CONTEXT_H
#define JOBRELAY_JOBRELAY_CONTEXT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "corvex/thread_annotations.h"
#include "dbus_wrap/d_proxy.h"

namespace jobrelay {

constexpr char kServiceName[] = "iot.job.manager";
constexpr char kServicePath[] = "/iot/job/manager";
constexpr char kRuleEngineName[] = "iot.runtime.js";

// Settings, read from the configuration service once it answers; the defaults hold until then
// and for keys that are not set. Keys (values in decimal text):
//   "gw_jobm_heartbeat_ms"        heartbeat and watchdog period (9000)
//   "gw_jobm_request_timeout_ms"  time-out of a call to an executor, parser or the bridge (30000)
//   "gw_jobm_request_expiry_ms"   how long a cloud request waits for its answer (600000)
//   "gw_jobm_connect_timeout_s"   download connect time-out (10)
//   "gw_jobm_stall_timeout_s"     low-speed window: a download ends as failed after this long
//                                 below "gw_jobm_low_speed_bps" (30)
//   "gw_jobm_low_speed_bps"       low-speed limit in bytes per second (1024)
//   "gw_jobm_transfer_timeout_s"  longest a whole download may take (1800)
//   "gw_jobm_unzip_max_mb"        largest total an archive may unpack to (512)
//   "gw_jobm_max_resources"       most resources one job may carry; a job with more is
//                                 refused before anything is downloaded (64)
struct Settings {
  int heartbeat_ms = 9000;
  int request_timeout_ms = 30000;
  int64_t request_expiry_ms = 600000;
  int max_resources = 64;
};

// Seconds of grace the watchdog's "feedDog" grants.
constexpr int32_t kWatchdogCountdownS = 19;

// Shared by the modules of one dispatcher: made once at start-up and handed to each of them
// by reference, so that a test can make its own. Safe from any thread.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Makes the three proxies (idempotent).
  void makeProxies();
  // Drops them (after the watchdog's "Terminate"); calls fail afterwards.
  void dropProxies();

  std::shared_ptr<DProxy> bridge() const { return std::atomic_load(&bridge_); }
  std::shared_ptr<DProxy> self() const { return std::atomic_load(&self_); }
  std::shared_ptr<DProxy> daemon() const { return std::atomic_load(&daemon_); }

  void setIdentity(const std::string& product_key, const std::string& device_name) EXCLUDES(mu_);
  std::string productKey() const EXCLUDES(mu_);
  std::string deviceName() const EXCLUDES(mu_);
  // "/sys/<product key>/<device name>".
  std::string topicPrefix() const EXCLUDES(mu_);

  // The runner id the cloud scheduler gave (0 until then).
  int64_t runnerId() const { return runner_id_.load(); }
  void setRunnerId(int64_t id) EXCLUDES(runner_mu_);
  // Waits up to `ms` for the runner id; true once it is set.
  bool waitForRunner(int ms) EXCLUDES(runner_mu_);

  Settings settings() const EXCLUDES(mu_);
  // Reads the settings from the configuration service and applies them.
  void loadSettings() EXCLUDES(mu_, beat_mu_);
  // Waits up to the heartbeat period, or until the settings change.
  void waitHeartbeat() EXCLUDES(beat_mu_);

  // Configuration service, through the self proxy's blocking connection. getConfig gives ""
  // for an absent key or a failed call (`ok` tells which).
  std::string getConfig(const std::string& key, bool* ok = nullptr) const;
  int setConfig(const std::string& key, const std::string& value) const;

  // Bus daemon.
  bool nameHasOwner(const std::string& name) const;
  int startServiceByName(const std::string& name, uint32_t flags) const;
  void handleEngineDead(const std::string& name) const;

  // Cloud bridge. publish and subscribe block and give the reply's "code" (-1 when there is
  // none); publishAsync only logs the reply.
  int publish(const std::string& topic, const std::string& payload, int qos) const;
  bool publishAsync(const std::string& topic, const std::string& payload, int qos) const;
  int subscribe(const std::string& topic, const std::string& subscriber, int qos) const;

 private:
  DMessagePtr bridgeCall(const std::shared_ptr<DProxy>& bridge, const char* member,
                         const std::string& topic, const std::string& second, int qos) const;

  std::shared_ptr<DProxy> bridge_, self_, daemon_;
  mutable corvex::Mutex mu_;
  std::string product_key_ GUARDED_BY(mu_);
  std::string device_name_ GUARDED_BY(mu_);
  Settings settings_ GUARDED_BY(mu_);
  // The heartbeat period, read by the heartbeat thread without a lock.
  std::atomic<int> heartbeat_ms_{9000};

  std::atomic<int64_t> runner_id_{0};
  corvex::Mutex runner_mu_;  // Pairs runner_cv_ with changes of runner_id_.
  std::condition_variable_any runner_cv_;

  corvex::Mutex beat_mu_;
  std::condition_variable_any beat_cv_;
  int settings_version_ GUARDED_BY(beat_mu_) = 0;
};

// The "code" of a bridge reply; -1 when there is none or it is not JSON (logged with `what`).
int parseProxyRetCode(const DMessagePtr& reply, const char* what);

}  // namespace jobrelay

#endif
