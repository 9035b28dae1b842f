// Benchmark of the function host, on a private bus with the real host and runtimes.
//
// Rows (name | value | unit | ratio):
//   bus_echo_rtt_p50/p99        a bare bus round trip to the echo service (the baseline)
//   ws_echo_rtt_p50/p99         a WebSocket round trip through libwsserver (second baseline)
//   invoke_<runtime>_p50/p99    warm "invokeFunction" round trip; ratio to bus_echo_rtt_p50
//   invoke_<runtime>_rate       sequential warm invocations per second
//   host_cost_p50/p99           "invokeFunction" answered by an instant runtime inside this
//                               process: the host's own cost; ratio to bus_echo_rtt_p50
//   cold_start_<runtime>        deploy to first result of an OnDemand function (median of 3)
//   host_rss_64_functions       the host's resident memory with 64 functions deployed (no
//                               runtime running); ratio to the host with none
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_table.h"
#include "bus_fixture.h"
#include "fnh_b64.h"
#include "fnh_bench_support.h"
#include "fnh_region.h"
#include "ws_client.h"
#include "wsserver.h"

namespace fs = std::filesystem;
using corvex::bench::now_us;
using corvex::bench::percentile;
using corvex::bus::Message;
using fnh_bench::bus_echo_rtts;
using fnh_bench::call;
using fnh_bench::fnhost;
using fnh_bench::free_port;

namespace {

const int kWarm = 2000;

FILE* g_table = stdout;

void row(const std::string& name, double value, const char* unit, double base) {
  char ratio[32] = "-";
  if (base > 0) snprintf(ratio, sizeof ratio, "%.2f", value / base);
  fprintf(g_table, "%-52s | %14.1f | %-10s | %s\n", name.c_str(), value, unit, ratio);
  fflush(g_table);
}

std::string invoke_req(const std::string& id, const std::string& payload) {
  return "{\"functionId\":\"" + id + "\",\"payload\":\"" + fnh_b64_encode(payload) + "\"}";
}

std::string item(const std::string& id, const std::string& runtime, const std::string& handler,
                 const std::string& dir, const std::string& mode) {
  return "{\"codePath\":\"" + dir + "\",\"config\":{\"functionId\":\"" + id +
         "\",\"functionName\":\"" + id + "\",\"handler\":\"" + handler + "\",\"runMode\":\"" +
         mode + "\",\"fcRuntime\":\"" + runtime + "\"}}";
}

bool deploy(corvex::bus::Connection& c, const std::string& items) {
  return fnhost(c, "deployFunction", "{\"functions\":[" + items + "]}").find("\"code\":0,") !=
         std::string::npos;
}

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
  return 0;
}

// ---- WebSocket echo through libwsserver ----

void ws_echo_cb(void* conn, const char* data, int len, void*) {
  wss_add_msg(conn, data, len, WSS_MODE_TEXT);
}

}  // namespace

int main() {
  // The host and libwsserver print progress lines; only the table goes to standard output.
  g_table = fdopen(dup(STDOUT_FILENO), "w");
  if (!g_table || !freopen("/dev/null", "w", stdout)) return 1;

  corvex::test::TestBus bus;
  if (!bus.ok()) return 1;
  corvex::bus::Connection conn = bus.connect();
  if (bus.start("echo-service", "iot.bench.echo") <= 0) return 1;

  // Bus echo baseline.
  std::vector<double> echo = bus_echo_rtts(conn, kWarm);
  double base = percentile(echo, 0.5);
  row("bus_echo_rtt_p50", base, "us", 0);
  row("bus_echo_rtt_p99", percentile(echo, 0.99), "us", 0);

  // WebSocket echo baseline.
  {
    static wss_config_t cfg = {"127.0.0.1", 0, 0, 60, "", "", "", "maruvo-iot-corvex-protocol"};
    cfg.port = free_port();
    static wss_callbacks_t cbs = {nullptr, nullptr, nullptr, nullptr, ws_echo_cb, nullptr};
    wss_init(&cfg, &cbs);
    WsClient ws;
    for (int i = 0; i < 100 && !ws.connect("127.0.0.1", cfg.port, "maruvo-iot-corvex-protocol");
         ++i)
      usleep(20000);
    std::vector<double> v;
    std::string got;
    for (int i = 0; i < kWarm + 200; ++i) {
      double t0 = now_us();
      ws.send_text("ping");
      ws.recv(got, 5000);
      if (i >= 200) v.push_back(now_us() - t0);
    }
    row("ws_echo_rtt_p50", percentile(v, 0.5), "us", base);
    row("ws_echo_rtt_p99", percentile(v, 0.99), "us", base);
    ws.close();
    ws_server_destroy();
  }

  // The host logs at the level a gateway runs with ("INFO"), not every debug line.
  fs::create_directories(fs::path(bus.run_dir()) / "config-manager" / "logger");
  std::ofstream(bus.run_dir() + "/config-manager/logger/primary.json")
      << "{\"gw_logger_level\": \"1\"}";
  int port = free_port();
  pid_t host = bus.start("fnhost", "iot.gateway.fnhost", {"-n", "-p", std::to_string(port)}, 15000,
                         {{"PATH", "/usr/bin:/bin:/usr/local/bin"}});
  if (host <= 0) return 1;
  fnhost(conn, "initExecutor", "");
  long rss_empty = rss_kb(host);
  fs::path fdir = fs::path(bus.run_dir()) / "functions";
  fs::create_directories(fdir / "c");
  fs::copy(std::string(FNH_BENCH_EXAMPLES_DIR) + "/python3/hello", fdir / "py",
           fs::copy_options::recursive);
  fs::copy(std::string(FNH_BENCH_EXAMPLES_DIR) + "/nodejs8/hello", fdir / "js",
           fs::copy_options::recursive);
  fs::copy_file(FNH_BENCH_EXAMPLE_C_SO, fdir / "c" / "main.so");

  struct Rt {
    const char* runtime;
    const char* handler;
    const char* dir;
    const char* payload;
  } rts[] = {{"python3", "index.handler", "py", "{\"name\":\"b\"}"},
             {"nodejs8", "index.handler", "js", "{\"name\":\"b\"}"},
             {"c", "main.handler", "c", "b"}};

  // Cold starts: deploy OnDemand, invoke once, delete; median of three.
  for (const Rt& r : rts) {
    std::vector<double> v;
    for (int k = 0; k < 3; ++k) {
      std::string id = std::string("cold-") + r.runtime + std::to_string(k);
      double t0 = now_us();
      deploy(conn, item(id, r.runtime, r.handler, (fdir / r.dir).string(), "OnDemand"));
      std::string res = fnhost(conn, "invokeFunction", invoke_req(id, r.payload));
      v.push_back(now_us() - t0);
      if (res.find("\"code\":0") == std::string::npos)
        fprintf(stderr, "cold %s: %s\n", r.runtime, res.c_str());
      fnhost(conn, "deleteFunction", id);
    }
    row(std::string("cold_start_") + r.runtime, percentile(v, 0.5) / 1000.0, "ms", 0);
  }

  // Warm invocations.
  for (const Rt& r : rts) {
    std::string id = std::string("warm-") + r.runtime;
    deploy(conn, item(id, r.runtime, r.handler, (fdir / r.dir).string(), "LongLived"));
    std::string req = invoke_req(id, r.payload);
    for (int i = 0; i < 200; ++i) fnhost(conn, "invokeFunction", req);
    std::vector<double> v;
    double start = now_us();
    for (int i = 0; i < kWarm; ++i) {
      double t0 = now_us();
      fnhost(conn, "invokeFunction", req);
      v.push_back(now_us() - t0);
    }
    double rate = kWarm / ((now_us() - start) / 1e6);
    row(std::string("invoke_") + r.runtime + "_p50", percentile(v, 0.5), "us", base);
    row(std::string("invoke_") + r.runtime + "_p99", percentile(v, 0.99), "us", base);
    row(std::string("invoke_") + r.runtime + "_rate", rate, "calls/s", 0);
    fnhost(conn, "deleteFunction", id);
  }

  // The host's own cost: a runtime in this process that answers every task at once.
  {
    // The host's own runtime for this function never connects (its module blocks on import),
    // so every task goes to the runtime of this process.
    fs::create_directories(fdir / "blocked");
    std::ofstream((fdir / "blocked" / "index.py").string()) << "import time\ntime.sleep(1e9)\n";
    deploy(conn,
           item("instant", "python3", "index.handler", (fdir / "blocked").string(), "LongLived"));
    fnh_region_t* region = fnh_region_open(FNH_REGION_ATTACH);
    std::string token;
    for (int i = 0; region && i < FNH_TABLE_SIZE; ++i)
      if (region->shm->fc_table[i].deployed == 1 &&
          strcmp(region->shm->fc_table[i].function_id, "instant") == 0)
        token = region->shm->fc_table[i].auth_token;
    std::atomic<bool> stop{false};
    std::thread runtime([&] {
      WsClient ws;
      if (!ws.connect("127.0.0.1", port, "maruvo-iot-corvex-protocol")) return;
      const std::string get =
          "{\"tag\":\"g\",\"options\":{\"method\":\"GET\",\"path\":\"/task\","
          "\"headers\":{\"Authorization\":\"" +
          token + "\"}}}";
      ws.send_text(get);
      std::string msg;
      while (!stop.load() && ws.recv(msg, 200) >= 0) {
        if (msg.empty() || msg.find("\"tag\":\"g\"") == std::string::npos) {
          msg.clear();
          continue;
        }
        size_t at = msg.find("X-Fc-Invocation-Id\":\"");
        std::string id = msg.substr(at + 21, msg.find('"', at + 21) - at - 21);
        ws.send_text(
            "{\"tag\":\"r\",\"options\":{\"method\":\"POST\",\"path\":\"/task/result\","
            "\"headers\":{\"Authorization\":\"" +
            token + "\",\"X-Fc-Invocation-Id\":\"" + id + "\"},\"body\":\"e30=\"}}");
        ws.send_text(get);
        msg.clear();
      }
    });
    std::string req = invoke_req("instant", "{}");
    for (int i = 0; i < 200; ++i) fnhost(conn, "invokeFunction", req);
    std::vector<double> v;
    for (int i = 0; i < kWarm; ++i) {
      double t0 = now_us();
      fnhost(conn, "invokeFunction", req);
      v.push_back(now_us() - t0);
    }
    row("host_cost_p50", percentile(v, 0.5), "us", base);
    row("host_cost_p99", percentile(v, 0.99), "us", base);
    stop.store(true);
    runtime.join();
    fnhost(conn, "deleteFunction", "instant");
    if (region) fnh_region_close(region);
  }

  // Memory with 64 deployed functions, none running.
  {
    std::string items;
    for (int i = 0; i < 64; ++i) {
      if (i) items += ",";
      items += item("mem" + std::to_string(i), "python3", "index.handler", (fdir / "py").string(),
                    "OnDemand");
    }
    fnhost(conn, "deployFunction", "{\"functions\":[" + items + "]}");
    long rss = rss_kb(host);
    row("host_rss_64_functions", double(rss), "KiB", double(rss_empty));
    row("host_rss_no_function", double(rss_empty), "KiB", 0);
  }
  bus.stop(host);
  return 0;
}
