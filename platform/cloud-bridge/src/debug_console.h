// The cloud console's side of the Modbus debugger: sends console requests to the gateway as
// cloud messages on "/sys/<gateway product key>/<gateway device name>/edge/driver/debug" and
// keeps the replies the gateway publishes on ".../edge/driver/debug_reply", announcing each
// with the control signal "consoleReply"(topic, payload).
#ifndef CLOUD_BRIDGE_DEBUG_CONSOLE_H
#define CLOUD_BRIDGE_DEBUG_CONSOLE_H

#include <cstdint>
#include <deque>
#include <string>

#include "corvex/bus.h"

namespace corvex::bridge {

class DebugConsole {
 public:
  // Wraps `request` (the debugger request, JSON text) as {"data": request} and emits it as
  // "subscribe_event" on the gateway's request topic. Returns 0, 100001 when the request is
  // not a JSON object or a key is empty, 100000 when the signal cannot be sent.
  int32_t send_request(bus::Connection& conn, const std::string& product_key,
                       const std::string& device_name, const std::string& request);
  // Sees every accepted "publish"; keeps and announces the console replies among them.
  void on_publish(bus::Connection& conn, const std::string& topic, const std::string& payload);
  // JSON array of {"topic","payload"}, oldest first (at most the last 1000).
  std::string replies_json() const;

 private:
  struct Reply {
    std::string topic;
    std::string payload;
  };
  std::deque<Reply> replies_;
};

}  // namespace corvex::bridge

#endif
