// jobrelay benchmark, in one run on a private bus:
//  - deployments of 50 "stream" resources each, from the scheduler's heartbeat answer to the
//    deployment reply and the job's acknowledgement, beside the bare echo round trip on the
//    same bus;
//  - download + decrypt + unzip of a 20 MB archive by the dispatcher's pipeline, beside
//    `curl | openssl | unzip` on the same file from the same server, interleaved rounds with
//    their minimum, median and maximum.
// Prints rows "name | value | unit | ratio".
#include <json/json.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "bridge_control.h"
#include "bus_fixture.h"
#include "content_server.h"
#include "corvex/bus.h"
#include "corvex/settings.h"
#include "job_pack.h"
#include "temp_dir.h"
#include "util/job_content.h"
#include "util/job_crypto.h"
#include "util/job_files.h"

namespace {

namespace bus = corvex::bus;
using bus::Message;

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
constexpr int kResources = 50;
constexpr int kDeployments = 10;
constexpr int kEchoCalls = 5000;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void row(const std::string& name, double value, const std::string& unit, const std::string& ratio) {
  printf("%-52s | %14.*f | %-10s | %s\n", name.c_str(), value < 100 ? 3 : 0, value, unit.c_str(),
         ratio.c_str());
  fflush(stdout);
}

std::string fmt(double v, const char* of) {
  char b[96];
  snprintf(b, sizeof b, "%.3f %s", v, of);
  return b;
}

bool setConfig(bus::Connection& c, const std::string& k, const std::string& v) {
  std::string err;
  Message r = corvex::test::call(c, "iot.dmp.configmanager", "/iot/dmp/configmanager",
                                 "iot.dmp.configmanager", "set_config", 5000, &err, k, v);
  return r && corvex::test::first_int32(r) == 0;
}

std::string hex(const char* s, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(s[i]));
    out += b;
  }
  return out;
}

// Bytes this process moved through read and write system calls so far (rchar + wchar of
// /proc/self/io), and its peak resident size in kB (VmHWM), which writing 5 to
// /proc/self/clear_refs resets.
uint64_t ioBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0, sum = 0;
  while (io >> key >> v)
    if (key == "rchar:" || key == "wchar:") sum += v;
  return sum;
}
long peakKb() {
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Minimum, median and maximum of `v` in `scale` units, as "min / median / max".
std::string spread(std::vector<double> v, double scale) {
  std::sort(v.begin(), v.end());
  char b[96];
  snprintf(b, sizeof b, "%.0f / %.0f / %.0f", v.front() * scale, v[v.size() / 2] * scale,
           v.back() * scale);
  return b;
}

// The content pipeline beside the command line, runs interleaved: each round times one job of
// ours and one of the command line on the same sealed archive from the same server.
void pipelineBench() {
  corvex::test::TempDir dir("jobrelay-bench", true);
  const std::string root = dir.path() + "/served";
  corvex::make_dirs(root);
  // 20 MB of text-like data in 20 files: compressible as job content usually is.
  std::vector<jobctl::ZipEntry> entries;
  uint32_t x = 7;
  for (int f = 0; f < 20; ++f) {
    std::string data(1u << 20, ' ');
    for (char& c : data)
      c = "abcdefghijklmnop \n{}\":,0123456789"[(x = x * 1103515245u + 12345u) >> 27];
    entries.push_back({"content/file" + std::to_string(f) + ".js", data});
  }
  const std::string zip = dir.path() + "/content.zip";
  jobctl::writeZip(zip, entries);
  entries.clear();
  entries.shrink_to_fit();
  {
    std::ifstream in(zip, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // An archive is binary: sealed with PKCS#7, which carries its trailing zero bytes.
    std::ofstream(root + "/sealed", std::ios::binary)
        << jobrelay::aesJobEncryptWithSecret(ss.str(), kSecret, jobrelay::JobPadding::kPkcs7);
  }
  struct stat sealedStat;
  stat((root + "/sealed").c_str(), &sealedStat);
  const uint64_t sealedSize = static_cast<uint64_t>(sealedStat.st_size);
  content::ContentServer server(root);
  if (!server.start(0)) return;
  jobrelay::curl_init();
  jobrelay::setDeviceSecretSource([] { return std::string(kSecret); });
  jobrelay::ContentLimits limits;
  limits.unzip_max_bytes = 1ull << 30;
  jobrelay::setContentLimits(limits);

  const std::string cmd = "curl -s " + server.url("sealed") +
                          " | openssl base64 -d -A | openssl enc -d -aes-256-cbc -K " +
                          hex(kSecret, 32) + " -iv " + hex(kSecret, 16) + " > " + dir.path() +
                          "/cli.zip && unzip -q -o " + dir.path() + "/cli.zip -d " + dir.path() +
                          "/cli-out";
  constexpr int kRounds = 7;
  std::vector<double> ours, cli;
  uint64_t io = 0;
  long peak = 0;
  for (int i = 0; i < kRounds; ++i) {
    resetPeak();
    const uint64_t io0 = ioBytes();
    auto t0 = std::chrono::steady_clock::now();
    // What the dispatcher runs for a resource's "zip" content: downloadJob with decryption
    // into the download file, then unzipTask into the resource's folder.
    const std::string file = dir.path() + "/_downloaded.zip";
    if (jobrelay::downloadJob(server.url("sealed"), "oss", file, true) != 0 ||
        jobrelay::unzipTask(file, dir.path() + "/ours-out") != 0) {
      fprintf(stderr, "pipeline failed\n");
      return;
    }
    ours.push_back(since(t0));
    io = ioBytes() - io0;
    peak = std::max(peak, peakKb());
    remove(file.c_str());
    t0 = std::chrono::steady_clock::now();
    if (system(cmd.c_str()) != 0) {
      fprintf(stderr, "command line pipeline failed\n");
      return;
    }
    cli.push_back(since(t0));
  }
  std::vector<double> sorted_ours = ours, sorted_cli = cli;
  std::sort(sorted_ours.begin(), sorted_ours.end());
  std::sort(sorted_cli.begin(), sorted_cli.end());
  const double med_ours = sorted_ours[kRounds / 2], med_cli = sorted_cli[kRounds / 2];
  row("20 MB archive: download+decrypt+unzip (jobrelay), median", med_ours * 1000, "ms",
      fmt(med_ours / med_cli, "x curl|openssl|unzip"));
  row("20 MB archive: curl | openssl | unzip, median", med_cli * 1000, "ms", "baseline");
  printf("%-52s | %s ms over %d interleaved rounds\n", "  jobrelay min / median / max",
         spread(ours, 1000).c_str(), kRounds);
  printf("%-52s | %s ms\n", "  command line min / median / max", spread(cli, 1000).c_str());
  // Socket reads do not count in rchar; the in-process server's sendfile counts the sealed
  // file twice (read and sent), which is taken out.
  row("file bytes read+written per job (jobrelay)", (io - 2 * sealedSize) / 1e6, "MB",
      fmt(static_cast<double>(io - 2 * sealedSize) / sealedSize, "x sealed size"));
  row("peak resident size of the benchmark during a job", peak / 1024.0, "MB",
      fmt(static_cast<double>(peak) * 1024 / sealedSize, "x sealed size"));
  fflush(stdout);
}

void deployBench() {
  corvex::test::TestBus tb;
  if (!tb.ok()) return;
  bus::Connection conn = tb.connect();
  if (tb.start("configmanager", "iot.dmp.configmanager") < 0 ||
      tb.start("cloud-bridge", "iot.bridge.mqtt") < 0 ||
      tb.start("stream-compute", "iot.edge.StreamCompute") < 0 ||
      tb.start("echo-service", "iot.bench.echo") < 0)
    return;
  setConfig(conn, "gw_system_productkey", "a1B2c3D4e5F");
  setConfig(conn, "gw_system_devicename", "bench01");
  setConfig(conn, "gw_system_devicesecret", kSecret);
  setConfig(conn, "gw_jobm_heartbeat_ms", "100");

  // Echo baseline.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kEchoCalls; ++i) {
    std::string err;
    corvex::test::call(conn, "iot.bench.echo", "/iot/bench/echo", "iot.bench.echo", "echo", 5000,
                       &err, std::string("x"));
  }
  const double echo = since(t0) / kEchoCalls;

  const std::string root = tb.run_dir() + "/served";
  corvex::make_dirs(root);
  content::ContentServer server(root);
  server.start(0);
  jobctl::writeZip(root + "/r.zip", {{"a.txt", "A"}});

  corvex::test::SignalWaiter cloud;
  std::string err;
  corvex::test::call(conn, "iot.bridge.mqtt", "/iot/bridge/mqtt", "iot.bridge.mqtt", "subscribe",
                     5000, &err, std::string("/sys/+/+/edge/deploy/post"), std::string("bench"),
                     int32_t(1));
  corvex::test::SignalWaiter acks;
  acks.add_match(
      "type='signal',interface='iot.bridge.mqtt',member='subscribe_event',"
      "arg0='/sys/a1B2c3D4e5F/bench01/scheduler/publish/syncStatusPassive'");
  cloud.add_match(
      "type='signal',interface='iot.bridge.mqtt',member='subscribe_event',"
      "arg0='/sys/a1B2c3D4e5F/bench01/edge/deploy/post'");
  corvex::test::call(conn, "iot.bridge.mqtt", "/iot/bridge/mqtt", "iot.bridge.mqtt", "subscribe",
                     5000, &err, std::string("/sys/+/+/scheduler/publish/syncStatusPassive"),
                     std::string("bench"), int32_t(1));
  const pid_t relay = tb.start("jobrelay", "iot.job.manager");
  if (relay < 0) return;

  Json::Value deployment(Json::objectValue);
  deployment["deployType"] = 0;
  for (int i = 0; i < kResources; ++i) {
    Json::Value r(Json::objectValue);
    r["resourceType"] = "stream";
    r["resourceId"] = "r" + std::to_string(i);
    r["snapshotId"] = "s" + std::to_string(i);
    r["operate"] = 0;
    r["contentOssAddress"] = server.url("r.zip");
    r["contentFormat"] = "zip";
    r["contentMd5"] = "0";
    deployment["resources"].append(r);
  }
  Json::StreamWriterBuilder wb;
  wb["indentation"] = "";
  const std::string text =
      jobrelay::aesJobEncryptWithSecret(Json::writeString(wb, deployment), kSecret);

  double total = 0;
  for (int d = 0; d < kDeployments + 1; ++d) {
    Json::Value ack(Json::objectValue);
    ack["content"] = text;
    ack["type"] = "text";
    Json::Value e(Json::objectValue);
    e["id"] = 5000 + d;
    e["ackCode"] = 10201;
    e["jobId"] = 500 + d;
    e["executor"] = "ConfigManager";
    e["ackContent"] = Json::writeString(wb, ack);
    auto t = std::chrono::steady_clock::now();
    corvex::test::bridge::queueJob(conn, Json::writeString(wb, e));
    Message m = cloud.wait(nullptr, 60000);
    if (m) m = acks.wait(nullptr, 60000);
    if (!m) {
      fprintf(stderr, "deployment %d got no reply\n", d);
      break;
    }
    // The first deployment warms up (registration, first heartbeat); the others count.
    if (d == 0) continue;
    total += since(t);
  }
  const double per = total / kDeployments;
  row("deployment of 50 resources, queued to acknowledged", per * 1000, "ms",
      fmt(per / echo, "x echo round trip"));
  row("deployments per second (50 resources each)", 1.0 / per, "jobs/s", "-");
  row("echo round trip (baseline)", echo * 1e6, "us", "baseline");
  tb.stop(relay);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  deployBench();
  pipelineBench();
  return 0;
}
