// Load benchmark: the gateway's services on a private bus, measured in one run against two
// baselines of the same run, the bare echo round trip on the bus and the disk's own sync rate:
//  - first connects to "cloudOnline" with one driver and with 8 drivers in parallel, as devices
//    per second and as a ratio to the disk's 1 KiB write + fdatasync rate;
//  - 200 parallel callers on the device manager ("getLocalDeviceState" of one device) and on
//    the data manager ("get_data" of 1 KiB) for a few seconds: answers per second, p99 latency
//    in echo round trips, and each service's resident memory before, right after, and 30 s
//    after the load;
//  - a burst of short-lived callers, each connecting a device and leaving without waiting for
//    the outcome: resident memory of the device manager before, after, and 30 s after.
// Prints rows "name | value | unit | ratio". Usage: load_bench [--settle-s N] [--load-s N]
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "corvex/bus.h"
#include "datastore.h"

namespace {

namespace bus = corvex::bus;
using bus::Message;
using Clock = std::chrono::steady_clock;

constexpr char kHub[] = "iot.dmp.voda";
constexpr char kPk[] = "c4Ld7Bn9Xq2";
constexpr int kDriverDevices = 100;  // first connects per driver
// Drivers numbered 1 to 8 run in parallel after driver 0 has run alone, so main seeds names for
// kDrivers + 1 of them: 9 x 100 = 900 devices.
constexpr int kDrivers = 8;
constexpr int kCallers = 200;
constexpr int kBurst = 2000;

double since_s(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Values under 100 get three decimals and larger ones none, so 99.5 prints as 99.500 and 1234.6 as
// 1235.
void row(const std::string& name, double value, const std::string& unit, const std::string& ratio) {
  printf("%-52s | %14.*f | %-10s | %s\n", name.c_str(), value < 100 ? 3 : 0, value, unit.c_str(),
         ratio.c_str());
}

// `f` must hold exactly one conversion for a double, because `v` is the sole argument passed. Text
// beyond 95 characters is cut off.
std::string fmt(const char* f, double v) {
  char buf[96];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Resident memory in KiB, read from the kernel's status text: stol skips the padding after the
// label and stops at the unit. A process that has ended has no such line and gives -1.
long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  return -1;
}

// `dest` serves as both bus name and interface, which fits services that use one string for the
// two. Success means that a reply came without a bus error; the reply's body is not examined, so a
// failure reported inside its JSON still counts as an answer.
bool call_ok(bus::Connection& c, const char* dest, const char* path, const char* member,
             const std::string& arg, int timeout_ms = 30000) {
  Message m = Message::method_call(dest, path, dest, member);
  if (!m.append_string(arg)) return false;
  bus::Error err;
  Message r = c.call(m, timeout_ms, err);
  return r && !err.is_set();
}

// Mean time of one call over `n` calls made strictly one after another. The first failed call ends
// the run with -1, which main rejects before it divides by the result.
double echo_seconds(bus::Connection& c, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!call_ok(c, "iot.bench.echo", "/iot/bench/echo", "echo", "x")) return -1;
  return since_s(t0) / n;
}

// Counts synced 1 KiB appends for about one second. The file grows with each write, so each
// fdatasync has to commit the new file size as well as the data. If the first write or sync fails,
// the rate is 0 and main gives up.
double disk_sync_rate(const std::string& dir) {
  const std::string path = dir + "/disk_baseline";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string record(1024, 'd');
  const auto t0 = Clock::now();
  int n = 0;
  while (since_s(t0) < 1.0) {
    if (write(fd, record.data(), record.size()) != ssize_t(record.size()) || fdatasync(fd) != 0)
      break;
    ++n;
  }
  // The clock is read again because the last sync may end after the one-second mark: 500 syncs in
  // 1.25 s are 400 per second.
  const double rate = n / since_s(t0);
  close(fd);
  unlink(path.c_str());
  return rate;
}

// Zero padding keeps the names at one length, as in ld-03-0042, so none is a prefix of another.
// drive relies on this when it searches signal text for a name: without padding, device 4 would
// also match device 42.
std::string device(int driver, int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "ld-%02d-%04d", driver, i);
  return buf;
}

// Answers the task dispatcher's "registerParser" so the device manager starts at once.
class JobManagerStub {
 public:
  // The thread starts in the body, once conn_, loop_ and thread_ are all constructed, and only if
  // this connection owns the name.
  explicit JobManagerStub(corvex::test::TestBus& tb) : conn_(tb.connect()) {
    bus::Error err;
    if (conn_.request_name("iot.job.manager", DBUS_NAME_FLAG_DO_NOT_QUEUE, err) ==
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      thread_ = std::thread([this] { serve(); });
  }
  // The loop is stopped and the thread joined before the members it uses are destroyed. The thread
  // is not joinable when the name was not obtained.
  ~JobManagerStub() {
    loop_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Each method call gets the same success answer, whichever member it names; other message types
  // are ignored.
  void serve() {
    loop_.run(conn_, [this](const Message& m) {
      if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
      Message reply = Message::reply_to(m);
      reply.append_string("{\"code\":0,\"message\":\"Succeeded\"}");
      conn_.send(reply);
    });
  }
  bus::Connection conn_;
  bus::Loop loop_;
  std::thread thread_;
};

// One driver connecting its devices one after another, each counted at its "cloudOnline".
bool drive(corvex::test::TestBus& tb, int d) {
  bus::Connection c = tb.connect();
  bus::Error err;
  const std::string name = "iot.driver.load" + std::to_string(d);
  // The match is in place before the first connect call, so a state change signalled right after
  // that call cannot be missed.
  if (c.request_name(name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, err) !=
          DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER ||
      !c.add_match("type='signal',interface='iot.dmp.voda',member='deviceStateChanged'", err))
    return false;
  for (int i = 0; i < kDriverDevices; ++i) {
    const std::string local = device(d, i);
    const std::string cloud = std::string(kPk) + "_" + local;
    if (!call_ok(
            c, kHub, "/", "connect",
            "{\"productKey\":\"" + std::string(kPk) + "\",\"deviceLocalId\":\"" + local + "\"}"))
      return false;
    // Each device has its own 60 s, counted from the reply to its connect call.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (bool online = false; !online;) {
      // The queue is emptied before waiting on the socket: a signal that was read in while the
      // connect call waited for its reply is already queued, and would not wake the wait below.
      while (DBusMessage* raw = dbus_connection_pop_message(c.get())) {
        Message s = Message::adopt(raw);
        const std::string text = corvex::test::first_string(s);
        // The match rule does not filter by device, so signals for other drivers' devices arrive
        // here too. Only text holding both the state and this device's full name ends the wait.
        if (s.is_signal(kHub, "deviceStateChanged") &&
            text.find("cloudOnline") != std::string::npos && text.find(cloud) != std::string::npos)
          online = true;
      }
      if (online) break;
      if (Clock::now() > deadline) return false;
      // Blocks for at most a second, so the deadline is checked again even when the bus is silent.
      dbus_connection_read_write(c.get(), 1000);
    }
  }
  return true;
}

// `callers` threads, each on its own connection, calling `once` until `seconds` have passed;
// returns the answers per second and fills `latencies` (seconds).
double load(corvex::test::TestBus& tb, int callers, double seconds,
            const std::function<bool(bus::Connection&)>& once, std::vector<double>& latencies) {
  // One vector per thread lets callers record latencies without a lock. The outer vector is sized
  // here and must not be resized while the threads run.
  std::vector<std::vector<double>> per(static_cast<size_t>(callers));
  std::vector<bus::Connection> conns;
  // All connections are opened before the clock starts, so setting them up does not lower the
  // measured rate.
  for (int i = 0; i < callers; ++i) conns.push_back(tb.connect());
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      // Time is checked only between calls, so the last calls may finish after `seconds`. That is
      // why the rate uses the elapsed time taken after the joins.
      while (since_s(t0) < seconds) {
        const auto c0 = Clock::now();
        if (!once(conns[size_t(i)])) {
          // Only the failing caller stops at once; the others run to the end, and the whole result
          // then becomes -1.
          failed = true;
          return;
        }
        per[size_t(i)].push_back(since_s(c0));
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = since_s(t0);
  latencies.clear();
  for (auto& v : per) latencies.insert(latencies.end(), v.begin(), v.end());
  return failed ? -1 : latencies.size() / elapsed;
}

// Sorts its own copy and picks the element at 99% of the count, rounded down: with 1000 samples
// that is index 990, the 991st smallest. No samples give -1.
double p99(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
}

}  // namespace

int main(int argc, char** argv) {
  int settle_s = 30;
  double load_s = 5;
  // Options are read in pairs, so a last option without a value is ignored. Text that is not a
  // number becomes 0, which is raised to 1 for the load time.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--settle-s")) settle_s = std::max(0, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--load-s")) load_s = std::max(1, atoi(argv[i + 1]));
  }
  // Writing to a socket whose peer has gone then returns an error instead of killing the
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  corvex::test::TestBus tb;
  if (!tb.ok()) return 1;
  pid_t pids[8] = {};
  const std::pair<const char*, const char*> services[] = {
      {"configmanager", "iot.dmp.configmanager"}, {"keychain", "iot.gateway.security.keychain"},
      {"datastore", "iot.dmp.datastore"},         {"watchdog", "iot.gateway.watchdog"},
      {"cloud-bridge", "iot.bridge.mqtt"},        {"echo-service", "iot.bench.echo"}};
  for (size_t i = 0; i < 6; ++i) {
    pids[i] = tb.start(services[i].first, services[i].second);
    if (pids[i] <= 0) {
      fprintf(stderr, "load_bench: %s did not start\n", services[i].first);
      return 1;
    }
  }
  // The index follows the order of `services`; reordering that table changes whose memory is
  // measured.
  const pid_t datastore = pids[2];
  // The stub has to own its name before devicehub starts below. Declared after `tb`, it is also
  // destroyed first, while the bus still exists.
  JobManagerStub jobs(tb);
  bus::Connection c = tb.connect();

  // Pool and secrets for every device the drivers connect.
  std::string pool = "[", trinity = "{";
  for (int d = 0; d <= kDrivers; ++d) {
    for (int i = 0; i < kDriverDevices; ++i) {
      const std::string n = device(d, i);
      // A length above 1 means something already follows the opening bracket, so every name but
      // the first gets a comma in front.
      pool += std::string(pool.size() > 1 ? ",\"" : "\"") + n + "\"";
      // The key joins product key and device name with an underscore, the same form drive looks
      // for in the signals.
      trinity += std::string(trinity.size() > 1 ? "," : "") + "\"" + kPk + "_" + n +
                 "\":\"load-secret-" + n + "\"";
    }
  }
  pool += "]";
  trinity += "}";
  // The lengths include the terminating NUL. Both values are stored before devicehub starts, so
  // they are there whenever it looks them up.
  if (set_data(c.get(), (std::string("__VODA_UnusedDeviceNamePool_") + kPk).c_str(), pool.c_str(),
               int(pool.size() + 1), 30000) != 0 ||
      set_data(c.get(), "__VODA_DEVICE_TRINITY", trinity.c_str(), int(trinity.size() + 1), 30000) !=
          0) {
    fprintf(stderr, "load_bench: cannot seed the data manager\n");
    return 1;
  }
  const pid_t hub = tb.start("devicehub", kHub, {}, 30000);
  if (hub <= 0 || !call_ok(c, kHub, "/", "getDeviceState", "{}")) {
    fprintf(stderr, "load_bench: devicehub did not start\n");
    return 1;
  }

  // The comma operator drops the first result: 500 calls warm up the path and only the following
  // 5000 set the baseline.
  const double echo_s = (echo_seconds(c, 500), echo_seconds(c, 5000));
  const double disk = disk_sync_rate(tb.run_dir());
  if (echo_s <= 0 || disk <= 0) return 1;
  row("load: echo round trip (baseline)", 1.0 / echo_s, "calls/s", "1 (baseline)");
  row("load: 1 KiB write + fdatasync (baseline)", disk, "syncs/s", "1 (baseline)");

  // First connects: driver 0 alone, then drivers 1..8 together.
  auto t0 = Clock::now();
  if (!drive(tb, 0)) {
    fprintf(stderr, "load_bench: a device of the single driver did not come online\n");
    return 1;
  }
  // 100 devices in 2 s give 50 devices/s; beside 400 disk syncs/s the ratio is 0.125.
  const double one = kDriverDevices / since_s(t0);
  row("load: first connects, 1 driver", one, "devices/s", fmt("%.3f of disk syncs", one / disk));
  t0 = Clock::now();
  std::atomic<int> failures{0};
  {
    std::vector<std::thread> drivers;
    // Numbering from 1 keeps clear of driver 0's devices, so these are first connects as well.
    for (int d = 1; d <= kDrivers; ++d)
      drivers.emplace_back([&, d] { failures += drive(tb, d) ? 0 : 1; });
    for (auto& t : drivers) t.join();
  }
  if (failures) {
    fprintf(stderr, "load_bench: devices of the parallel drivers did not come online\n");
    return 1;
  }
  // The clock stops when the slowest driver is done, so one late device lowers the rate for all
  // 800.
  const double eight = kDrivers * kDriverDevices / since_s(t0);
  row("load: first connects, 8 drivers in parallel", eight, "devices/s",
      fmt("%.3f of disk syncs", eight / disk));

  // 200 callers on each service.
  struct Target {
    const char* name;
    pid_t pid;
    std::function<bool(bus::Connection&)> once;
  } targets[] = {
      {"devicehub", hub,
       [](bus::Connection& k) {
         // Every caller asks for the same device, which driver 0 has already brought online.
         return call_ok(k, kHub, "/", "getLocalDeviceState",
                        "{\"params\":{\"productKey\":\"" + std::string(kPk) +
                            "\",\"deviceLocalId\":\"" + device(0, 0) + "\"}}");
       }},
      {"datastore", datastore,
       [](bus::Connection& k) {
         // The buffer filled in by get_data belongs to the caller and is freed on each call; free
         // accepts the null left when nothing was returned.
         char* v = nullptr;
         int len = 0;
         const bool ok = get_data(k.get(), "__VODA_DEVICE_TRINITY", &v, &len, 30000) == 0;
         free(v);
         return ok;
       }},
  };
  for (const Target& t : targets) {
    // Sampled after the first connects, so growth is measured against a service already in use,
    // not a freshly started one.
    const long before = rss_kib(t.pid);
    std::vector<double> lat;
    const double rate = load(tb, kCallers, load_s, t.once, lat);
    if (rate <= 0) {
      fprintf(stderr, "load_bench: a call to %s failed under load\n", t.name);
      return 1;
    }
    const long after = rss_kib(t.pid);
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));
    const long settled = rss_kib(t.pid);
    const std::string n = std::string("load: ") + t.name + ", 200 callers";
    // Multiplying by echo_s divides by the echo rate: 8000 answers/s with a 100 us echo is 0.800.
    // A value above 1 is possible, since 200 callers overlap while the echo calls do not.
    row(n, rate, "answers/s", fmt("%.3f of echo", rate * echo_s));
    row(n + ", p99", p99(lat) * 1000, "ms",
        fmt("%.1f echo round trips (goal < 100)", p99(lat) / echo_s));
    row(n + ", memory before", before / 1024.0, "MB", "");
    row(n + ", memory after", after / 1024.0, "MB", fmt("%.2f of before", double(after) / before));
    // The goals are only printed; missing one does not change the exit code.
    row(n + ", memory " + std::to_string(settle_s) + " s after", settled / 1024.0, "MB",
        fmt("%.2f of before (goal <= 1.10)", double(settled) / before));
  }

  // Short-lived callers: each connects a device of its own and leaves at once.
  const long before = rss_kib(hub);
  t0 = Clock::now();
  {
    std::vector<std::thread> threads;
    // The shared counter hands each number below kBurst to exactly one worker, so no two callers
    // connect the same device.
    std::atomic<int> next{0};
    for (int w = 0; w < 8; ++w) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < kBurst;) {
          bus::Connection k = tb.connect();
          Message m = Message::method_call(kHub, "/", kHub, "connect");
          m.append_string("{\"productKey\":\"" + std::string(kPk) +
                          "\",\"deviceLocalId\":\"burst-" + std::to_string(i) + "\"}");
          // The sender is gone before an answer could reach it, so the message tells the service
          // that none is expected.
          dbus_message_set_no_reply(m.get(), TRUE);
          k.send(m);
          // Sending may only queue the message. Without the flush, `k` could be destroyed at the
          // end of this iteration with the call still unsent.
          k.flush();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // This is the rate at which calls were sent; the connects themselves may still be in progress.
  const double burst_rate = kBurst / since_s(t0);
  call_ok(c, kHub, "/", "getDeviceState", "{}", 120000);  // the burst has been taken in
  const long after = rss_kib(hub);
  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  const long settled = rss_kib(hub);
  row("load: short-lived callers' connects, sent", burst_rate, "calls/s",
      fmt("%.3f of echo", burst_rate * echo_s));
  row("load: devicehub memory before the burst", before / 1024.0, "MB", "");
  row("load: devicehub memory after the burst", after / 1024.0, "MB",
      fmt("%.2f of before", double(after) / before));
  row("load: devicehub memory " + std::to_string(settle_s) + " s after the burst", settled / 1024.0,
      "MB", fmt("%.2f of before (goal <= 1.10)", double(settled) / before));
  return 0;
}
