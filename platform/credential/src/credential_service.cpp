/*
 * Answers getCredential calls on the bus with a JSON text built from a settings file. run() claims
 * the bus name, registers the handler and serves; the handler checks the argument and passes the
 * role to answer(). The file is read again for each request, so an edit takes effect without a
 * restart. What answer() refuses comes back as a normal reply holding a code and a cause, while a
 * wrongly typed call gets a D-Bus error.
 */
#include "credential_service.h"

#include <cjson/cJSON.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "corvex/clock.h"
#include "corvex/random.h"
#include "corvex/settings.h"
#include "slog_macros.h"

namespace credential {

using corvex::bus::Connection;
using corvex::bus::Message;

namespace {

const char kName[] = "iot.gateway.credential";
const uint64_t kDefaultLifetimeS = 900;

// Takes ownership of `item`, which is deleted whether or not it could be printed. A null item
// gives an empty text.
std::string print_free(cJSON* item) {
  std::string out;
  char* s = item ? cJSON_PrintUnformatted(item) : nullptr;
  if (s) {
    out = s;
    free(s);
  }
  cJSON_Delete(item);
  return out;
}

std::string failure(int code, const std::string& cause) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "code", code);
  // Here "message" is an object, as in {"code":100001,"message":{"cause":"unknown role"}}, while a
  // success has a plain string in that place.
  cJSON* msg = cJSON_AddObjectToObject(root, "message");
  cJSON_AddStringToObject(msg, "cause", cause.c_str());
  return print_free(root);
}

std::string random_hex(size_t bytes) {
  unsigned char buf[32];
  // Each byte becomes two digits, so 32 bytes give 64 characters. A request beyond the buffer or a
  // failing random source gives an empty text, which answer() turns into a failure.
  if (bytes > sizeof buf || corvex_random_bytes(buf, bytes) != 0) return std::string();
  std::string out;
  char two[3];
  for (size_t i = 0; i < bytes; ++i) {
    snprintf(two, sizeof two, "%02x", buf[i]);
    out += two;
  }
  return out;
}

}  // namespace

std::string default_settings_path() {
  return corvex::run_path("/corvex/run/credential/credential.json");
}

std::string answer(const std::string& path, const std::string& role, uint64_t now_ms) {
  std::ifstream f(path);
  if (!f) return failure(100000, "no credentials configured");
  std::stringstream ss;
  ss << f.rdbuf();
  cJSON* root = cJSON_Parse(ss.str().c_str());
  // Frees the parsed tree on each return below. `fail`, `id` and `secret` point into it, so their
  // texts are copied into the answer before it goes.
  std::unique_ptr<cJSON, void (*)(cJSON*)> guard(root, cJSON_Delete);
  if (!cJSON_IsObject(root)) return failure(100000, "credential settings are not JSON");
  // A scripted failure answers every request until the file changes.
  const cJSON* fail = cJSON_GetObjectItemCaseSensitive(root, "fail");
  // Tested before the keys are looked up, so a file that holds nothing but "fail" works. A code
  // that is not a number becomes 100000.
  if (cJSON_IsObject(fail)) {
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(fail, "code");
    const cJSON* cause = cJSON_GetObjectItemCaseSensitive(fail, "cause");
    return failure(cJSON_IsNumber(code) ? code->valueint : 100000,
                   cJSON_IsString(cause) ? cause->valuestring : "failure");
  }
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(root, "accessKeyId");
  const cJSON* secret = cJSON_GetObjectItemCaseSensitive(root, "accessKeySecret");
  if (!cJSON_IsString(id) || !cJSON_IsString(secret))
    return failure(100001, "accessKeyId or accessKeySecret missing");
  // Roles are named in the settings; an unknown role is refused, an empty one takes the
  // gateway's own.
  const cJSON* roles = cJSON_GetObjectItemCaseSensitive(root, "roles");
  if (!role.empty() && cJSON_IsArray(roles)) {
    bool known = false;
    for (const cJSON* r = roles->child; r; r = r->next)
      if (cJSON_IsString(r) && role == r->valuestring) known = true;
    if (!known) return failure(100001, "unknown role");
  }
  const cJSON* life = cJSON_GetObjectItemCaseSensitive(root, "lifetimeSeconds");
  // A lifetime that is absent, not a number, zero or negative falls back to 900 seconds.
  uint64_t lifetime = cJSON_IsNumber(life) && life->valuedouble > 0 ? uint64_t(life->valuedouble)
                                                                    : kDefaultLifetimeS;
  std::string token = random_hex(32);
  if (token.empty()) return failure(100000, "no random source");
  cJSON* out = cJSON_CreateObject();
  cJSON_AddNumberToObject(out, "code", 0);
  cJSON_AddStringToObject(out, "message", "success");
  cJSON* data = cJSON_AddObjectToObject(out, "data");
  cJSON_AddStringToObject(data, "accessKeyId", id->valuestring);
  cJSON_AddStringToObject(data, "accessKeySecret", secret->valuestring);
  cJSON_AddStringToObject(data, "securityToken", token.c_str());
  // Milliseconds: with now_ms at 1,000,000 and the default lifetime, 1,000,000 + 900 * 1000 =
  // 1,900,000. A double holds whole numbers exactly up to 2^53, far above today's clock values.
  cJSON_AddNumberToObject(data, "expiration", double(now_ms + lifetime * 1000));
  return print_free(out);
}

int CredentialService::run() {
  corvex::bus::Error err;
  const int joined = bus_.join(kName, err);
  if (joined != corvex::bus::kServiceOk) {
    SLOG(3, "%s", corvex::bus::Service::join_failure(joined, kName, err).c_str());
    return 1;
  }
  router_.add(kName, "getCredential", [this](Connection& c, const Message& call) {
    corvex::bus::Reader r(call);
    std::string role;
    // The signature must be exactly one string; next_string() looks at the first argument only and
    // would not notice a second.
    if (call.signature() != "s" || !r.next_string(role)) {
      c.send(Message::error_to(call, DBUS_ERROR_INVALID_ARGS, "getCredential takes one string"));
      return;
    }
    std::string text = answer(path_, role, corvex::wall_ms());
    // The answer carries secrets: only the caller and the outcome are logged.
    SLOG(1, "getCredential from %s: %s", call.sender().c_str(),
         text.find("\"code\":0,") != std::string::npos ? "issued" : "refused");
    Message reply = Message::reply_to(call);
    if (reply.append(text)) c.send(reply);
  });
  return bus_.serve(router_) == corvex::bus::kServiceOk ? 0 : 1;
}

}  // namespace credential
