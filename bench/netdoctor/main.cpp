// Login time of the device SDK (TLS 1.2 handshake, CONNECT/CONNACK, the identity report,
// DISCONNECT) against a local mosquitto, beside mosquitto_pub doing the same with the same
// credentials and TLS settings on the same broker in the same run. Both are whole processes
// (started, logged in, published, ended); the SDK's login is also timed inside one process.
// Rounds alternate between the kinds and the median round of each is reported.
//
// Prints rows "name | value | unit | ratio to mosquitto_pub".
// Usage: netdoctor_bench [--rounds N] [--logins-per-round N]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "broker.h"
#include "nexa_sdk.h"
#include "temp_dir.h"

namespace {

const char kPk[] = "a1B2c3D4e5F";
const char kDn[] = "bench-gw01";
const char kSecret[] = "BenchSecretOfTheGateway";

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One login with the SDK; 0 on success.
int sdk_login(const char* host, int port, const char* ca_pem) {
  nexa_conn_info_t info;
  if (nexa_setup_conn_info(kPk, kDn, kSecret, &info) != 0) return 1;
  std::vector<char> rbuf(65536), wbuf(65536);
  iotx_mqtt_param_t p{};
  p.port = uint16_t(port);
  p.host = host;
  p.client_id = info.client_id;
  p.username = info.username;
  p.password = info.password;
  p.pub_key = ca_pem;
  p.request_timeout_ms = 5000;
  p.keepalive_interval_ms = 120000;
  p.pread_buf = rbuf.data();
  p.read_buf_size = rbuf.size();
  p.pwrite_buf = wbuf.data();
  p.write_buf_size = wbuf.size();
  void* c = IOT_MQTT_Construct(&p);
  if (!c) return 1;
  IOT_MQTT_Destroy(&c);
  return 0;
}

std::string slurp(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    fclose(f);
  }
  return out;
}

int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  nexa_set_log_hook([](int, const char*) {});
  // The child side: one login, as a process of its own.
  if (argc == 5 && !strcmp(argv[1], "--login")) {
    std::string ca = slurp(argv[4]);
    return sdk_login(argv[2], atoi(argv[3]), ca.c_str());
  }
  int rounds = 5, per_round = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--logins-per-round")) per_round = std::max(1, atoi(argv[i + 1]));
  }
  corvex::test::TempDir dir("netdoctor-bench");
  netdoctor::test::Broker broker(dir.path() + "/broker", kPk, kDn, kSecret);
  if (!broker.ok()) {
    fprintf(stderr, "netdoctor_bench: mosquitto did not start\n");
    return 1;
  }
  nexa_conn_info_t info;
  nexa_setup_conn_info(kPk, kDn, kSecret, &info);
  const std::string port = std::to_string(broker.port());
  const std::string ca_file = broker.ca_file();
  const std::string ca_pem = slurp(ca_file);
  const std::string topic = std::string("/sys/") + kPk + "/" + kDn + "/thing/status/update";
  const std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
  if (n <= 0) return 1;
  exe[n] = '\0';

  struct Kind {
    const char* name;
    std::function<int()> once;
    std::vector<double> ms;
  } kinds[] = {
      {"login: mosquitto_pub process (baseline)",
       [&] {
         return run({"mosquitto_pub",
                     "-h",
                     "localhost",
                     "-p",
                     port,
                     "--cafile",
                     ca_file,
                     "--tls-version",
                     "tlsv1.2",
                     "-u",
                     info.username,
                     "-P",
                     info.password,
                     "-i",
                     info.client_id,
                     "-q",
                     "0",
                     "-t",
                     topic,
                     "-m",
                     "{\"id\":\"bench\"}"});
       },
       {}},
      {"login: netdoctor SDK process",
       [&] {
         return run({exe, "--login", "localhost", port, ca_file});
       },
       {}},
      {"login: netdoctor SDK in-process",
       [&] { return sdk_login("localhost", broker.port(), ca_pem.c_str()); },
       {}},
  };
  for (int r = 0; r < rounds; ++r) {
    for (Kind& k : kinds) {
      const double start = now_ms();
      for (int i = 0; i < per_round; ++i) {
        if (k.once() != 0) {
          fprintf(stderr, "netdoctor_bench: %s failed\n", k.name);
          return 1;
        }
      }
      k.ms.push_back((now_ms() - start) / per_round);
    }
  }
  const double base = median(kinds[0].ms);
  for (Kind& k : kinds) {
    const double m = median(k.ms);
    printf("%-52s | %14.2f | %-10s | %.2fx\n", k.name, m, "ms/login", m / base);
  }
  return 0;
}
