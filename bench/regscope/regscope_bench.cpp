// regscope benchmark: one register read three ways in one run, beside the bare echo round trip
// on the same bus:
//  - directly with libmodbus from this process (the floor: one Modbus TCP exchange);
//  - through the Modbus debugging driver's "Read" over the bus;
//  - as a console "readProperty" end to end: the bridge injects the request, regscope calls the
//    driver, the driver reads the slave, regscope publishes the reply, the console's signal.
// The machine is shared: each road is measured in rounds alternating with echo round trips, and
// its ratio is taken against the echo of the same rounds. The extra cost of each road over the
// direct read is also given in echo round trips.
// Prints rows "name | value | unit | ratio".
#include <modbus/modbus.h>
#include <stdio.h>

#include <chrono>
#include <functional>
#include <string>

#include "bus_fixture.h"
#include "corvex/bus.h"
#include "modbus_slave.h"

namespace {

namespace bus = corvex::bus;
using bus::Message;

constexpr int kRounds = 10;
constexpr int kDirectReads = 5000;
constexpr int kDriverReads = 2000;
constexpr int kConsoleReads = 1000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void row(const std::string& name, double value, const std::string& unit, const std::string& ratio) {
  printf("%-52s | %14.*f | %-10s | %s\n", name.c_str(), value < 100 ? 3 : 0, value, unit.c_str(),
         ratio.c_str());
  fflush(stdout);
}

std::string ratio_text(double r, const char* of) {
  char buf[96];
  snprintf(buf, sizeof buf, "%.2f %s", r, of);
  return buf;
}

bool call_ok(bus::Connection& c, Message m) {
  bus::Error err;
  Message r = c.call(m, 10000, err);
  return static_cast<bool>(r);
}

std::string first_string(const Message& m) { return corvex::test::first_string(m); }

// Microseconds per echo round trip; negative on a failure.
double echo_us(bus::Connection& c, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    Message m = Message::method_call("iot.bench.echo", "/iot/bench/echo", "iot.bench.echo", "echo");
    m.append(std::string("{\"identifier\":\"count\"}"));
    if (!call_ok(c, m)) return -1;
  }
  return seconds_since(t0) * 1e6 / n;
}

}  // namespace

int main() {
  corvex::test::TestBus tb;
  if (!tb.ok()) {
    fprintf(stderr, "regscope bench: no private bus\n");
    return 1;
  }
  corvex::modbus_slave::ModbusSlave slave;
  std::string error;
  const int port = slave.Start("127.0.0.1", 0, error);
  if (port < 0) {
    fprintf(stderr, "regscope bench: %s\n", error.c_str());
    return 1;
  }
  const std::pair<const char*, const char*> services[] = {
      {"echo-service", "iot.bench.echo"},
      {"configmanager", "iot.dmp.configmanager"},
      {"cloud-bridge", "iot.bridge.mqtt"},
      {"modbus-debugger", "iot.driver.modbus.debugger"}};
  for (const auto& s : services) {
    if (tb.start(s.first, s.second) <= 0) {
      fprintf(stderr, "regscope bench: %s did not start\n", s.first);
      return 1;
    }
  }
  bus::Connection c = tb.connect();
  for (const auto& kv : {std::make_pair("gw_system_productkey", "b3Nch4Mk5Pq"),
                         std::make_pair("gw_system_devicename", "bench-gw")}) {
    Message m = Message::method_call("iot.dmp.configmanager", "/iot/dmp/configmanager",
                                     "iot.dmp.configmanager", "set_config");
    m.append(std::string(kv.first), std::string(kv.second));
    if (!call_ok(c, m)) return 1;
  }
  if (tb.start("regscope", "iot.driver.modbus.debugger.proxy") <= 0) {
    fprintf(stderr, "regscope bench: regscope did not start\n");
    return 1;
  }

  if (echo_us(c, 500) < 0) return 1;  // Warm-up.
  // Runs `road` `n` times in `kRounds` rounds, each after an echo round of the same size;
  // returns microseconds per road and sets `echo` to microseconds per echo.
  auto measure = [&](int n, double& echo, const std::function<bool()>& road) {
    double road_s = 0, echo_s = 0;
    for (int round = 0; round < kRounds; ++round) {
      const double e = echo_us(c, n / kRounds);
      if (e < 0) return -1.0;
      echo_s += e;
      const auto t = std::chrono::steady_clock::now();
      for (int i = 0; i < n / kRounds; ++i)
        if (!road()) return -1.0;
      road_s += seconds_since(t) * 1e6 / (n / kRounds);
    }
    echo = echo_s / kRounds;
    return road_s / kRounds;
  };
  double echo = 0;

  // Direct libmodbus read of holding registers 1-2 (an int32).
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (!ctx || modbus_connect(ctx) != 0) return 1;
  uint16_t regs[2];
  const double direct =
      measure(kDirectReads, echo, [&] { return modbus_read_registers(ctx, 1, 2, regs) == 2; });
  modbus_close(ctx);
  modbus_free(ctx);
  if (direct < 0) return 1;
  row("regscope: bus echo round trip (baseline)", echo, "us", "1 (baseline)");
  row("regscope: direct libmodbus read (int32)", direct, "us", ratio_text(direct / echo, "x echo"));

  // The console connects and adds the property.
  auto console = [&](const std::string& id, const std::string& method, const std::string& params) {
    const std::string request = "{\"requestId\":\"" + id + "\",\"version\":\"1.0\",\"method\":\"" +
                                method + "\",\"protocol\":\"modbus\",\"params\":" + params + "}";
    Message m = Message::method_call("iot.bridge.mqtt", "/iot/bridge/mqtt",
                                     "iot.bridge.mqtt.control", "consoleRequest");
    m.append(std::string("b3Nch4Mk5Pq"), std::string("bench-gw"), request);
    return call_ok(c, m);
  };
  corvex::test::SignalWaiter replies;
  replies.add_match("type='signal',interface='iot.bridge.mqtt.control',member='consoleReply'");
  auto await_reply = [&]() {
    return static_cast<bool>(replies.wait_signal("iot.bridge.mqtt.control", "consoleReply", 10000));
  };
  const std::string connection =
      "{\\\"ip\\\":\\\"127.0.0.1\\\",\\\"port\\\":" + std::to_string(port) + "}";
  if (!console("c", "connect",
               "{\"connection\":\"" + connection +
                   "\",\"device\":{\"productKey\":\"a\",\"deviceName\":\"b\",\"deviceConfig\":"
                   "\"{\\\"slaveId\\\":1}\"}}") ||
      !await_reply() ||
      !console("n", "newProperty",
               "{\"identifier\":\"count\",\"content\":{\"registerType\":\"holdingRegister\","
               "\"address\":\"0x01\",\"dataType\":\"int32\",\"scaling\":1}}") ||
      !await_reply()) {
    fprintf(stderr, "regscope bench: the console could not set up the property\n");
    return 1;
  }

  // The driver's Read over the bus.
  double driver_echo = 0;
  const double driver = measure(kDriverReads, driver_echo, [&] {
    Message m = Message::method_call("iot.driver.modbus.debugger", "/", nullptr, "Read");
    m.append(std::string("count"));
    bus::Error err;
    Message r = c.call(m, 10000, err);
    return first_string(r).find("305419896") != std::string::npos;
  });
  if (driver < 0) return 1;
  row("regscope: driver Read over the bus", driver, "us",
      ratio_text(driver / driver_echo, "x echo"));
  row("regscope:   added to the direct read", (driver - direct) / driver_echo, "echo trips", "");

  // The console's readProperty end to end.
  int n = 0;
  double console_echo = 0;
  const double end_to_end = measure(kConsoleReads, console_echo, [&] {
    return console("r" + std::to_string(n++), "readProperty", "{\"identifier\":\"count\"}") &&
           await_reply();
  });
  if (end_to_end < 0) return 1;
  row("regscope: console readProperty end to end", end_to_end, "us",
      ratio_text(end_to_end / console_echo, "x echo"));
  row("regscope:   added to the direct read", (end_to_end - direct) / console_echo, "echo trips",
      "incl. the console's own call and signal");
  return 0;
}
