// Fuzz target: one incoming WebSocket task message, through the parse and the handling that
// needs no peer (queues, buckets, answers to a missing connection).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvex/settings.h"
#include "fnh_pending_requests.h"
#include "fnh_region.h"
#include "fnh_state.h"
#include "fnh_task_queue.h"
#include "fnh_ws_recv.h"
#include "slog.h"

namespace {

const char kToken[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

char g_dir[] = "/tmp/fnhost-fuzz-XXXXXX";

void remove_dir() { std::filesystem::remove_all(g_dir); }

bool setup() {
  char* dir = g_dir;
  if (!mkdtemp(dir)) return false;
  atexit(remove_dir);
  setenv("CORVEX_RUN_DIR", dir, 1);
  // Only lines that must always be shown: the host logs every request, which would drown the
  // fuzzer's own output and slow it down.
  std::string logger = std::string(dir) + "/config-manager/logger";
  corvex::make_dirs(logger);
  std::ofstream(logger + "/primary.json") << "{\"gw_logger_level\": 4}";
  log_init("fnhost_fuzz", 0, 0, 0);
  g_fnh.region = fnh_region_open(FNH_REGION_CREATE);
  if (!g_fnh.region) return false;
  fnh_region_prepare(g_fnh.region, 0, 8089, "");
  // Two deployed functions (the second called "abc"), neither with a process: the handling
  // never forks.
  for (int i = 0; i < 2; ++i) {
    fc_record_t* fc = &g_fnh.region->shm->fc_table[i];
    fc->deployed = 1;
    snprintf(fc->function_id, sizeof fc->function_id,
             i ? "abc" : "fuzz-function-0000000000000000000");
    snprintf(fc->function_name, sizeof fc->function_name, "f%d", i);
    snprintf(fc->service_name, sizeof fc->service_name, "svc");
    snprintf(fc->run_mode, sizeof fc->run_mode, "LongLived");
    snprintf(fc->runtime, sizeof fc->runtime, "python3");
    snprintf(fc->auth_token, sizeof fc->auth_token, "%s", i ? "other-token" : kToken);
    fc->timeout = 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  fnh_ws_recv(nullptr, text.c_str(), int(text.size()), nullptr);
  // Redaction must never grow a secret back into the text.
  std::string red = fnh_redact(text);
  if (text.find(kToken) != std::string::npos &&
      text.find("\"Authorization\":\"") != std::string::npos &&
      red.find("\"Authorization\":\"" + std::string(kToken)) != std::string::npos)
    abort();
  for (int i = 0; i < 2; ++i) fnh_task_queue_reset(i);
  fnh_ws_buckets_clear();
  return 0;
}
