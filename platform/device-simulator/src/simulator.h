// The device simulator: simulated devices with their properties, changed and triggered by
// simctl, read and watched by drivers. One JSON object per request over TCP.
//
// Requests and answers (every answer is one JSON object followed by a newline):
//   simctl's message {"productKey","deviceName","type","identifier","params"}:
//     type "property": "params" (a JSON object text) is merged into the device's properties;
//       answer {"code":0,"message":"success","data":{"productKey","deviceName","properties"}}
//     any other type is an event "identifier" with "params";
//       answer {"code":0,"message":"success","data":{"productKey","deviceName","event","params"}}
//     then the connection is closed.
//   {"request":"get","productKey","deviceName"}: answer {"code":0,"message":"success",
//     "data":{"productKey","deviceName","properties"}} (an unknown device has none); the
//     connection stays open for further requests.
//   {"request":"list"}: answer {"code":0,"message":"success","data":[{"productKey",
//     "deviceName","properties"},...]}.
//   {"request":"watch"} (optionally with "productKey"): answer {"code":0,...}, then one line
//     per later change: {"productKey","deviceName","type":"property","params":{changed}} or
//     {"productKey","deviceName","type":<event type>,"identifier":<event>,"params":<value>}.
//   A request that is not understood: {"code":1,"message":<reason>} and the connection closes.
#ifndef DEVICE_SIMULATOR_H
#define DEVICE_SIMULATOR_H

#include <stddef.h>

#include <string>

namespace simulator {

// Length of the first complete JSON value in `buf` (after leading white space), 0 when it is
// not complete yet. Only brackets and strings are followed; the value is parsed afterwards.
size_t json_value_end(const char* buf, size_t len);

class Simulator {
 public:
  Simulator();
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds "host:port" (port 0 picks a free one). Returns 0 or -1 with `error` set.
  int listen(const std::string& address, std::string& error);
  int port() const { return port_; }
  // Serves until stop() (async-signal-safe) is called. Returns 0.
  int run();
  void stop();

 private:
  struct Impl;
  Impl* impl_;
  int port_ = 0;
};

}  // namespace simulator

#endif
