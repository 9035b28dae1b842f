// What the function host's benchmarks share: bus calls to the host and the echo service, a free
// loopback port for a WebSocket server, and the bus echo baseline every ratio is taken against.
#ifndef CORVEX_FNH_BENCH_SUPPORT_H
#define CORVEX_FNH_BENCH_SUPPORT_H

#include <unistd.h>

#include <string>
#include <vector>

#include "bench_table.h"
#include "bus_fixture.h"
#include "ws_client.h"

namespace fnh_bench {

// One method call with a string argument; the reply's first string, "" on any failure.
inline std::string call(corvex::bus::Connection& c, const char* dest, const char* path,
                        const char* iface, const char* member, const std::string& arg,
                        int timeout_ms = 30000) {
  corvex::bus::Message m = corvex::bus::Message::method_call(dest, path, iface, member);
  if (!m.append(arg)) return "";
  corvex::bus::Error err;
  return corvex::test::first_string(c.call(m, timeout_ms, err));
}

inline std::string fnhost(corvex::bus::Connection& c, const char* member, const std::string& arg) {
  return call(c, "iot.gateway.fnhost", "/iot/gateway/fnhost", "iot.gateway.fnhost", member, arg);
}

// A loopback port nothing answers on (from a per-process start, so parallel runs differ).
inline int free_port() {
  WsClient probe;
  for (int port = 20000 + getpid() % 20000;; ++port) {
    if (!probe.connect("127.0.0.1", port, "", 200)) return port;
    probe.close();
  }
}

// `count` round trips to the echo service (iot.bench.echo), after 200 not counted.
inline std::vector<double> bus_echo_rtts(corvex::bus::Connection& c, int count) {
  std::vector<double> v;
  for (int i = 0; i < count + 200; ++i) {
    double t0 = corvex::bench::now_us();
    call(c, "iot.bench.echo", "/iot/bench/echo", "iot.bench.echo", "echo", "ping");
    if (i >= 200) v.push_back(corvex::bench::now_us() - t0);
  }
  return v;
}

}  // namespace fnh_bench

#endif
