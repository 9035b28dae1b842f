// The Modbus debugger proxy as a bus service: owns "iot.driver.modbus.debugger.proxy", takes
// the cloud console's requests from the cloud bridge's "subscribe_event" signals, forwards
// each to the Modbus debugging driver "iot.driver.modbus.debugger" and publishes one reply per
// handled request through the bridge. One loop handles signals and the watchdog timer;
// commands run one at a time on it.
#ifndef REGSCOPE_MAIN_DEBUGGER_SERVICE_H
#define REGSCOPE_MAIN_DEBUGGER_SERVICE_H

#include <stdint.h>

#include <map>
#include <optional>
#include <string>

#include "common/cloud_api.h"
#include "common/error.h"
#include "corvex/bus.h"
#include "corvex/sender_check.h"
#include "main/console.h"

namespace regscope::service {

constexpr char kServiceName[] = "iot.driver.modbus.debugger.proxy";
constexpr char kDriverName[] = "iot.driver.modbus.debugger";
constexpr char kRequestTopicSuffix[] = "edge/driver/debug";
constexpr char kReplyTopicSuffix[] = "edge/driver/debug_reply";

struct Settings {
  bool verbose = false;  // "-v": every log line also on standard output.
  int log_port = 12345;
  // Time-out of each driver call, "GetConnectionInfo" included.
  int driver_timeout_ms = 10000;
  int watchdog_period_ms = 120000;
  common::CloudApiSettings cloud;
};

// Options: -v, --log-port N, --driver-timeout-ms N, --watchdog-period-ms N, --endpoint-cn-daily
// URL,
// --endpoint-cn-shanghai URL, --api-ca FILE (a "/corvex/run/..." path follows CORVEX_RUN_DIR).
// False with a message for anything else.
bool ParseCommandLine(int argc, char** argv, Settings& settings, std::string& error);

class DebuggerService {
 public:
  explicit DebuggerService(Settings settings);
  // Starts and serves until SIGINT/SIGTERM (0) or a failure to start or a lost bus (1).
  int Run();

 private:
  struct DriverCall {
    bool sent = false;    // False: the call failed on the bus; `bus_error` says why.
    bool parsed = false;  // The answer was a JSON object.
    std::string bus_error;
    std::string raw;       // The answer's text.
    common::Error answer;  // The driver's record (preset when it could not be read).
  };
  struct StoredInfo {
    std::string productKey;
    std::string deviceName;
    std::string deviceConfig;
    std::string connection;
  };
  using Reply = std::optional<ConsoleReply>;
  using Command = Reply (DebuggerService::*)(const ConsoleRequest&);

  void ReadIdentity();
  std::string GetConfig(const std::string& key);
  void Subscribe();
  void FeedDog();
  void OnMessage(const corvex::bus::Message& m);
  int OnTimer();
  void ParseAndSendMessage(const std::string& payload);
  common::Error SendReplyMessage(const std::string& payload);

  template <typename... Args>
  DriverCall CallDriver(const char* member, const char* preset, const Args&... args);
  // Reply for a finished driver call: 100009 on a bus failure (logging `what` with the error),
  // the driver's code and message with its params as data otherwise.
  ConsoleReply FromDriver(const DriverCall& call, const char* what);

  Reply Connect(const ConsoleRequest& r);
  Reply Disconnect(const ConsoleRequest& r);
  Reply KeepAlive(const ConsoleRequest& r);
  Reply GetState(const ConsoleRequest& r);
  Reply ReadProperty(const ConsoleRequest& r);
  Reply WriteProperty(const ConsoleRequest& r);
  Reply ReadPropertyWithContent(const ConsoleRequest& r);
  Reply WritePropertyWithContent(const ConsoleRequest& r);
  Reply NewProperty(const ConsoleRequest& r);
  Reply GetProperty(const ConsoleRequest& r);
  Reply EditProperty(const ConsoleRequest& r);
  Reply RemoveProperty(const ConsoleRequest& r);
  Reply GetPropertyList(const ConsoleRequest& r);
  Reply GetAllProperties(const ConsoleRequest& r);
  Reply UpdatePropertyList(const ConsoleRequest& r);
  Reply SaveTslConfig(const ConsoleRequest& r);
  Reply CreateModelConfig(const ConsoleRequest& r);
  Reply CreatePropertyList(const ConsoleRequest& r);
  Reply FetchServerTslConfig(const ConsoleRequest& r);
  // The credential call on the second connection (opened on first use).
  common::Error GetCredential(common::StsCredential& out);

  static const std::map<std::string, Command>& Commands();

  Settings settings_;
  corvex::bus::Connection conn_;
  corvex::bus::Connection credential_conn_;
  corvex::bus::Loop loop_;
  // Console requests are taken only from the cloud bridge's current owner.
  corvex::bus::SenderCheck senders_;
  std::string request_topic_;
  std::string reply_topic_;
  StoredInfo stored_;
  int64_t last_signal_ms_ = 0;
};

}  // namespace regscope::service

#endif
