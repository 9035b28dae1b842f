// Blocking calls to the cloud bridge "iot.bridge.mqtt" and the parsing of its replies.
// Every call runs on the caller's connection (the online delegate's worker connection) and
// waits up to `timeout_ms`. Results: 0 success, 100000 no reply / bus error / call not built,
// 100002 out of memory ("register"), 100604 a reply that does not say success.
#ifndef DEVICEHUB_CLOUD_BRIDGE_H
#define DEVICEHUB_CLOUD_BRIDGE_H

#include <string>

#include "corvex/bus.h"

namespace voda {

constexpr const char* kBridgeName = "iot.bridge.mqtt";
constexpr const char* kBridgePath = "/iot/bridge/mqtt";
constexpr const char* kBridgeInterface = "iot.bridge.mqtt";

// A device trinity handed out by the cloud's "register".
struct CloudTriple {
  std::string productKey;
  std::string deviceName;
  std::string deviceSecret;
};

// The cloud's answer to one call: its code (0 when it gave none) and optional message.
struct CloudAnswer {
  int code = 0;
  std::string message;
};

// Parses a reply {"code": 0, "params": {"code": <cloud code>, "message": ...}}: 0 when the
// bridge handled it (outer code 0) and the cloud code equals `expected`, else 100604.
// `action` names the request in the log lines.
int cc_bridge_parse_reply(const std::string& reply, int expected, const char* action,
                          CloudAnswer& answer);

// The result of one of "addTopo", "login", "logout" or "deleteTopo" from its reply text: the
// parse result, or 0 when the cloud code is one that member accepts besides 200.
int cc_bridge_result(const char* member, const std::string& reply, CloudAnswer& answer);

int cc_bridge_addTopo(corvex::bus::Connection& conn, const std::string& productKey,
                      const std::string& deviceName, const std::string& deviceSecret,
                      int timeout_ms, CloudAnswer& answer);
int cc_bridge_login(corvex::bus::Connection& conn, const std::string& productKey,
                    const std::string& deviceName, const std::string& deviceSecret, int timeout_ms,
                    CloudAnswer& answer);
int cc_bridge_logout(corvex::bus::Connection& conn, const std::string& productKey,
                     const std::string& deviceName, int timeout_ms, CloudAnswer& answer);
int cc_bridge_deleteTopo(corvex::bus::Connection& conn, const std::string& productKey,
                         const std::string& deviceName, const std::string& deviceSecret,
                         int timeout_ms, CloudAnswer& answer);
// Asks the cloud for the trinity of (product key, device name or local identifier). On 0
// `triple` holds the first trinity of the reply. `localId` only names the device in logs.
int cc_bridge_register(corvex::bus::Connection& conn, const std::string& productKey,
                       const std::string& name, const std::string& localId, int timeout_ms,
                       CloudTriple* triple);

// Parses the reply text of "register" (the part of cc_bridge_register after the bus call).
int cc_bridge_parse_register(const std::string& reply, const std::string& productKey,
                             const std::string& localId, CloudTriple& triple);

}  // namespace voda

#endif
