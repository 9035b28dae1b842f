// Feeds arbitrary text to the registration module's request handlers (as the one string
// argument of a call, or with no argument) and to the parsers of the cloud bridge's replies.
// The first byte picks the target; the rest is the text. No bus is needed: the stores are in
// memory and cloud jobs are refused at once, so their callbacks run too.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "cloud_bridge.h"
#include "device_register.h"
#include "json_util.h"
#include "slog.h"
#include "unit_support.h"

namespace {

const char* const kMembers[] = {"registerDevice",
                                "unregisterDevice",
                                "authorizeDevice",
                                "unauthorizeDevice",
                                "allocateDeviceNameAndAuthorizeAsLocalId",
                                "connect",
                                "disconnect",
                                "startupDevice",
                                "shutdownDevice",
                                "getDeviceState",
                                "getLocalDeviceState",
                                "getLocalDeviceLastSeenTime",
                                "importDeviceTrinity",
                                "getDeviceProfile"};
constexpr size_t kMemberCount = sizeof kMembers / sizeof kMembers[0];

std::shared_ptr<std::map<std::string, std::string>> g_data;
voda::VodaRegisterRecipient* g_reg = nullptr;

void seed() {
  (*g_data)[std::string(voda::kSstPoolPrefix) + "a1B2c3D4e5F"] =
      R"(["dev0001","dev0002","dev0003"])";
  (*g_data)[voda::kSstDeviceTrinity] = R"({"a1B2c3D4e5F_dev0001":"s1"})";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The log goes to a run directory of the fuzzer's own.
  static char tmpl[] = "/tmp/devicehub-fuzz-XXXXXX";
  if (mkdtemp(tmpl)) {
    setenv("CORVEX_RUN_DIR", tmpl, 1);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
    });
  }
  log_init("voda", 3, 0, 2);
  g_data = std::make_shared<std::map<std::string, std::string>>();
  seed();
  g_reg = new voda::VodaRegisterRecipient;
  g_reg->setSst(std::make_unique<voda::test::MemorySst>(g_data));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t target = selector % (kMemberCount + 3);

  if (target == kMemberCount) {
    voda::CloudAnswer a;
    voda::cc_bridge_result((selector & 0x80) ? "login" : "logout", text, a);
    return 0;
  }
  if (target == kMemberCount + 1) {
    voda::CloudTriple t;
    voda::cc_bridge_parse_register(text, "a1B2c3D4e5F", "lamp", t);
    return 0;
  }
  if (target == kMemberCount + 2) {
    voda::redact_secrets(text);
    return 0;
  }
  // Pools run dry under a long run: give them back now and then.
  static unsigned runs = 0;
  if (++runs % 256 == 0) seed();
  auto call =
      corvex::bus::Message::method_call("iot.dmp.voda", "/", "iot.dmp.voda", kMembers[target]);
  dbus_message_set_sender(call.get(), ":1.7");
  // Bit 7 sends the call without an argument; text libdbus cannot carry is sent without one too.
  if (!(selector & 0x80) && text.find('\0') == std::string::npos) call.append_string(text);
  std::string reply;
  g_reg->handleCall(call, reply);
  if (!reply.empty()) {
    rapidjson::Document d;
    if (!voda::parse_json(reply, d) || !d.IsObject() || !d.HasMember("code")) abort();
  }
  return 0;
}
