// Feeds arbitrary text to the dispatcher as answers of the cloud scheduler on its reply topic:
// once as it stands and once with its "id" set to a pending request of the kind the first
// byte picks (so that the registration, heartbeat and acknowledgement handlers, and the job
// intake behind the heartbeat, see it). No bus: cloud and configuration calls fail at once;
// downloads are refused; job folders go to a temporary run directory.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "json_util.h"
#include "relay.h"
#include "slog.h"
#include "util/job_content.h"

namespace {
// Never started: its modules are driven directly.
jobrelay::Relay* g_relay;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/jobrelay-fuzz-XXXXXX";
  if (mkdtemp(tmpl)) setenv("CORVEX_RUN_DIR", tmpl, 1);
  setenv("CORVEX_BUS_ADDRESS", "unix:path=/nonexistent/jobrelay-fuzz", 1);
  log_init("jobrelay-fuzz", 1, 1, 2);
  jobrelay::setUrlPolicy([](const std::string&) { return false; });
  g_relay = new jobrelay::Relay;
  g_relay->context().setIdentity("pk", "dn");
  g_relay->context().setRunnerId(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kKinds[] = {"registerRunner", "heartbeat", "syncStatusPassive",
                                       "syncStatusActive"};
  const std::string kind = kKinds[data[0] % 4];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  jobrelay::SchedulerLink& link = g_relay->scheduler();
  const std::string topic = g_relay->context().topicPrefix() + "/scheduler/sysReply";
  link.dispatchMasterResponse(topic, text);
  link.dispatchMasterResponse("/sys/pk/dn/edge/rule/trigger", text);
  Json::Value v;
  if (jobrelay::parseJson(text, v) && v.isObject()) {
    v["id"] = Json::Int64(link.expectAnswer(kind));
    link.dispatchMasterResponse(topic, jobrelay::compact(v));
  }
  link.reportJobStatus(text);
  g_relay->context().setRunnerId(1);
  return 0;
}
