// devicehub benchmark: starts the gateway's services on a private bus and measures, in one
// run and beside the bare echo round trip on the same bus:
//  - devices connecting one after another, each counted when its "cloudOnline" arrives (first
//    connect with authorization from the pool, and a second connect of the same devices);
//  - "getLocalDeviceState" without argument over 10,000 device records;
//  - resident memory of devicehub holding 10,000 devices;
//  - "getDeviceList" with a two-rule selector over those 10,000 devices;
//  - "importDeviceTrinity" of 10,000 trinities in one request;
//  - "getDeviceByTag" with two tags over 10,000 tagged devices.
// Prints rows "name | value | unit | ratio".
#include <rapidjson/document.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_table.h"
#include "bus_fixture.h"
#include "corvex/bus.h"

namespace {

namespace bus = corvex::bus;
using bus::Message;

constexpr char kHub[] = "iot.dmp.voda";
constexpr char kPk[] = "b3Nch4Mk5Pq";
constexpr int kEchoCalls = 20000;
constexpr int kConnectDevices = 1000;
constexpr int kTotalDevices = 10000;
constexpr int kQueryCalls = 20;
constexpr int kSlice = 100;       // Devices per measured slice.
constexpr int kSliceEcho = 1000;  // Echo round trips before each slice.

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void row(const std::string& name, double value, const std::string& unit, const std::string& ratio) {
  corvex::bench::row(name, value, unit, ratio);
}

std::string ratio_text(double r, const char* of) { return corvex::bench::ratio(r, 1.0, of); }

// One string in, one string out, or "" with `ok` false.
std::string call_text(bus::Connection& c, const char* dest, const char* path, const char* iface,
                      const char* member, const std::string* arg, int timeout_ms, bool& ok) {
  Message m = Message::method_call(dest, path, iface, member);
  if (arg) m.append_string(*arg);
  bus::Error err;
  Message r = c.call(m, timeout_ms, err);
  ok = static_cast<bool>(r);
  return ok ? corvex::test::first_string(r) : std::string();
}

// Seconds taken by `n` echo round trips; negative when one failed.
double timed_echo(bus::Connection& c, int n) {
  static const std::string payload =
      "{\"productKey\":\"b3Nch4Mk5Pq\",\"deviceLocalId\":\"lamp-1\"}";
  bool ok = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n && ok; ++i)
    call_text(c, "iot.bench.echo", "/iot/bench/echo", "iot.bench.echo", "echo", &payload, 5000, ok);
  return ok ? seconds_since(t0) : -1.0;
}

bool sst_set(bus::Connection& c, const std::string& key, const std::string& text) {
  Message m = Message::method_call("iot.dmp.datastore", "/iot/dmp/datastore", "iot.dmp.datastore",
                                   "set_data");
  m.append_string(key);
  m.append_bytes(text.c_str(), text.size() + 1);
  bus::Error err;
  Message r = c.call(m, 30000, err);
  return r && corvex::test::first_int32(r) == 0;
}

std::string sst_get(bus::Connection& c, const std::string& key) {
  Message m = Message::method_call("iot.dmp.datastore", "/iot/dmp/datastore", "iot.dmp.datastore",
                                   "get_data");
  m.append_string(key);
  bus::Error err;
  Message r = c.call(m, 30000, err);
  bus::Reader rd(r);
  int32_t code = -1;
  std::vector<uint8_t> bytes;
  if (!r || !rd.next_int32(code) || code != 0 || !rd.next_bytes(bytes)) return std::string();
  std::string s(bytes.begin(), bytes.end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string device_name(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "bd-%05d", i);
  return buf;
}

// Answers the task dispatcher's "registerParser" so devicehub starts without retries.
class JobManagerStub {
 public:
  JobManagerStub() {
    bus::Error err;
    conn_ = bus::Connection::open(err);
    if (conn_ && conn_.request_name("iot.job.manager", DBUS_NAME_FLAG_DO_NOT_QUEUE, err) ==
                     DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      thread_ = std::thread([this] { serve(); });
  }
  ~JobManagerStub() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    while (!stop_ && conn_.connected()) {
      dbus_connection_read_write(conn_.get(), 100);
      while (DBusMessage* raw = dbus_connection_pop_message(conn_.get())) {
        Message m = Message::adopt(raw);
        if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
        Message reply = Message::reply_to(m);
        reply.append_string("{\"code\":0,\"message\":\"Succeeded\"}");
        conn_.send(reply);
      }
      conn_.flush();
    }
  }
  bus::Connection conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A driver: owns its name, calls "connect" and collects "deviceStateChanged".
class Driver {
 public:
  Driver() {
    bus::Error err;
    conn_ = bus::Connection::open(err);
    conn_.request_name("iot.driver.bench", DBUS_NAME_FLAG_DO_NOT_QUEUE, err);
    conn_.add_match("type='signal',interface='iot.dmp.voda',member='deviceStateChanged'", err);
  }
  // Connects one device and waits for its "cloudOnline". False on a refusal or time-out.
  bool connect_online(const std::string& local_id, const std::string& cloud_id) {
    const std::string arg =
        "{\"productKey\":\"" + std::string(kPk) + "\",\"deviceLocalId\":\"" + local_id + "\"}";
    Message m = Message::method_call(kHub, "/", kHub, "connect");
    m.append_string(arg);
    bus::Error err;
    Message r = conn_.call(m, 30000, err);
    if (!r || corvex::test::first_string(r).find("\"code\":0") == std::string::npos) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      while (DBusMessage* raw = dbus_connection_pop_message(conn_.get())) {
        Message s = Message::adopt(raw);
        if (!s.is_signal(kHub, "deviceStateChanged")) continue;
        rapidjson::Document d;
        const std::string text = corvex::test::first_string(s);
        d.Parse(text.c_str());
        if (d.HasParseError() || !d.IsObject() || !d.HasMember("params")) continue;
        const auto& p = d["params"];
        if (p.IsObject() && p.HasMember("state") && p["state"] == "cloudOnline" &&
            p.HasMember("devList") && p["devList"].IsArray() && !p["devList"].Empty() &&
            p["devList"][0] == cloud_id.c_str())
          return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      dbus_connection_read_write(conn_.get(), 1000);
    }
  }

 private:
  bus::Connection conn_;
};

long vm_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  return -1;
}

pid_t start_hub(corvex::test::TestBus& tb, bus::Connection& c) {
  pid_t pid = tb.start("devicehub", kHub, {}, 30000);
  if (pid <= 0) return -1;
  bool ok = false;
  call_text(c, kHub, "/", kHub, "getDeviceState", nullptr, 30000, ok);
  return ok ? pid : -1;
}

// Milliseconds per call of `member`(`arg`): `rounds` rounds, each a slice of echo round trips
// followed by `per_round` calls back to back, so that both services are equally warm when
// measured. `echo_ms` receives the echo round trip measured beside them; the reply of the last
// call goes to `last`. Negative on a failure.
double timed_calls(bus::Connection& c, const char* member, const std::string& arg, int rounds,
                   int per_round, double& echo_ms, std::string& last) {
  double call_s = 0, slice_echo_s = 0;
  constexpr int kEchoPerRound = 200;
  for (int i = 0; i < rounds; ++i) {
    const double e = timed_echo(c, kEchoPerRound);
    if (e < 0) return -1;
    slice_echo_s += e;
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < per_round; ++k) {
      bool ok = false;
      last = call_text(c, kHub, "/", kHub, member, &arg, 60000, ok);
      if (!ok) return -1;
    }
    call_s += seconds_since(t0);
  }
  echo_ms = slice_echo_s * 1000.0 / (rounds * kEchoPerRound);
  return call_s * 1000.0 / (rounds * per_round);
}

int code_of(const std::string& reply) {
  rapidjson::Document d;
  d.Parse(reply.c_str());
  return !d.HasParseError() && d.IsObject() && d.HasMember("code") && d["code"].IsInt()
             ? d["code"].GetInt()
             : -1;
}

// Selector and tag queries at 10,000 devices, and importing 10,000 trinities.
int run_queries(bus::Connection& c) {
  // 100 more records, of a second product, authorized from its pool.
  constexpr char kPk2[] = "S3lEcT0rPk2";
  std::string pool2 = "[", authorize = "{\"params\":[";
  for (int i = 0; i < 100; ++i) {
    const std::string n = device_name(i);
    pool2 += (i ? ",\"" : "\"") + n + "\"";
    authorize += std::string(i ? "," : "") + "[\"" + kPk2 + "\",\"" + n + "\"]";
  }
  bool ok = false;
  const std::string authorize_arg = authorize + "]}";
  if (!sst_set(c, std::string("__VODA_UnusedDeviceNamePool_") + kPk2, pool2 + "]") ||
      code_of(call_text(c, kHub, "/", kHub, "authorizeDevice", &authorize_arg, 60000, ok)) != 0) {
    fprintf(stderr, "devicehub bench: cannot authorize the second product\n");
    return 1;
  }

  // Two selectors over the 10,100 records: one led by a product (indexed), one by driver and
  // activation (every record tested; the 1,000 connected above match).
  const std::pair<std::string, std::string> selectors[] = {
      {"product + state",
       "{\"productKey\":\"" + std::string(kPk2) + "\",\"deviceState\":\"offline\"}"},
      {"driver + activation", "{\"driverName\":\"bench\",\"activation\":\"activated\"}"},
  };
  double echo_ms = 0, ms = 0;
  std::string last;
  rapidjson::Document d;
  for (const auto& sel : selectors) {
    ms = timed_calls(c, "getDeviceList", sel.second, kQueryCalls, 10, echo_ms, last);
    d.Parse(last.c_str());
    if (ms < 0 || code_of(last) != 0) {
      fprintf(stderr, "devicehub bench: getDeviceList failed: %s\n", last.substr(0, 200).c_str());
      return 1;
    }
    const int picked = d["params"]["devNum"].GetInt();
    row("devicehub: getDeviceList " + sel.first + ", 10100 devices, " + std::to_string(picked) +
            " picked",
        ms, "ms/call", ratio_text(ms / echo_ms, "x echo round trip (goal < 20)"));
    row("devicehub:   echo interleaved with the queries above", echo_ms, "ms/call", "1 (baseline)");
  }

  // 10,000 trinities of another product in one request.
  constexpr char kTagPk[] = "T4gB3nCh5Xy";
  std::string trinities = "{\"params\":[";
  std::vector<std::string> ids;
  for (int i = 0; i < kTotalDevices; ++i) {
    char dn[16];
    snprintf(dn, sizeof dn, "t-%05d", i);
    trinities += std::string(i ? "," : "") + "[\"" + kTagPk + "\",\"" + dn + "\",\"s" + dn + "\"]";
    ids.push_back(std::string(kTagPk) + "_" + dn);
  }
  trinities += "]}";
  ms = timed_calls(c, "importDeviceTrinity", trinities, 1, 1, echo_ms, last);
  if (ms < 0 || code_of(last) != 0) {
    fprintf(stderr, "devicehub bench: importDeviceTrinity failed: %s\n", last.c_str());
    return 1;
  }
  row("devicehub: importDeviceTrinity, 10000 trinities", ms, "ms/call",
      ratio_text(ms / echo_ms, "x echo round trip"));
  row("devicehub:   echo interleaved with the import above", echo_ms, "ms/call", "1 (baseline)");

  // Every one of them tagged: 100 rooms on 10 floors.
  for (int room = 0; room < 100; ++room) {
    std::string arg = "{\"params\":{\"devices\":[";
    for (int i = room; i < kTotalDevices; i += 100)
      arg += std::string(i == room ? "" : ",") + "\"" + ids[i] + "\"";
    arg += "],\"tags\":{\"room\":\"r" + std::to_string(room) + "\",\"floor\":\"f" +
           std::to_string(room % 10) + "\"}}}";
    bool ok = false;
    const std::string r = call_text(c, kHub, "/", kHub, "setDeviceTags", &arg, 120000, ok);
    if (!ok || code_of(r) != 0) {
      fprintf(stderr, "devicehub bench: setDeviceTags failed: %s\n", r.substr(0, 200).c_str());
      return 1;
    }
  }
  const std::string by_tag =
      "{\"params\":{\"operation\":\"and\",\"tags\":{\"room\":\"r37\",\"floor\":\"f7\"}}}";
  ms = timed_calls(c, "getDeviceByTag", by_tag, kQueryCalls, 10, echo_ms, last);
  d.Parse(last.c_str());
  if (ms < 0 || code_of(last) != 0 || !d["params"].IsArray()) {
    fprintf(stderr, "devicehub bench: getDeviceByTag failed: %s\n", last.substr(0, 200).c_str());
    return 1;
  }
  row("devicehub: getDeviceByTag, 2 tags, 10000 tagged, " + std::to_string(d["params"].Size()) +
          " found",
      ms, "ms/call", ratio_text(ms / echo_ms, "x echo round trip (goal < 20)"));
  row("devicehub:   echo interleaved with the queries above", echo_ms, "ms/call", "1 (baseline)");
  return 0;
}

int run() {
  corvex::test::TestBus tb;
  if (!tb.ok()) {
    fprintf(stderr, "devicehub bench: no private bus\n");
    return 1;
  }
  static const std::pair<const char*, const char*> kServices[] = {
      {"configmanager", "iot.dmp.configmanager"}, {"keychain", "iot.gateway.security.keychain"},
      {"datastore", "iot.dmp.datastore"},         {"watchdog", "iot.gateway.watchdog"},
      {"cloud-bridge", "iot.bridge.mqtt"},        {"echo-service", "iot.bench.echo"},
  };
  pid_t echo_pid = -1;
  for (const auto& s : kServices) {
    pid_t pid = tb.start(s.first, s.second);
    if (pid <= 0) {
      fprintf(stderr, "devicehub bench: %s did not start\n", s.first);
      return 1;
    }
    if (std::string(s.first) == "echo-service") echo_pid = pid;
  }
  JobManagerStub jobs;
  bus::Connection c = tb.connect();

  // The machine may be shared: every figure is measured in slices interleaved with slices of
  // bare echo round trips, so that both see the same load, and the ratio compares the two.
  if (timed_echo(c, 1000) < 0) {  // Warm-up.
    fprintf(stderr, "devicehub bench: echo failed\n");
    return 1;
  }
  const double echo_s = timed_echo(c, kEchoCalls);
  if (echo_s <= 0) {
    fprintf(stderr, "devicehub bench: echo failed\n");
    return 1;
  }
  const double echo_rate = kEchoCalls / echo_s;
  row("devicehub: echo round trips (baseline)", echo_rate, "calls/s", "1 (baseline)");

  // 1,000 devices in the pool, each with a secret the cloud accepts.
  std::string pool = "[", trinity = "{";
  for (int i = 0; i < kConnectDevices; ++i) {
    const std::string n = device_name(i);
    pool += (i ? ",\"" : "\"") + n + "\"";
    trinity += std::string(i ? "," : "") + "\"" + kPk + "_" + n + "\":\"bench-secret-" + n + "\"";
  }
  if (!sst_set(c, std::string("__VODA_UnusedDeviceNamePool_") + kPk, pool + "]") ||
      !sst_set(c, "__VODA_DEVICE_TRINITY", trinity + "}")) {
    fprintf(stderr, "devicehub bench: cannot seed the data manager\n");
    return 1;
  }
  pid_t hub = start_hub(tb, c);
  if (hub <= 0) {
    fprintf(stderr, "devicehub bench: devicehub did not start\n%s\n",
            tb.output_of("devicehub").c_str());
    return 1;
  }

  Driver drv;
  for (int round = 0; round < 2; ++round) {
    double connect_s = 0, slice_echo_s = 0;
    int echo_calls = 0;
    for (int batch = 0; batch < kConnectDevices / kSlice; ++batch) {
      const double e = timed_echo(c, kSliceEcho);
      if (e < 0) {
        fprintf(stderr, "devicehub bench: echo failed\n");
        return 1;
      }
      slice_echo_s += e;
      echo_calls += kSliceEcho;
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = batch * kSlice; i < (batch + 1) * kSlice; ++i) {
        // A local identifier equal to a pool name is assigned exactly that name.
        if (!drv.connect_online(device_name(i), std::string(kPk) + "_" + device_name(i))) {
          fprintf(stderr, "devicehub bench: device %d did not come online\n", i);
          return 1;
        }
      }
      connect_s += seconds_since(t0);
    }
    const double rate = kConnectDevices / connect_s;
    const double adjacent_echo = echo_calls / slice_echo_s;
    row(round == 0 ? "devicehub: first connect to cloudOnline (authorizes)"
                   : "devicehub: connect to cloudOnline (authorized)",
        rate, "devices/s", ratio_text(rate / adjacent_echo, "of echo (goal >= 0.1667)"));
    row("devicehub:   echo interleaved with the connects above", adjacent_echo, "calls/s",
        "1 (baseline)");
  }

  // 10,000 records: the 1,000 connected devices and 9,000 more authorized ones, loaded at
  // start from the assignment table.
  tb.stop(hub);
  std::string dict = sst_get(c, "__VODA_registered_dict");
  if (dict.size() < 2 || dict.back() != '}') {
    fprintf(stderr, "devicehub bench: no assignment table stored\n");
    return 1;
  }
  dict.pop_back();
  for (int i = kConnectDevices; i < kTotalDevices; ++i) {
    const std::string n = device_name(i);
    dict += std::string(",\"") + kPk + "_" + n + "\":\"" + kPk + "_" + n + "\"";
  }
  if (!sst_set(c, "__VODA_registered_dict", dict + "}")) {
    fprintf(stderr, "devicehub bench: cannot store the assignment table\n");
    return 1;
  }
  hub = start_hub(tb, c);
  if (hub <= 0) {
    fprintf(stderr, "devicehub bench: devicehub did not restart\n");
    return 1;
  }

  size_t listed = 0;
  bool ok = true;
  double query_s = 0, query_echo_s = 0;
  for (int i = 0; i < kQueryCalls && ok; ++i) {
    const double e = timed_echo(c, kSliceEcho);
    if (e < 0) {
      fprintf(stderr, "devicehub bench: echo failed\n");
      return 1;
    }
    query_echo_s += e;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string text =
        call_text(c, kHub, "/", kHub, "getLocalDeviceState", nullptr, 30000, ok);
    query_s += seconds_since(t0);
    rapidjson::Document d;
    d.Parse(text.c_str());
    if (!d.HasParseError() && d.IsObject() && d.HasMember("params") && d["params"].IsObject() &&
        d["params"].HasMember("devices") && d["params"]["devices"].IsArray())
      listed = d["params"]["devices"].Size();
  }
  if (!ok) {
    fprintf(stderr, "devicehub bench: getLocalDeviceState failed\n");
    return 1;
  }
  const double ms_per_query = query_s * 1000.0 / kQueryCalls;
  const double echo_ms = query_echo_s * 1000.0 / (kQueryCalls * kSliceEcho);
  row("devicehub: getLocalDeviceState, all " + std::to_string(listed) + " devices", ms_per_query,
      "ms/call", ratio_text(ms_per_query / echo_ms, "x echo round trip"));
  row("devicehub:   echo interleaved with the queries above", echo_ms, "ms/call", "1 (baseline)");

  const double rss_mb = vm_rss_kib(hub) / 1024.0;
  const double echo_mb = vm_rss_kib(echo_pid) / 1024.0;
  row("devicehub: resident memory, " + std::to_string(listed) + " devices", rss_mb, "MB",
      ratio_text(rss_mb / 40.0, "of 40 MB goal"));
  row("devicehub: resident memory of echo-service (baseline)", echo_mb, "MB", "1 (baseline)");

  if (run_queries(c) != 0) return 1;
  tb.stop(hub);
  return 0;
}

}  // namespace

int main() { return run(); }
