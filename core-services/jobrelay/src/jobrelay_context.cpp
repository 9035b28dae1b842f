/*
 * Holds what the dispatcher's threads share and carries out their calls to the configuration
 * service, the bus daemon and the cloud bridge. Identity and settings sit under one mutex; the
 * runner id and the heartbeat wait each have their own mutex with a condition variable. The
 * proxies are swapped atomically and no mutex of this class is held during a bus call. makeProxies
 * must run first, because without proxies the calls only return their failure values. loadSettings
 * reads through getConfig, stores the new values and then wakes waitHeartbeat.
 */
#include "jobrelay_context.h"

#include <chrono>
#include <cstdlib>

#include "config_manager_client.h"
#include "json_util.h"
#include "slog_macros.h"
#include "util/job_content.h"

namespace jobrelay {
namespace {

constexpr int kConfigTimeoutMs = 5000;

}  // namespace

void Context::makeProxies() {
  // A proxy that exists is kept, so a repeated call changes nothing, while a call after
  // dropProxies makes all three again.
  if (!bridge()) {
    std::atomic_store(&bridge_,
                      DProxy::create("iot.bridge.mqtt", "/iot/bridge/mqtt", "iot.bridge.mqtt"));
  }
  if (!self()) {
    std::atomic_store(&self_, DProxy::create(kServiceName, kServicePath, kServiceName));
  }
  if (!daemon()) {
    std::atomic_store(&daemon_,
                      DProxy::create("org.freedesktop.DBus", "/", "org.freedesktop.DBus"));
  }
}

// A caller that has already loaded a proxy keeps it alive through its own shared_ptr. Later loads
// see null, so getConfig then gives "", nameHasOwner false and publish -1.
void Context::dropProxies() {
  std::atomic_store(&bridge_, std::shared_ptr<DProxy>());
  std::atomic_store(&self_, std::shared_ptr<DProxy>());
  std::atomic_store(&daemon_, std::shared_ptr<DProxy>());
}

void Context::setIdentity(const std::string& product_key, const std::string& device_name) {
  corvex::MutexLock lock(mu_);
  product_key_ = product_key;
  device_name_ = device_name;
}

std::string Context::productKey() const {
  corvex::MutexLock lock(mu_);
  return product_key_;
}

std::string Context::deviceName() const {
  corvex::MutexLock lock(mu_);
  return device_name_;
}

std::string Context::topicPrefix() const {
  corvex::MutexLock lock(mu_);
  return "/sys/" + product_key_ + "/" + device_name_;
}

Settings Context::settings() const {
  corvex::MutexLock lock(mu_);
  return settings_;
}

void Context::loadSettings() {
  // Accepts only text that is a whole decimal number within lo to hi; anything else gives the
  // fallback and is not clamped. For the heartbeat, "5000" gives 5000, "5000ms" stops at the "m"
  // and gives 9000, and "50" is below 100 and also gives 9000. A number too large for strtoll
  // comes back as the largest long long, which the range check refuses.
  auto number = [this](const char* key, int64_t fallback, int64_t lo, int64_t hi) {
    bool ok = false;
    const std::string text = getConfig(key, &ok);
    if (!ok || text.empty()) return fallback;
    char* end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    if (!end || *end || v < lo || v > hi) return fallback;
    return static_cast<int64_t>(v);
  };
  Settings s;
  s.heartbeat_ms = static_cast<int>(number("gw_jobm_heartbeat_ms", 9000, 100, 3600000));
  s.request_timeout_ms =
      static_cast<int>(number("gw_jobm_request_timeout_ms", 30000, 150, 3600000));
  s.request_expiry_ms = number("gw_jobm_request_expiry_ms", 600000, 1000, 86400000);
  s.max_resources = static_cast<int>(number("gw_jobm_max_resources", 64, 1, 100000));
  ContentLimits limits;
  limits.connect_timeout_s = number("gw_jobm_connect_timeout_s", 10, 1, 3600);
  limits.stall_timeout_s = number("gw_jobm_stall_timeout_s", 30, 1, 3600);
  limits.low_speed_bps = number("gw_jobm_low_speed_bps", 1024, 1, 1 << 30);
  limits.total_timeout_s = number("gw_jobm_transfer_timeout_s", 1800, 1, 86400);
  // Megabytes become bytes by the shift: 512 gives 536870912. The cast comes first so that the
  // shift is done in 64 bits; the largest accepted value, 1 << 20, gives 2 to the power 40.
  limits.unzip_max_bytes = static_cast<uint64_t>(number("gw_jobm_unzip_max_mb", 512, 1, 1 << 20))
                           << 20;
  setContentLimits(limits);
  {
    corvex::MutexLock lock(mu_);
    settings_ = s;
  }
  // Stored before the version changes, so that a waiter woken by the new version reads the new
  // period.
  heartbeat_ms_ = s.heartbeat_ms;
  DProxy::setRequestTimeout(s.request_timeout_ms);
  {
    // The version changes under the mutex the waiter holds between its check and its sleep, so the
    // notification cannot fall into that gap and be lost.
    corvex::MutexLock lock(beat_mu_);
    ++settings_version_;
  }
  beat_cv_.notify_all();
}

// Sleeps until `start` plus the period, and works the deadline out again when loadSettings has
// raised the version. With 9000 ms in force and a change to 5000 after 2000 ms, the wait ends
// about 3000 ms after the change.
void Context::waitHeartbeat() {
  corvex::MutexLock lock(beat_mu_);
  const int version = settings_version_;
  const auto start = std::chrono::steady_clock::now();
  // A new period counts from the start of this wait, with the period in force at its end.
  while (settings_version_ == version) {
    if (beat_cv_.wait_until(beat_mu_, start + std::chrono::milliseconds(heartbeat_ms_.load())) ==
        std::cv_status::timeout)
      return;
  }
  // The deadline still counts from `start`. If it has already passed, as when the period drops to
  // 1000 after 2000 ms, this returns at once.
  beat_cv_.wait_until(beat_mu_, start + std::chrono::milliseconds(heartbeat_ms_.load()));
}

void Context::setRunnerId(int64_t id) {
  {
    // The id is atomic for lock-free readers, yet it is set under the mutex so that waitForRunner
    // cannot miss the change between testing for 0 and going to sleep.
    corvex::MutexLock lock(runner_mu_);
    runner_id_ = id;
  }
  runner_cv_.notify_all();
}

bool Context::waitForRunner(int ms) {
  corvex::MutexLock lock(runner_mu_);
  // One deadline serves all rounds of the loop, so spurious wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (runner_id_.load() == 0) {
    if (runner_cv_.wait_until(runner_mu_, deadline) == std::cv_status::timeout)
      return runner_id_.load() != 0;
  }
  return true;
}

std::string Context::getConfig(const std::string& key, bool* ok) const {
  // Preset to false, so that the early return below already counts as a failed call. A successful
  // call for an empty value gives "" with `ok` true.
  if (ok) *ok = false;
  auto proxy = self();
  if (!proxy || !proxy->blockingConnection()) return "";
  char* value = nullptr;
  const int rc = get_config(proxy->blockingConnection(), key.c_str(), &value, kConfigTimeoutMs);
  std::string v;
  if (rc == 0 && value) v = value;
  // The text was copied into `v` above, so the buffer is released on every path; free accepts a
  // null pointer.
  free(value);
  if (ok) *ok = rc == 0;
  return v;
}

int Context::setConfig(const std::string& key, const std::string& value) const {
  auto proxy = self();
  if (!proxy || !proxy->blockingConnection()) return CFG_ERR_BUS;
  return set_config(proxy->blockingConnection(), key.c_str(), value.c_str(), kConfigTimeoutMs);
}

// Any failure along the way also gives false, so false means "no owner known" and not "certainly
// no owner".
bool Context::nameHasOwner(const std::string& name) const {
  auto d = daemon();
  if (!d) return false;
  DMessagePtr m = d->makeMethodCall("NameHasOwner");
  if (!m || !m->appendString(name)) return false;
  DMessagePtr r = d->sendMessageWithReplyBlocking(m);
  const bool owned = r && r->type() == DBUS_MESSAGE_TYPE_METHOD_RETURN && r->readBoolean();
  SLOG_INFO("MethodCall %s NameHasOwner get reply : %d\n", name.c_str(), owned ? 1 : 0);
  return owned;
}

int Context::startServiceByName(const std::string& name, uint32_t flags) const {
  auto d = daemon();
  if (!d) return -1;
  DMessagePtr m = d->makeMethodCall("StartServiceByName");
  if (!m || !m->appendString(name) || !m->appendUint32(flags)) return -1;
  DMessagePtr r = d->sendMessageWithReplyBlocking(m);
  int ret = -1;
  // Only a method return is read: an error reply carries no number, and `ret` then stays -1.
  if (r && r->type() == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    // The daemon answers with a uint32; read it as the number it is.
    DBusMessageIter it;
    dbus_uint32_t v = 0;
    if (dbus_message_iter_init(r->message().get(), &it) &&
        dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) {
      dbus_message_iter_get_basic(&it, &v);
      ret = static_cast<int>(v);
    }
  }
  SLOG_INFO("MethodCall StartServiceByName get reply : %d\n", ret);
  return ret;
}

void Context::handleEngineDead(const std::string& name) const {
  SLOG_INFO("handleEngineDead begin name = %s\n", name.c_str());
  // A failed query reads as "no owner" too, and a start is then still asked for.
  if (nameHasOwner(name)) return;
  const int res = startServiceByName(name, 4);
  SLOG_INFO("handleEngineDead res = %d", res);
}

int parseProxyRetCode(const DMessagePtr& reply, const char* what) {
  if (!reply || reply->type() != DBUS_MESSAGE_TYPE_METHOD_RETURN) return -1;
  const std::string res = reply->readString();
  if (res.empty()) return -1;
  Json::Value v;
  if (!parseJson(res, v)) {
    SLOG_ERROR("%s parse failed res = %s\n", what, res.c_str());
    return -1;
  }
  // A code sent as text, such as "0", is not accepted as an integer and gives -1.
  if (!hasInt(v, "code")) {
    SLOG_ERROR("%s json error ! e = %s", what, "code is not an integer");
    return -1;
  }
  return static_cast<int>(v["code"].asInt64());
}

// `second` is the payload for "publish" and the subscriber for "subscribe". A message is returned
// only when `b` is not null, which is why the callers test just the message before they use the
// proxy.
DMessagePtr Context::bridgeCall(const std::shared_ptr<DProxy>& b, const char* member,
                                const std::string& topic, const std::string& second,
                                int qos) const {
  if (!b) return nullptr;
  DMessagePtr m = b->makeMethodCall(member);
  if (!m || !m->appendString(topic) || !m->appendString(second) || !m->appendInt32(qos))
    return nullptr;
  return m;
}

int Context::publish(const std::string& topic, const std::string& payload, int qos) const {
  auto b = bridge();
  DMessagePtr m = bridgeCall(b, "publish", topic, payload, qos);
  if (!m) return -1;
  return parseProxyRetCode(b->sendMessageWithReplyBlocking(m), "publish");
}

bool Context::publishAsync(const std::string& topic, const std::string& payload, int qos) const {
  auto b = bridge();
  DMessagePtr m = bridgeCall(b, "publish", topic, payload, qos);
  if (!m) return false;
  return b->sendMessageWithReply(m, [](const DMessagePtr& reply) {
    SLOG_DEBUG("publishAsync get reply : %d\n", parseProxyRetCode(reply, "publish"));
  });
}

int Context::subscribe(const std::string& topic, const std::string& subscriber, int qos) const {
  auto b = bridge();
  DMessagePtr m = bridgeCall(b, "subscribe", topic, subscriber, qos);
  if (!m) return -1;
  return parseProxyRetCode(b->sendMessageWithReplyBlocking(m), "subscribe");
}

}  // namespace jobrelay
