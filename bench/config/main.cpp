// Round trips per second of "get_config" through libcfgclient against the configuration
// service, beside round trips to the bare echo service on the same private bus in the same
// run.
//
// Prints rows "name | value | unit | ratio to the echo baseline".
// Usage: config_bench [--seconds S]   (default 5)
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench_table.h"
#include "bus_fixture.h"
#include "config_manager_client.h"
#include "corvex/clock.h"

namespace {

const char kEchoName[] = "iot.bench.echo";
const char kEchoPath[] = "/iot/bench/echo";
const char kKey[] = "gw_bench_key";
// A value of the size typical of switches and names, and the same text for the echo.
const char kValue[] = "a1b2c3d4e5f_bench-device-0001";

double now_s() { return double(corvex::mono_ns()) / 1e9; }

// Appends the time `once` took to `times`; false when the call failed.
bool timed(const std::function<bool()>& once, std::vector<double>& times) {
  const double t0 = now_s();
  const bool ok = once();
  times.push_back(now_s() - t0);
  return ok;
}

// Round trips per second from the median round trip: the median ignores the calls that
// other processes of a busy machine happened to delay.
double rate_of(std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  return 1.0 / times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  if (argc == 3 && !strcmp(argv[1], "--seconds")) seconds = std::max(0.5, atof(argv[2]));

  // The bus daemon and both services inherit this process's CPU: with every process of the
  // measurement on one CPU, neither service gains from running beside the caller on another
  // CPU, which on a busy machine otherwise decides more of the result than the services do.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(std::max(0, sched_getcpu()), &one);
  sched_setaffinity(0, sizeof one, &one);

  corvex::test::TestBus bus;
  if (!bus.ok() || bus.start("configmanager", "iot.dmp.configmanager") <= 0 ||
      bus.start("echo-service", kEchoName) <= 0) {
    fprintf(stderr, "config_bench: cannot start the bus and its services\n");
    return 1;
  }
  corvex::bus::Connection conn = bus.connect();
  if (!conn || set_config(conn.get(), kKey, kValue, 5000) != 0) {
    fprintf(stderr, "config_bench: cannot store the benchmark key\n");
    return 1;
  }

  auto get_once = [&] {
    char* v = nullptr;
    if (get_config(conn.get(), kKey, &v, 5000) != 0) return false;
    free(v);
    return true;
  };
  auto echo_once = [&] {
    // A fresh message per call, as get_config builds one per call too.
    corvex::bus::Message m =
        corvex::bus::Message::method_call(kEchoName, kEchoPath, kEchoName, "echo");
    corvex::bus::Error err;
    return m.append(kValue) && conn.call(m, 5000, err) && !err.is_set();
  };

  // Warm both paths (connections, caches) before measuring.
  std::vector<double> warm;
  for (int i = 0; i < 200; ++i) {
    if (!timed(get_once, warm) || !timed(echo_once, warm)) {
      fprintf(stderr, "config_bench: a call failed\n");
      return 1;
    }
  }
  // The two kinds of call alternate one by one (in both orders), so whatever else the
  // machine does in the meantime slows both alike.
  std::vector<double> get_s, echo_s;
  long calls = 0;
  const double end = now_s() + seconds;
  while (now_s() < end) {
    const bool ok = (calls & 1) ? timed(get_once, get_s) && timed(echo_once, echo_s)
                                : timed(echo_once, echo_s) && timed(get_once, get_s);
    if (!ok) {
      fprintf(stderr, "config_bench: a call failed\n");
      return 1;
    }
    ++calls;
  }
  const double echo_rate = rate_of(echo_s);
  const double get_rate = rate_of(get_s);
  corvex::bench::row("config: echo round trips (baseline)", echo_rate, "calls/s", "1.00");
  corvex::bench::row("config: get_config round trips", get_rate, "calls/s",
                     corvex::bench::ratio(get_rate, echo_rate, "(goal >= 0.70)"));
  return 0;
}
