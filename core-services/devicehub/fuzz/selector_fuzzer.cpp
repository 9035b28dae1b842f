// Feeds arbitrary selectors to "getDeviceList" and "getLocalDeviceList" over a few authorized
// and unauthorized device records. The first byte picks the member and whether the text goes
// as the argument; the rest is the selector. Every answer must be a reply whose "devNum"
// counts its "devList". No bus is needed: the stores are in memory.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "device_register.h"
#include "json_util.h"
#include "slog.h"
#include "unit_support.h"

namespace {

voda::VodaRegisterRecipient* g_reg = nullptr;

void call(const char* member, const std::string* arg, std::string& reply) {
  auto m = corvex::bus::Message::method_call("iot.dmp.voda", "/", "iot.dmp.voda", member);
  dbus_message_set_sender(m.get(), ":1.7");
  if (arg) m.append_string(*arg);
  reply.clear();
  g_reg->handleCall(m, reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char tmpl[] = "/tmp/devicehub-selector-fuzz-XXXXXX";
  if (mkdtemp(tmpl)) {
    setenv("CORVEX_RUN_DIR", tmpl, 1);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
    });
  }
  log_init("voda", 3, 0, 2);
  auto data = std::make_shared<std::map<std::string, std::string>>();
  (*data)[std::string(voda::kSstPoolPrefix) + "a1B2c3D4e5F"] = R"(["dev0001","dev0002"])";
  (*data)[voda::kSstDeviceTrinity] = R"({"a1B2c3D4e5F_dev0001":"s1"})";
  g_reg = new voda::VodaRegisterRecipient;
  g_reg->setSst(std::make_unique<voda::test::MemorySst>(data));
  std::string reply;
  const std::string authorize = R"({"params":[["a1B2c3D4e5F","lamp1"],["a1B2c3D4e5F","lamp2"],)"
                                R"(["a1B2c3D4e5F","lamp3"]]})";
  call("authorizeDevice", &authorize, reply);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t how = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* member = (how & 1) ? "getLocalDeviceList" : "getDeviceList";
  // Bit 7 sends no argument; text libdbus cannot carry is sent without one too.
  const bool with_arg = !(how & 0x80) && text.find('\0') == std::string::npos;
  std::string reply;
  call(member, with_arg ? &text : nullptr, reply);
  rapidjson::Document d;
  if (!voda::parse_json(reply, d) || !d.IsObject() || !d.HasMember("code") || !d["code"].IsInt() ||
      !d.HasMember("params") || !d["params"].IsObject())
    abort();
  const rapidjson::Value& p = d["params"];
  if (!p.HasMember("devNum") || !p.HasMember("devList") || !p["devList"].IsArray() ||
      !p["devNum"].IsUint() || p["devNum"].GetUint() != p["devList"].Size())
    abort();
  if (d["code"].GetInt() != 0 && !p["devList"].Empty()) abort();
  return 0;
}
