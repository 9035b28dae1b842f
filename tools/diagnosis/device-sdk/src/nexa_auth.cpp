// Device identity, cloud profile and the authentication step: host, port, client id, user
// name and password derived from a device trinity, the password an HMAC-SHA1 signature.
#include <mbedtls/md.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "nexa_internal.h"
#include "nexa_log.h"

namespace {

// Goes into both the signed text and the client id. The two must agree, so they share this
// constant.
constexpr char kTimestamp[] = "2524608000000";
constexpr char kPartnerId[] = "aksqiku.jnbg.nhbszoz-zm";
constexpr char kModuleId[] = "xvnqjqv.uzlj.zkkcmf-lz";
constexpr char kDefaultDomain[] = "iot-as-mqtt.cn-east.orvikcloud.com";
constexpr int kMqttPort = 1883;
constexpr size_t kHmacBlock = 64;
constexpr size_t kMaxSignSource = 512;

struct DeviceInfo {
  bool created = false;
  char product_key[NEXA_PRODUCT_KEY_LEN + 1] = {};
  char device_name[NEXA_DEVICE_NAME_LEN + 1] = {};
  char device_secret[NEXA_DEVICE_SECRET_LEN + 1] = {};
  char device_id[NEXA_DEVICE_ID_LEN + 1] = {};
  int hardware_identity = 0;
};

// Guards g_info, g_domain and g_ca. It is not recursive, so a function holding it must not call
// another one here that locks it.
std::mutex g_mu;
DeviceInfo g_info;
std::string g_domain = kDefaultDomain;
// Borrowed from the caller, unlike g_domain, which is a copy. Null stands for the built-in
// certificate.
const char* g_ca = nullptr;

// Copies `src` into a field of `size` bytes; false (nothing copied) when it does not fit.
bool copy_field(char* dst, size_t size, const char* src) {
  size_t n = strlen(src);
  // Equality fails too, since the terminator needs a byte: a product key of 20 characters fits its
  // 21-byte field, one of 21 does not.
  if (n >= size) return false;
  memcpy(dst, src, n + 1);
  return true;
}

// Cuts `text` at the first "||" it contains.
void cut_double_bar(char* text) {
  // The bars go as well: "ab||cd" becomes "ab". Text without a double bar stays as it is.
  if (char* p = strstr(text, "||")) *p = '\0';
}

// Judges an snprintf result, which is the length the whole text needed. For a 64-byte buffer 63
// passes, while 64 means that the last character was cut.
bool fits(int n, size_t size) { return n >= 0 && size_t(n) < size; }

}  // namespace

extern "C" void nexa_set_cloud_profile(const char* default_domain, const char* ca_cert_pem) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_domain = (default_domain && *default_domain) ? default_domain : kDefaultDomain;
  g_ca = (ca_cert_pem && *ca_cert_pem) ? ca_cert_pem : nullptr;
}

const char* nexa_profile_ca(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_ca ? g_ca : nexa_builtin_ca_cert();
}

extern "C" int nexa_device_info_create(const char* product_key, const char* device_name,
                                       const char* device_secret, int hardware_identity) {
  if (!product_key || !device_name || !device_secret) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  // Test and store happen under one lock, so of two threads creating at once only one succeeds.
  if (g_info.created) {
    nexa_warn("device_info already created, return!");
    return -1;
  }
  // Filled aside and stored as the last step, so a text that does not fit leaves g_info untouched.
  // The joined id needs at most 20 + 1 + 32 = 53 characters once both parts have fitted.
  DeviceInfo info;
  if (!copy_field(info.product_key, sizeof info.product_key, product_key) ||
      !copy_field(info.device_name, sizeof info.device_name, device_name) ||
      !copy_field(info.device_secret, sizeof info.device_secret, device_secret) ||
      !fits(snprintf(info.device_id, sizeof info.device_id, "%s.%s", product_key, device_name),
            sizeof info.device_id)) {
    nexa_err("set device info failed");
    return -1;
  }
  info.hardware_identity = hardware_identity;
  info.created = true;
  g_info = info;
  return 0;
}

extern "C" void nexa_device_info_destroy(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  // A default-constructed value clears the texts along with `created`, and the accessors below
  // return "" again.
  g_info = DeviceInfo();
}

// Returns a copy made under the lock, which stays valid when the identity is destroyed later. An
// empty result tells the caller that there is no identity.
std::string nexa_device_secret(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_info.created ? g_info.device_secret : "";
}

std::string nexa_device_product_key(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_info.created ? g_info.product_key : "";
}

std::string nexa_device_name(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_info.created ? g_info.device_name : "";
}

int nexa_hmac_sha1_hex(const char* msg, size_t msg_len, const char* key, size_t key_len,
                       char out[41]) {
  // HMAC would accept a longer key by hashing it first; here it is an error instead, which also
  // limits the device secret to 64 bytes.
  if (key_len > kHmacBlock) {
    nexa_err("key_len > size(%d) of array", int(kHmacBlock));
    return -1;
  }
  unsigned char digest[20];
  const mbedtls_md_info_t* sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
  if (!sha1 || mbedtls_md_hmac(sha1, reinterpret_cast<const unsigned char*>(key), key_len,
                               reinterpret_cast<const unsigned char*>(msg), msg_len, digest) != 0)
    return -1;
  static const char hex[] = "0123456789abcdef";
  // Each byte gives two digits, high half first: 0xa7 becomes 'a', '7'. The 20 bytes fill out[0]
  // to out[39], leaving out[40] for the terminator.
  for (int i = 0; i < 20; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0xf];
  }
  out[40] = '\0';
  return 0;
}

// The authentication step proper: every value from the arguments, nothing cut short.
static int nexa_guider_authenticate(const char* pk, const char* dn, const char* ds,
                                    int hardware_identity, nexa_conn_info_t* info) {
  // Rebuilt from the arguments and not read from g_info, which may hold another trinity.
  char device_id[NEXA_DEVICE_ID_LEN + 1];
  if (!fits(snprintf(device_id, sizeof device_id, "%s.%s", pk, dn), sizeof device_id)) {
    nexa_err("set device info failed");
    return -1;
  }
  const int secure_mode = hardware_identity ? 8 : 2;

  char source[kMaxSignSource];
  // Names and values are joined without separators: "pk1" and "dev1" give
  // "clientIdpk1.dev1deviceNamedev1productKeypk1timestamp" and then the timestamp. The signature
  // covers these exact bytes, so another order or spelling yields another password.
  int n = snprintf(source, sizeof source, "clientId%sdeviceName%sproductKey%stimestamp%s",
                   device_id, dn, pk, kTimestamp);
  if (!fits(n, sizeof source)) return -1;
  char signature[41];
  if (nexa_hmac_sha1_hex(source, size_t(n), ds, strlen(ds), signature) != 0) return -1;
  nexa_debug("| source: %s (%d)", source, n);
  nexa_debug("| method: %s", "hmacsha1");
  // The signature is the password of the MQTT login: only its start is logged.
  nexa_debug("| signature: %.4s**** (%d)", signature, 40);

  // Copied in a short locked block, so a profile change cannot disturb the formatting. The lock
  // has to be released before nexa_profile_ca() below, which takes it again.
  std::string domain;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    domain = g_domain;
  }
  const std::string partner = std::string(",partner_id=") + kPartnerId;
  const std::string module = std::string(",module_id=") + kModuleId;
  // Collected in a local and copied to `*info` at the end, so the caller's structure is unchanged
  // on failure.
  nexa_conn_info_t out{};
  out.port = kMqttPort;
  if (!fits(snprintf(out.host, sizeof out.host, "%s.%s", pk, domain.c_str()), sizeof out.host) ||
      !fits(snprintf(out.username, sizeof out.username, "%s&%s", dn, pk), sizeof out.username) ||
      !fits(snprintf(out.password, sizeof out.password, "%s", signature), sizeof out.password) ||
      !fits(snprintf(out.client_id, sizeof out.client_id,
                     "%s|securemode=%d,timestamp=%s,signmethod=hmacsha1,gw=%d%s%s|", device_id,
                     secure_mode, kTimestamp, 0, partner.c_str(), module.c_str()),
            sizeof out.client_id)) {
    nexa_err("connection parameters do not fit their fields");
    return -1;
  }
  cut_double_bar(out.host);
  cut_double_bar(out.username);
  cut_double_bar(out.password);
  cut_double_bar(out.client_id);
  out.pub_key = nexa_profile_ca();

  nexa_debug("-----------------------------------------");
  nexa_debug("%16s : %-s", "Host", out.host);
  nexa_debug("%16s : %d", "Port", out.port);
  nexa_debug("%16s : %-s", "UserName", out.username);
  nexa_debug("%16s : %-s", "ClientID", out.client_id);
  nexa_debug("-----------------------------------------");
  *info = out;
  return 0;
}

extern "C" int nexa_setup_conn_info(const char* product_key, const char* device_name,
                                    const char* device_secret, nexa_conn_info_t* info) {
  struct {
    const char* name;
    const char* value;
  } args[] = {
      {"product_key", product_key}, {"device_name", device_name}, {"device_secret", device_secret}};
  // Stops at the first null or empty argument and names it in the log, before anything is derived.
  for (const auto& a : args) {
    if (!a.value) {
      nexa_err("Invalid argument, %s = %p", a.name, static_cast<const void*>(a.value));
      return -1;
    }
    if (!*a.value) {
      nexa_err("Invalid argument, %s = '%s'", a.name, a.value);
      return -1;
    }
  }
  if (!info) {
    nexa_err("Invalid argument, %s = %p", "info_ptr", static_cast<void*>(info));
    return -1;
  }
  // The 0 selects securemode=2. Derivation comes before the identity is created, so a trinity that
  // fails here leaves no identity behind.
  if (nexa_guider_authenticate(product_key, device_name, device_secret, 0, info) != 0) return -1;
  // The identity feeds the client's start-up; a second trinity in one process keeps the first
  // identity there but still gets its own parameters above.
  bool have;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    have = g_info.created;
  }
  // Called with the lock released, since it takes the lock itself. Another thread may create an
  // identity in between; this call then only logs a warning, and its result is ignored because
  // `info` is already filled.
  if (!have) nexa_device_info_create(product_key, device_name, device_secret, 0);
  return 0;
}

const char* nexa_partner_id(void) { return kPartnerId; }
const char* nexa_module_id(void) { return kModuleId; }
