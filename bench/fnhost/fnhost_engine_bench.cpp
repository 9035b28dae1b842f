// Benchmark of cron matching and of engine mode, on a private bus with the real host.
//
// Rows (name | value | unit | ratio):
//   bus_echo_rtt_p50                 a bare bus round trip to the echo service (the baseline)
//   cron_tick_64_functions           one timer pass over 64 functions with cron triggers
//                                    (parse and match every expression); ratio to the echo
//   invoke_python3_process_p50/p99   warm "invokeFunction" through the host's own process
//   invoke_python3_engine_p50/p99    the same through engine mode and the stand-in engine;
//                                    ratio to the process figure of the same run
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_table.h"
#include "bus_fixture.h"
#include "fnh_b64.h"
#include "fnh_bench_support.h"
#include "utils/fnh_cron.h"
#include "ws_client.h"

namespace fs = std::filesystem;
using corvex::bench::now_us;
using corvex::bench::percentile;
using corvex::bench::ratio;
using corvex::bench::row;
using corvex::bus::Message;
using fnh_bench::bus_echo_rtts;
using fnh_bench::call;
using fnh_bench::fnhost;
using fnh_bench::free_port;

namespace {

const int kInvokes = 500;

FILE* g_table = stdout;

// Warm invocation round trips of a python3 function under a host started with `extra` options.
std::vector<double> invoke_rtts(corvex::test::TestBus& bus, corvex::bus::Connection& conn,
                                const std::vector<std::string>& extra, const fs::path& code) {
  std::vector<std::string> args = {"-n", "-p", std::to_string(free_port())};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_t host = bus.start("fnhost", "iot.gateway.fnhost", args, 15000,
                         {{"PATH", "/usr/bin:/bin:/usr/local/bin"}, {"FNHOST_EA_IFACE", "lo"}});
  std::vector<double> v;
  if (host <= 0) return v;
  fnhost(conn, "deployFunction",
         "{\"functions\":[{\"codePath\":\"" + code.string() +
             "\",\"config\":{\"functionId\":\"py\",\"functionName\":\"py\",\"handler\":"
             "\"index.handler\",\"runMode\":\"LongLived\",\"fcRuntime\":\"python3\"}}]}");
  std::string req =
      "{\"functionId\":\"py\",\"payload\":\"" + fnh_b64_encode("{\"name\":\"b\"}") + "\"}";
  // In engine mode the first answers wait for the engine to register and start the runtime.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    ready = fnhost(conn, "invokeFunction", req).find("\"code\":0") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (int i = 0; ready && i < kInvokes + 50; ++i) {
    double t0 = now_us();
    std::string r = fnhost(conn, "invokeFunction", req);
    if (i >= 50) v.push_back(now_us() - t0);
    if (r.find("\"code\":0") == std::string::npos) fprintf(stderr, "invoke: %s\n", r.c_str());
  }
  bus.stop(host);
  return v;
}

}  // namespace

int main() {
  // The host prints progress lines; only the table goes to standard output.
  g_table = fdopen(dup(STDOUT_FILENO), "w");
  if (!g_table || !freopen("/dev/null", "w", stdout)) return 1;

  corvex::test::TestBus bus;
  if (!bus.ok()) return 1;
  corvex::bus::Connection conn = bus.connect();
  if (bus.start("echo-service", "iot.bench.echo") <= 0) return 1;

  std::vector<double> echo = bus_echo_rtts(conn, 2000);
  double base = percentile(echo, 0.5);
  row("bus_echo_rtt_p50", base, "us", "-", g_table);

  // A full table of cron functions with expressions of every kind.
  {
    static fnh_shm_t shm;
    memset(&shm, 0, sizeof shm);
    fnh_sem_init(&shm.table_lock, 1);
    const char* exprs[] = {"*/15 * * * *",     "0 8 * * mon-fri", "5,10,20,40 * * * *",
                           "0 0 31 12 *",      "* * * * *",       "10-50/5 */2 1-15 jan-jun *",
                           "0\t12\t*\t*\tsun", "30 6 */10 * ?"};
    for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
      fc_record_t* fc = &shm.fc_table[i];
      fc->deployed = 1;
      snprintf(fc->trigger_type, sizeof fc->trigger_type, "cron");
      snprintf(fc->cron, sizeof fc->cron, "%s", exprs[i % 8]);
      snprintf(fc->function_id, sizeof fc->function_id, "fn-%d", i);
    }
    time_t t = time(nullptr);
    std::vector<double> v;
    size_t matched = 0;
    for (int i = 0; i < 2000; ++i) {
      struct tm when;
      time_t at = t + 60 * i;
      localtime_r(&at, &when);
      double t0 = now_us();
      matched += fnh_cron_scan(&shm, &when).size();
      v.push_back(now_us() - t0);
    }
    row("cron_tick_64_functions_p50", percentile(v, 0.5), "us", ratio(percentile(v, 0.5), base),
        g_table);
    if (!matched) fprintf(stderr, "no cron match at all\n");
  }

  fs::path code = fs::path(bus.run_dir()) / "functions" / "py";
  fs::create_directories(code);
  fs::copy(std::string(FNH_BENCH_EXAMPLES_DIR) + "/python3/hello", code,
           fs::copy_options::recursive);
  std::vector<double> own = invoke_rtts(bus, conn, {}, code);
  std::vector<double> engine = invoke_rtts(bus, conn, {"-e"}, code);
  double own50 = percentile(own, 0.5);
  row("invoke_python3_process_p50", own50, "us", ratio(own50, base, "x echo"), g_table);
  row("invoke_python3_process_p99", percentile(own, 0.99), "us",
      ratio(percentile(own, 0.99), base, "x echo"), g_table);
  row("invoke_python3_engine_p50", percentile(engine, 0.5), "us",
      ratio(percentile(engine, 0.5), own50, "x process"), g_table);
  row("invoke_python3_engine_p99", percentile(engine, 0.99), "us",
      ratio(percentile(engine, 0.99), percentile(own, 0.99), "x process"), g_table);
  return own.empty() || engine.empty() ? 1 : 0;
}
