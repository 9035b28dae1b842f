// Calls per second of "set_data" and "get_data" with 1 KiB values through libdatastore
// (datastore and keychain, with the keychain's encrypted, synced store), beside round trips of
// a 1 KiB text to the bare echo service on the same private bus in the same run. The three are
// measured in alternating rounds and the median round of each is reported, so a disturbance of
// the machine hits all alike. "set_data" is also measured with 8 concurrent writers, and both
// write rates beside the disk's own: 1 KiB records written and synced (fdatasync) one by one in
// the run folder.
//
// Prints rows "name | value | unit | ratio to the echo or disk baseline".
// Usage: datastore_bench [--rounds N] [--round-ms MS]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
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

// Total "set_data" calls per second of `writers` threads, each on its own connection and key,
// over `round_ms`; -1 when a call failed.
double concurrent_set_rate(corvex::test::TestBus& bus, int writers, int round_ms) {
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  const double end = now_s() + round_ms / 1000.0;
  const double start = now_s();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      corvex::bus::Connection c = bus.connect();
      std::string value(kValueSize, char('a' + w));
      const std::string key = "bench_writer_" + std::to_string(w);
      for (long n = 0; now_s() < end; ++n) {
        value[1] = char('a' + n % 26);
        if (set_data(c.get(), key.c_str(), value.data(), kValueSize, 5000) != 0) {
          failed = true;
          return;
        }
        ++calls;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed ? -1 : double(calls.load()) / (now_s() - start);
}

// 1 KiB records appended and made durable one at a time (fdatasync) in `dir`.
double disk_sync_rate(const std::string& dir, int round_ms) {
  const std::string path = dir + "/disk_baseline";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string record(kValueSize, 'd');
  const double r = rate(
      [&] {
        return write(fd, record.data(), record.size()) == ssize_t(record.size()) &&
               fdatasync(fd) == 0;
      },
      round_ms);
  close(fd);
  unlink(path.c_str());
  return r;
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
  std::vector<double> echoes, sets, gets, disks, sets8;
  for (int r = 0; r < rounds; ++r) {
    const double e = rate(echo_once, round_ms);
    const double s = rate(set_once, round_ms);
    const double g = rate(get_once, round_ms);
    const double d = disk_sync_rate(bus.run_dir(), round_ms);
    const double s8 = concurrent_set_rate(bus, 8, round_ms);
    if (e <= 0 || s <= 0 || g <= 0 || d <= 0 || s8 <= 0) {
      fprintf(stderr, "datastore_bench: a call failed\n");
      return 1;
    }
    echoes.push_back(e);
    sets.push_back(s);
    gets.push_back(g);
    disks.push_back(d);
    sets8.push_back(s8);
  }
  const double echo_rate = median(echoes);
  const double set_rate = median(sets);
  const double get_rate = median(gets);
  corvex::bench::row("datastore: echo 1 KiB round trips (baseline)", echo_rate, "calls/s", "1.00");
  corvex::bench::row("datastore: set_data 1 KiB", set_rate, "calls/s",
                     corvex::bench::ratio(set_rate, echo_rate));
  corvex::bench::row("datastore: get_data 1 KiB", get_rate, "calls/s",
                     corvex::bench::ratio(get_rate, echo_rate));
  const double disk_rate = median(disks);
  const double set8_rate = median(sets8);
  char times[48];
  snprintf(times, sizeof times, "(%.2fx 1 writer)", set_rate > 0 ? set8_rate / set_rate : 0.0);
  corvex::bench::row("disk: 1 KiB write + fdatasync (baseline)", disk_rate, "syncs/s", "1.00");
  corvex::bench::row("datastore: set_data 1 KiB, 1 writer / disk", set_rate, "calls/s",
                     corvex::bench::ratio(set_rate, disk_rate));
  corvex::bench::row("datastore: set_data 1 KiB, 8 writers / disk", set8_rate, "calls/s",
                     corvex::bench::ratio(set8_rate, disk_rate, times));
  return 0;
}
