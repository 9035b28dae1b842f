// Scripting the cloud-bridge stand-in from tests: one inline function per member of its
// control interface "iot.bridge.mqtt.control" (CONTROL.md), each a blocking call on the
// caller's connection.
//
// Functions returning int32_t give the bridge's code (0 success, 100001 bad arguments) or
// kBridgeUnreachable when the call failed on the bus. Text results are "" on a bus failure.
#ifndef CLOUD_BRIDGE_TESTS_BRIDGE_CONTROL_H
#define CLOUD_BRIDGE_TESTS_BRIDGE_CONTROL_H

#include <climits>
#include <cstdint>
#include <string>

#include "corvex/bus.h"

namespace corvex::test::bridge {

inline constexpr char kBusName[] = "iot.bridge.mqtt";
inline constexpr char kObjectPath[] = "/iot/bridge/mqtt";
inline constexpr char kCloudInterface[] = "iot.bridge.mqtt";
inline constexpr char kControlInterface[] = "iot.bridge.mqtt.control";
inline constexpr int32_t kBridgeUnreachable = INT32_MIN;
inline constexpr int kControlTimeoutMs = 5000;

// Calls a control member and returns its reply (empty on a bus failure).
template <typename... Args>
inline bus::Message control_call(bus::Connection& conn, const char* member, const Args&... args) {
  bus::Message m = bus::Message::method_call(kBusName, kObjectPath, kControlInterface, member);
  if (!m.append(args...)) return bus::Message();
  bus::Error err;
  return conn.call(m, kControlTimeoutMs, err);
}

inline int32_t control_int(const bus::Message& reply) {
  bus::Reader r(reply);
  int32_t v = kBridgeUnreachable;
  return reply && r.next_int32(v) ? v : kBridgeUnreachable;
}

inline std::string control_string(const bus::Message& reply) {
  bus::Reader r(reply);
  std::string v;
  return reply && r.next_string(v) ? v : std::string();
}

// Later replies of `member`: {"code":outer,"params":{"code":cloud,"message":message}}.
inline int32_t setResult(bus::Connection& conn, const std::string& member, int32_t outer,
                         int32_t cloud, const std::string& message) {
  return control_int(control_call(conn, "setResult", member, outer, cloud, message));
}
// Later replies of `member` are exactly `json`; "" restores the default.
inline int32_t setReply(bus::Connection& conn, const std::string& member, const std::string& json) {
  return control_int(control_call(conn, "setReply", member, json));
}
inline int32_t setDelay(bus::Connection& conn, const std::string& member, int32_t ms) {
  return control_int(control_call(conn, "setDelay", member, ms));
}
inline int32_t setNoReply(bus::Connection& conn, const std::string& member, bool on) {
  return control_int(control_call(conn, "setNoReply", member, int32_t(on ? 1 : 0)));
}
// Switches the net state and emits "cloudConnectivityEvent".
inline int32_t setConnected(bus::Connection& conn, bool connected) {
  return control_int(control_call(conn, "setConnected", int32_t(connected ? 1 : 0)));
}
// Emits a cloud-interface signal; `json_args` is a JSON array typed by the signal's layout,
// e.g. emitSignal(c, "proxyErrorEvent", "[7,\"broken\"]").
inline int32_t emitSignal(bus::Connection& conn, const std::string& member,
                          const std::string& json_args) {
  return control_int(control_call(conn, "emitSignal", member, json_args));
}
// Emits "subscribe_event"(topic, payload) as if the cloud sent it.
inline int32_t injectMessage(bus::Connection& conn, const std::string& topic,
                             const std::string& payload) {
  return control_int(control_call(conn, "injectMessage", topic, payload));
}
// JSON array of {"member","args","sender"} of the cloud calls received, oldest first.
inline std::string getCalls(bus::Connection& conn) {
  return control_string(control_call(conn, "getCalls"));
}
inline int32_t clearCalls(bus::Connection& conn) {
  return control_int(control_call(conn, "clearCalls"));
}
// Default answers, no delays, connected, no calls recorded; issued secrets are kept.
inline int32_t reset(bus::Connection& conn) { return control_int(control_call(conn, "reset")); }
// The secret the bridge issued (or was told) for the device, "" when none.
inline std::string getSecret(bus::Connection& conn, const std::string& product_key,
                             const std::string& device_name) {
  return control_string(control_call(conn, "getSecret", product_key, device_name));
}
// Tells the bridge the device's secret (for devices whose secret a test seeded elsewhere).
inline int32_t setSecret(bus::Connection& conn, const std::string& product_key,
                         const std::string& device_name, const std::string& secret) {
  return control_int(control_call(conn, "setSecret", product_key, device_name, secret));
}

// Queues a job element (JSON object) for the scheduler's next heartbeat answer.
inline int32_t queueJob(bus::Connection& conn, const std::string& element) {
  return control_int(control_call(conn, "queueJob", element));
}
// The scheduler's record: {"runners","heartbeats","queued","records":[{"kind","topic","payload"}]}.
inline std::string getSchedulerRecord(bus::Connection& conn) {
  return control_string(control_call(conn, "getSchedulerRecord"));
}
inline int32_t clearSchedulerRecord(bus::Connection& conn) {
  return control_int(control_call(conn, "clearSchedulerRecord"));
}

}  // namespace corvex::test::bridge

#endif
