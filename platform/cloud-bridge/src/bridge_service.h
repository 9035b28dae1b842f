// The cloud bridge stand-in as a bus service: owns "iot.bridge.mqtt", answers the cloud
// interface "iot.bridge.mqtt" on "/iot/bridge/mqtt" like a healthy cloud, and lets tests and
// operators script it through "iot.bridge.mqtt.control" on the same object (CONTROL.md).
//
// Everything runs on one thread, the loop's: handlers, signal emission and delayed replies.
// A delayed reply keeps its call message and is sent from the loop's timer, so other calls
// are answered meanwhile.
#ifndef CLOUD_BRIDGE_BRIDGE_SERVICE_H
#define CLOUD_BRIDGE_BRIDGE_SERVICE_H

#include <cstdint>
#include <map>
#include <string>

#include "call_log.h"
#include "cloud_script.h"
#include "corvex/bus.h"
#include "corvex/service.h"
#include "debug_console.h"
#include "device_secrets.h"
#include "scheduler_sim.h"
#include "subscriptions.h"
#include "upsync_sim.h"

namespace corvex::bridge {

constexpr char kBusName[] = "iot.bridge.mqtt";
constexpr char kObjectPath[] = "/iot/bridge/mqtt";
constexpr char kCloudInterface[] = "iot.bridge.mqtt";
constexpr char kDeviceManagerName[] = "iot.dmp.voda";
constexpr char kControlInterface[] = "iot.bridge.mqtt.control";

class BridgeService {
 public:
  BridgeService();

  // Opens the gateway bus (CORVEX_BUS_ADDRESS), takes the well-known name without queueing
  // and serves until SIGINT or SIGTERM. Returns 0 after a stop, 1 when the bus or the name
  // cannot be had or the bus goes away.
  int run();

 private:
  struct PendingReply {
    bus::Message call;
    std::string text;
  };

  // Records cloud calls and refuses calls to other objects; true when it has answered.
  bool screen_call(const bus::Message& m);
  int on_timer();

  // Cloud interface.
  void handle_cloud(const bus::Message& call, const std::string& member);
  // The answer a member's script gives; empty `ok` when it cannot be built.
  std::string scripted_answer(const bus::Message& call, const std::string& member, bool& ok);
  void answer_cloud(const bus::Message& call, const std::string& member, const std::string& text);

  // Control interface.
  void add_control_rows();
  void handle_emit_signal(const bus::Message& call);
  void handle_set_connected(const bus::Message& call);

  bool emit(const std::string& member, const std::string& a);
  bool emit(const std::string& member, const std::string& a, const std::string& b);
  void reply_string(const bus::Message& call, const std::string& text);
  void reply_int(const bus::Message& call, int32_t value);
  void reply_error(const bus::Message& call, const char* name, const std::string& text);

  bus::Service bus_;
  bus::Router router_;
  CloudScript script_;
  DeviceSecrets secrets_;
  Subscriptions subscriptions_;
  CallLog calls_;
  UpsyncSim upsync_;
  SchedulerSim scheduler_;
  DebugConsole console_;
  // Delayed replies by due time (monotonic ms); equal times keep their arrival order.
  std::multimap<int64_t, PendingReply> pending_;
};

}  // namespace corvex::bridge

#endif
