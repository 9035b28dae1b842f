// gwagent: the gateway monitor. Presents the gateway as a device of the cloud through the driver
// SDK, reports its load and answers "RemoteTerminalSwitch".
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "monitor.h"
#include "slog.h"
#include "slog_macros.h"

namespace {

void sig_int_handler(int sig) {
  // Only async-signal-safe calls here: the log line is written directly.
  char line[64];
  int n = snprintf(line, sizeof line, "Caught signal: %s, exiting...\r\n",
                   sig == SIGINT ? "SIGINT" : "SIGTERM");
  if (n > 0) {
    ssize_t w = write(2, line, size_t(n));
    (void)w;
  }
  if (gwagent::monitor().stop) _exit(0);
  gwagent::monitor().stop = gwagent::kStopValue;
}

bool stopping() { return gwagent::monitor().stop != 0; }

}  // namespace

int main() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = sig_int_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  // The gateway's scripts stop services with SIGTERM; it means the same here.
  sigaction(SIGTERM, &sa, nullptr);
  // A daemon that ends before reading its secret must not end us with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  if (log_init("gwagent", 1, 0, 2) != 0) {
    printf("Unable to initialize log module.\n");
    return 1;
  }
  while (ondra_init("gwagent", 1) != 0) {
    if (stopping()) return 0;
    sleep(5);
  }

  gwagent::Monitor& m = gwagent::monitor();
  gwagent::Identity id;
  for (;;) {
    gwagent::read_config(id);
    if (id.program_dir.empty()) {
      char exe[4096] = {0};
      ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
      if (n > 0) id.program_dir = gwagent::program_dir_of(exe);
    }
    gwagent::read_ini(id.program_dir + "/config//gateway_config.ini", id);
    if (gwagent::identity_complete(id)) break;
    if (stopping()) return 0;
    sleep(1);
  }
  id.version = gwagent::read_version(id.program_dir);
  if (!gwagent::read_system_info(id.system_info)) {
    SLOG_ERROR("Unable to get system info.\n");
    return 1;
  }
  m.id = id;
  {
    corvex::MutexLock<corvex::Mutex> lock(m.mu);
    gwagent::sample_load(m.load);
  }

  ondra_device_callbacks cb;
  cb.get_properties = gwagent::monitor_getproperties_callback;
  cb.set_properties = gwagent::monitor_setproperties_callback;
  cb.call_service = gwagent::monitor_service_callback;
  cb.service_output_max_count = 100;
  for (;;) {
    int h =
        ondra_register_and_online_by_name(id.product_key.c_str(), id.device_name.c_str(), &cb, 0);
    if (h >= 0) {
      m.handle = h;
      break;
    }
    SLOG_ERROR("Failed to get Cloud ID.\n");
    if (stopping()) return 0;
    sleep(1);
  }
  SLOG_INFO("Got device handle: %d\n", m.handle);

  gwagent::monitor_thread();
  log_destroy();
  return 0;
}
