// Calls per second of "set_data" and "get_data" with 1 KiB values through libdatastore
// (datastore and keychain, with the keychain's encrypted, synced store), beside round trips of
// a 1 KiB text to the bare echo service on the same private bus in the same run. The three are
// measured in alternating rounds and the median round of each is reported, so a disturbance of
// the machine hits all alike.
//
// Prints rows "name | value | unit | ratio to the echo baseline".
// Usage: datastore_bench [--rounds N] [--round-ms MS]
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
#include "corvex/clock.h"
#include "datastore.h"

namespace {

const char kEchoName[] = "iot.bench.echo";
const char kEchoPath[] = "/iot/bench/echo";
constexpr int kValueSize = 1024;

double now_s() { return double(corvex::mono_ns()) / 1e9; }

// Calls `once` for `round_ms`; returns calls per second, or -1 when a call failed.
double rate(const std::function<bool()>& once, int round_ms) {
  const double start = now_s();
  const double end = start + round_ms / 1000.0;
  long n = 0;
  double t = start;
  while (t < end) {
    if (!once()) return -1;
    ++n;
    t = now_s();
  }
  return double(n) / (now_s() - start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int round_ms = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--round-ms")) round_ms = std::max(100, atoi(argv[i + 1]));
  }

  corvex::test::TestBus bus;
  if (!bus.ok() || bus.start("keychain", "iot.gateway.security.keychain") <= 0 ||
      bus.start("datastore", "iot.dmp.datastore") <= 0 ||
      bus.start("echo-service", kEchoName) <= 0) {
    fprintf(stderr, "datastore_bench: cannot start the bus and its services\n");
    return 1;
  }
  corvex::bus::Connection conn = bus.connect();
  if (!conn) return 1;

  std::string value(kValueSize, '\0');
  for (int i = 0; i < kValueSize; ++i) value[size_t(i)] = char('a' + i % 26);
  long counter = 0;
  auto set_once = [&] {
    // Each write changes the value, as a real writer would.
    value[0] = char('a' + (++counter % 26));
    return set_data(conn.get(), "bench_key", value.data(), kValueSize, 5000) == 0;
  };
  auto get_once = [&] {
    char* v = nullptr;
    int len = 0;
    if (get_data(conn.get(), "bench_key", &v, &len, 5000) != 0) return false;
    free(v);
    return len == kValueSize;
  };
  auto echo_once = [&] {
    corvex::bus::Message m =
        corvex::bus::Message::method_call(kEchoName, kEchoPath, kEchoName, "echo");
    corvex::bus::Error err;
    return m.append(value) && conn.call(m, 5000, err) && !err.is_set();
  };

  if (!set_once()) {
    fprintf(stderr, "datastore_bench: cannot store the benchmark key\n");
    return 1;
  }
  // Warm every path before measuring.
  rate(echo_once, 200);
  rate(set_once, 200);
  rate(get_once, 200);
  std::vector<double> echoes, sets, gets;
  for (int r = 0; r < rounds; ++r) {
    const double e = rate(echo_once, round_ms);
    const double s = rate(set_once, round_ms);
    const double g = rate(get_once, round_ms);
    if (e <= 0 || s <= 0 || g <= 0) {
      fprintf(stderr, "datastore_bench: a call failed\n");
      return 1;
    }
    echoes.push_back(e);
    sets.push_back(s);
    gets.push_back(g);
  }
  const double echo_rate = median(echoes);
  const double set_rate = median(sets);
  const double get_rate = median(gets);
  corvex::bench::row("datastore: echo 1 KiB round trips (baseline)", echo_rate, "calls/s", "1.00");
  corvex::bench::row("datastore: set_data 1 KiB", set_rate, "calls/s",
                     corvex::bench::ratio(set_rate, echo_rate));
  corvex::bench::row("datastore: get_data 1 KiB", get_rate, "calls/s",
                     corvex::bench::ratio(get_rate, echo_rate));
  return 0;
}
