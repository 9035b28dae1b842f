// Process-wide state of the task dispatcher, shared by its modules: the three proxies made at
// start (cloud bridge, itself, bus daemon), the gateway's identity, the runner id, the
// settings, and the calls it makes to the bus daemon, the configuration service and the cloud
// bridge.
#ifndef JOBRELAY_JOBRELAY_CONTEXT_H
#define JOBRELAY_JOBRELAY_CONTEXT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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
//   "gw_jobm_stall_timeout_s"     download ends after this long below 1 byte/s (30)
//   "gw_jobm_transfer_timeout_s"  longest a whole download may take (1800)
//   "gw_jobm_unzip_max_mb"        largest total an archive may unpack to (512)
struct Settings {
  int heartbeat_ms = 9000;
  int request_timeout_ms = 30000;
  int64_t request_expiry_ms = 600000;
};

class Context {
 public:
  static Context& get();

  // Makes the three proxies (idempotent).
  void makeProxies();
  // Drops them (after the watchdog's "Terminate"); calls fail afterwards.
  void dropProxies();

  std::shared_ptr<DProxy> bridge() const { return std::atomic_load(&bridge_); }
  std::shared_ptr<DProxy> self() const { return std::atomic_load(&self_); }
  std::shared_ptr<DProxy> daemon() const { return std::atomic_load(&daemon_); }

  void setIdentity(const std::string& product_key, const std::string& device_name);
  std::string productKey() const;
  std::string deviceName() const;
  // "/sys/<product key>/<device name>".
  std::string topicPrefix() const;

  std::atomic<int64_t> runner_id{0};

  Settings settings() const;
  // Reads the settings from the configuration service and applies them.
  void loadSettings();
  std::atomic<int> heartbeat_ms{9000};
  // Waits up to the heartbeat period, or until the settings change.
  void waitHeartbeat();

 private:
  std::shared_ptr<DProxy> bridge_, self_, daemon_;
  mutable std::mutex mu_;
  std::string product_key_, device_name_;
  Settings settings_;
  std::mutex beat_mu_;
  std::condition_variable beat_cv_;
  int settings_version_ = 0;
};

// Configuration service, through the self proxy's blocking connection. getConfig gives ""
// for an absent key or a failed call (`ok` tells which).
std::string getConfig(const std::string& key, bool* ok = nullptr);
int setConfig(const std::string& key, const std::string& value);

// Bus daemon.
bool nameHasOwner(const std::string& name);
int startServiceByName(const std::string& name, uint32_t flags);
void handleEngineDead(const std::string& name);

// Cloud bridge. publish and subscribe block and give the reply's "code" (-1 when there is
// none); publishAsync only logs the reply.
int parseProxyRetCode(const DMessagePtr& reply, const char* what);
int publish(const std::string& topic, const std::string& payload, int qos);
bool publishAsync(const std::string& topic, const std::string& payload, int qos);
int subscribe(const std::string& topic, const std::string& subscriber, int qos);

}  // namespace jobrelay

#endif
