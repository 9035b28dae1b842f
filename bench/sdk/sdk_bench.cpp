// Driver SDK benchmark: the SDK in this process as a driver with one device, the gateway's
// services on a private bus, and beside them the bare echo round trip on the same bus:
//  - "callServices" round trip from another connection through the SDK's bus thread and worker
//    pool to the device's callback and back;
//  - property reports per second, counted once the signal router has taken all of them.
// Logging runs at level 2 (warnings), as on a gateway in service.
// Prints rows "name | value | unit | ratio".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bus_fixture.h"
#include "corvex/bus.h"
#include "corvex/settings.h"
#include "ondra_internal.h"
#include "slog.h"

namespace {

namespace bus = corvex::bus;
using bus::Message;

constexpr int kEcho = 5000;
constexpr int kCalls = 5000;
const int kReports = getenv("SDK_BENCH_REPORTS") ? atoi(getenv("SDK_BENCH_REPORTS")) : 20000;
constexpr char kPk[] = "b3Nch4Mk5Pq";

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void row(const char* name, double value, const char* unit, const std::string& ratio) {
  printf("%-52s | %14.3f | %-10s | %s\n", name, value, unit, ratio.c_str());
  fflush(stdout);
}

// Seconds for `n` round trips of `member` with the given arguments; negative on a failure.
double timed_calls(bus::Connection& c, int n, const char* dest, const char* path, const char* iface,
                   const char* member, const std::string& a, const std::string* b) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    Message m = Message::method_call(dest, path, iface, member);
    m.append_string(a);
    if (b) m.append_string(*b);
    bus::Error err;
    if (!c.call(m, 10000, err)) return -1;
  }
  return since(t0);
}

double echo(bus::Connection& c, int n) {
  static const std::string payload = R"({"params":{"level":3}})";
  return timed_calls(c, n, "iot.bench.echo", "/iot/bench/echo", "iot.bench.echo", "echo", payload,
                     nullptr);
}

int32_t get_props(int32_t, ondra_data_item*, int32_t, int32_t) { return 0; }
int32_t set_props(int32_t, ondra_data_item*, int32_t, int32_t) { return 0; }
int32_t ping(int32_t, const char*, const ondra_data_item*, int32_t, ondra_data_item* out, int32_t) {
  out[0].type = ONDRA_TYPE_INT;
  strcpy(out[0].key, "pong");
  strcpy(out[0].value, "1");
  return 0;
}

// Answers "registerParser" so that the device manager starts without retries.
class JobManagerStub {
 public:
  JobManagerStub() {
    bus::Error err;
    conn_ = bus::Connection::open(err);
    if (conn_ && conn_.request_name("iot.job.manager", DBUS_NAME_FLAG_DO_NOT_QUEUE, err) ==
                     DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      thread_ = std::thread([this] {
        while (!stop_ && conn_.connected()) {
          dbus_connection_read_write(conn_.get(), 100);
          while (DBusMessage* raw = dbus_connection_pop_message(conn_.get())) {
            Message m = Message::adopt(raw);
            if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
            Message r = Message::reply_to(m);
            r.append_string("{\"code\":0,\"message\":\"Succeeded\"}");
            conn_.send(r);
          }
          conn_.flush();
        }
      });
  }
  ~JobManagerStub() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  bus::Connection conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main() {
  corvex::test::TestBus tb;
  if (!tb.ok()) {
    fprintf(stderr, "sdk_bench: no test bus\n");
    return 1;
  }
  corvex::make_dirs(tb.run_dir() + "/config-manager/logger");
  std::ofstream(tb.run_dir() + "/config-manager/logger/primary.json")
      << "{\"gw_logger_level\":\"2\"}";
  log_init("sdk_bench", 1, 0, 2);
  static const std::pair<const char*, const char*> kServices[] = {
      {"configmanager", "iot.dmp.configmanager"}, {"keychain", "iot.gateway.security.keychain"},
      {"datastore", "iot.dmp.datastore"},         {"watchdog", "iot.gateway.watchdog"},
      {"cloud-bridge", "iot.bridge.mqtt"},        {"signal-router", "iot.dmp.subscribe"},
      {"echo-service", "iot.bench.echo"},
  };
  for (const auto& s : kServices) {
    if (tb.start(s.first, s.second) <= 0) {
      fprintf(stderr, "sdk_bench: %s did not start\n", s.first);
      return 1;
    }
  }
  JobManagerStub jobs;
  if (tb.start("devicehub", "iot.dmp.voda") <= 0) return 1;
  bus::Connection client = tb.connect();
  {
    Message m = Message::method_call("iot.dmp.datastore", "/iot/dmp/datastore", "iot.dmp.datastore",
                                     "set_data");
    const std::string pool = "[\"bench0001\"]";
    m.append_string(std::string("__VODA_UnusedDeviceNamePool_") + kPk);
    m.append_bytes(pool.c_str(), pool.size() + 1);
    bus::Error err;
    client.call(m, 10000, err);
  }
  if (ondra_init("sdk_bench", 4) != 0) {
    fprintf(stderr, "sdk_bench: ondra_init failed\n");
    return 1;
  }
  const ondra_device_callbacks cb = {get_props, set_props, ping, 2};
  const int h = ondra_register_and_online_by_local_id(kPk, "bench-1", &cb, 0);
  if (h < 0) {
    fprintf(stderr, "sdk_bench: the device did not come online\n");
    return 1;
  }
  ondra_device_record rec;
  ondra_find_by_handle(h, &rec);
  const std::string name = "iot.device.id" + rec.cloud_id;
  const std::string path = "/iot/device/id" + rec.cloud_id;
  const std::string params = "{\"params\":{}}";

  echo(client, 500);  // warm-up
  timed_calls(client, 500, name.c_str(), path.c_str(), name.c_str(), "callServices", "ping",
              &params);
  // Slices of echo and of the measured work alternate, so that both see the same load of a
  // shared machine.
  constexpr int kSlices = 10;
  double echo_s = 0, calls_s = 0;
  for (int i = 0; i < kSlices; ++i) {
    const double e = echo(client, kEcho / kSlices);
    const double c = timed_calls(client, kCalls / kSlices, name.c_str(), path.c_str(), name.c_str(),
                                 "callServices", "ping", &params);
    if (e < 0 || c < 0) {
      fprintf(stderr, "sdk_bench: a call failed\n");
      return 1;
    }
    echo_s += e;
    calls_s += c;
  }
  const double echo_us = echo_s / kEcho * 1e6;
  const double call_us = calls_s / kCalls * 1e6;
  row("bare echo round trip (baseline)", echo_us, "us", "1.000 echo");
  char r[64];
  snprintf(r, sizeof r, "%.3f echo round trips", call_us / echo_us);
  row("callServices round trip via SDK worker pool", call_us, "us", r);

  // Reports: the signal router has taken every one of a slice when it answers a call sent after
  // them on the same connection.
  ondra_data_item items[2] = {};
  items[0].type = ONDRA_TYPE_FLOAT;
  strcpy(items[0].key, "temperature");
  strcpy(items[0].value, "21.5");
  items[1].type = ONDRA_TYPE_INT;
  strcpy(items[1].key, "humidity");
  strcpy(items[1].value, "40");
  double echo_rs = 0, reports_s = 0;
  for (int i = 0; i < kSlices; ++i) {
    const double e = echo(client, kEcho / kSlices);
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kReports / kSlices; ++k) {
      if (ondra_report_properties(h, items, 2) != 0) {
        fprintf(stderr, "sdk_bench: report failed\n");
        return 1;
      }
    }
    Message sync = _ondra_create_methodcall("iot.dmp.subscribe", "getKeys");
    ondra_retmsg ret;
    if (e < 0 || _ondra_send_with_replay(sync, 60000, &ret) != 0) {
      fprintf(stderr, "sdk_bench: the signal router did not answer\n");
      return 1;
    }
    ondra_retmsg_clear(&ret);
    reports_s += since(t0);
    echo_rs += e;
  }
  const double echo_rate = kEcho / echo_rs;
  const double report_rate = kReports / reports_s;
  row("bare echo calls per second (baseline)", echo_rate, "1/s", "1.000 echo");
  snprintf(r, sizeof r, "%.3f echo rate", report_rate / echo_rate);
  row("property reports per second to the signal router", report_rate, "1/s", r);
  _ondra_teardown();
  return 0;
}
