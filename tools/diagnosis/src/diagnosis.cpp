/*
 * Finds out how far a gateway gets towards its cloud service, printing a status line per stage.
 * diagnosis_run() loads the settings, then diagnosis_init() reads identity and endpoint over D-Bus
 * into d.gw, and diagnosis_checkOrvikConnect() tests internet access, DNS, the MQTT port, the
 * certificate and finally the login. The order matters: the domain is built from the product key,
 * and the certificate and login checks reuse the endpoint and CA that check_mqtt_service() fills
 * in. The Diagnosis object carries the shared state, while g_verbose alone is global and gates the
 * log.
 */
#include "diagnosis.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "config_manager_client.h"
#include "corvex/settings.h"
#include "nexa_sdk.h"
#include "screen.h"
#include "slog_macros.h"

namespace netdoctor {

namespace {

// Atomic so that diag_log() can read it without a lock on whichever thread it is called.
std::atomic<bool> g_verbose{false};

// Used both as the name given to the logging library and as the suffix of the bus name, so
// changing it changes both.
constexpr char kModuleName[] = "diagnosis";
constexpr int kConfigTimeoutMs = 1000;
// Four rounds mean at most three pauses, since no pause comes before the first: 3 seconds in all
// with the default config_retry_ms of 1000.
constexpr int kConfigRounds = 4;
constexpr uint32_t kRequestTimeoutMs = 5000;
constexpr uint32_t kKeepaliveMs = 120000;
constexpr size_t kMqttBufferSize = 65536;

#define LOGD(...) DIAG_LOG(SLOG_LEVEL_DEBUG, __VA_ARGS__)
#define LOGI(...) DIAG_LOG(SLOG_LEVEL_INFO, __VA_ARGS__)
#define LOGW(...) DIAG_LOG(SLOG_LEVEL_WARN, __VA_ARGS__)
#define LOGE(...) DIAG_LOG(SLOG_LEVEL_ERROR, __VA_ARGS__)

// Device-SDK messages into the tool's log, by the SDK's level.
void sdk_log_hook(int level, const char* message) {
  // Levels other than warning, info and debug are logged as errors, so an unknown level stands
  // out.
  int mapped = level == NEXA_LOG_WARNING ? SLOG_LEVEL_WARN
               : level == NEXA_LOG_INFO  ? SLOG_LEVEL_INFO
               : level == NEXA_LOG_DEBUG ? SLOG_LEVEL_DEBUG
                                         : SLOG_LEVEL_ERROR;
  // The message is passed as an argument, not as the format, because it may contain percent signs.
  DIAG_LOG(mapped, "%s", message);
}

// Just logs the event and changes no state, so the outcome of the login check does not depend on
// it.
void diagnosis_mqttClientEventHandle(void*, void*, int event, uint32_t packet_id) {
  switch (event) {
    case NEXA_MQTT_EVENT_UNDEF:
      LOGI("undefined event occur.");
      break;
    case NEXA_MQTT_EVENT_DISCONNECT:
      LOGI("MQTT disconnect.");
      break;
    case NEXA_MQTT_EVENT_RECONNECT:
      LOGI("MQTT reconnect.");
      break;
    case NEXA_MQTT_EVENT_SUBCRIBE_SUCCESS:
      LOGI("subscribe success, packet-id=%u", packet_id);
      break;
    case NEXA_MQTT_EVENT_SUBCRIBE_TIMEOUT:
      LOGI("subscribe wait ack timeout, packet-id=%u", packet_id);
      break;
    case NEXA_MQTT_EVENT_SUBCRIBE_NACK:
      LOGI("subscribe nack, packet-id=%u", packet_id);
      break;
    case NEXA_MQTT_EVENT_UNSUBCRIBE_SUCCESS:
      LOGI("unsubscribe success, packet-id=%u", packet_id);
      break;
    case NEXA_MQTT_EVENT_UNSUBCRIBE_TIMEOUT:
      LOGI("unsubscribe timeout, packet-id=%u", packet_id);
      break;
    case NEXA_MQTT_EVENT_UNSUBCRIBE_NACK:
      LOGI("unsubscribe nack, packet-id=%u", packet_id);
      break;
    case NEXA_MQTT_EVENT_PUBLISH_SUCCESS:
      LOGI("publish success, packet-id=%u", packet_id);
      break;
    case NEXA_MQTT_EVENT_PUBLISH_TIMEOUT:
      LOGI("publish timeout, packet-id=%u", packet_id);
      break;
    case NEXA_MQTT_EVENT_PUBLISH_NACK:
      LOGI("publish nack, packet-id=%u", packet_id);
      break;
    case NEXA_MQTT_EVENT_PUBLISH_RECVEIVED:
      LOGI("NEXA_MQTT_EVENT_PUBLISH_RECVEIVED");
      break;
    default:
      LOGI("Should NOT arrive here.");
      break;
  }
}

// ---- bus -----------------------------------------------------------------------------------

DBusConnection* diagnosis_createDbusHandle(const char* suffix) {
  // Accepts at most 31 characters; an empty suffix passes this test.
  if (!suffix || strlen(suffix) >= 32) {
    LOGE("inparams is invalid");
    return nullptr;
  }
  DBusError err;
  dbus_error_init(&err);
  // A private connection belongs to this caller alone, which is what allows fail() and
  // diagnosis_release() to close it. libdbus forbids closing a shared one.
  DBusConnection* conn = dbus_connection_open_private(corvex_bus_address(), &err);
  if (!conn) {
    LOGE("dbus connection create failed: %s", err.message ? err.message : "");
    dbus_error_free(&err);
    return nullptr;
  }
  // Keeps libdbus from ending the process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  // Undoes the open on the later error paths. A private connection has to be closed before its
  // last reference is dropped.
  auto fail = [&]() -> DBusConnection* {
    dbus_error_free(&err);
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return nullptr;
  };
  if (!dbus_bus_register(conn, &err)) {
    if (dbus_error_is_set(&err)) {
      LOGE("dbus connection register failed: %s", err.message);
    } else {
      LOGE("dbus connection register failed");
    }
    return fail();
  }
  const std::string name = std::string("iot.gateway.") + suffix;
  int ret = dbus_bus_request_name(conn, name.c_str(), 0, &err);
  if (dbus_error_is_set(&err)) {
    LOGE("dbus_bus_request_name failed: %s", err.message);
    return fail();
  }
  // Owning the name is not required. With flags 0, a name already held by another process puts
  // this one in the queue, and the connection is still returned.
  if (ret == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) LOGI("dbus connection create successfully");
  dbus_error_free(&err);
  return conn;
}

// Reads `key` into a field of `size` bytes. 0; the configuration service's code when the read
// failed; -2 when the value does not fit (it is never cut: a cut secret signs wrongly).
int read_field(DBusConnection* conn, const char* key, char* field, size_t size) {
  char* value = nullptr;
  int ret = get_config(conn, key, &value, kConfigTimeoutMs);
  if (ret != 0) return ret;
  if (!value) return -1;
  size_t n = strlen(value);
  // The terminating zero needs a byte too: a 33-byte field takes 32 characters, and a value of 33
  // is refused. The field is left untouched on failure.
  if (n >= size) {
    free(value);
    return -2;
  }
  memcpy(field, value, n + 1);
  free(value);
  return 0;
}

void pause_ms(int ms) {
  if (ms > 0) poll(nullptr, 0, ms);
}

// Fills product key, device name and secret in rounds. A failed read ends the round, and the next
// one starts again from the first field, so success means that all three were read in the same
// round.
int diagnosis_getGatewayTriple(Diagnosis& d) {
  struct Field {
    const char* key;
    char* dst;
    size_t size;
    const char* failed;
  } fields[] = {
      {"gw_system_productkey", d.gw.product_key, sizeof d.gw.product_key,
       "get gateway productKey failed: %d"},
      {"gw_system_devicename", d.gw.device_name, sizeof d.gw.device_name,
       "get config deviceName failed: %d"},
      {"gw_system_devicesecret", d.gw.device_secret, sizeof d.gw.device_secret,
       "get config deviceSecret failed: %d"},
  };
  for (int round = 0; round < kConfigRounds; ++round) {
    if (round > 0) pause_ms(d.config_retry_ms);
    bool all = true;
    for (const Field& f : fields) {
      int ret = read_field(d.conn, f.key, f.dst, f.size);
      // A value that is too long ends the whole attempt at once, without further rounds, and is
      // shown to the user even when verbose mode is off.
      if (ret == -2) {
        LOGE("%s is longer than %zu characters", f.key, f.size - 1);
        print_problem(d.out, std::string(f.key) + " is longer than " + std::to_string(f.size - 1) +
                                 " characters; it is refused, not cut short");
        return -1;
      }
      if (ret != 0) {
        LOGW(f.failed, ret);
        all = false;
        break;
      }
    }
    if (!all) continue;
    LOGI("gateway productKey: %s", d.gw.product_key);
    LOGI("gateway deviceName: %s", d.gw.device_name);
    // Logs no more than the first four characters of the secret.
    LOGI("gateway deviceSecret: %.4s******", d.gw.device_secret);
    return 0;
  }
  return -1;
}

// Follows two lookups: the region name selects a second key, whose value is the region id that
// mqtt_domain_for() turns into a domain. A region "abc", for example, leads to the key
// gw_system_region_abc. Needs d.gw.product_key, so diagnosis_getGatewayTriple() must have
// succeeded first.
int diagnosis_getHostAndPort(Diagnosis& d) {
  for (int round = 0; round < kConfigRounds; ++round) {
    if (round > 0) pause_ms(d.config_retry_ms);
    char* region = nullptr;
    int ret = get_config(d.conn, "gw_system_region", &region, kConfigTimeoutMs);
    if (ret != 0) {
      LOGE("get config domain failed: %d", ret);
      continue;
    }
    const std::string key = std::string("gw_system_region_") + region;
    free(region);
    char* cloud_id = nullptr;
    ret = get_config(d.conn, key.c_str(), &cloud_id, kConfigTimeoutMs);
    if (ret != 0) {
      LOGE("get config domain failed: %d", ret);
      continue;
    }
    LOGI("gateway domainName: %s", cloud_id);
    const std::string mqtt_domain = mqtt_domain_for(d.settings, cloud_id);
    free(cloud_id);
    const std::string domain = std::string(d.gw.product_key) + "." + mqtt_domain;
    // Tests mqtt_domain rather than domain, which is not empty even without a match because it
    // holds at least the dot. A missing match or a name over 127 characters returns at once, since
    // this is not treated as a passing read failure.
    if (mqtt_domain.empty() || domain.size() >= sizeof d.gw.domain) {
      LOGE("no MQTT domain for the region id in %s", key.c_str());
      return -1;
    }
    memcpy(d.gw.domain, domain.c_str(), domain.size() + 1);
    LOGI("gateway domain: %s", d.gw.domain);

    ret = read_field(d.conn, "gw_system_as_host", d.gw.host, sizeof d.gw.host);
    if (ret == 0) {
      LOGI("gateway host: %s", d.gw.host);
    } else {
      // Host and port are optional. An unreadable one is emptied and the function still returns 0;
      // endpoint_of() then falls back to the cloud domain.
      d.gw.host[0] = '\0';
      LOGW("get gateway host failed: %d", ret);
    }
    ret = read_field(d.conn, "gw_system_as_port", d.gw.port, sizeof d.gw.port);
    if (ret == 0) {
      LOGI("gateway port: %s", d.gw.port);
    } else {
      d.gw.port[0] = '\0';
      LOGW("get config port failed: %d", ret);
    }
    return 0;
  }
  return -1;
}

// ---- checks ----------------------------------------------------------------------------------

// Connects a TCP socket to `addr` within `timeout_ms`; 0, or -1 with errno set.
int connect_within(const sockaddr* addr, socklen_t len, int timeout_ms) {
  // Non-blocking, so that connect() returns at once and poll() can apply the time limit. A result
  // of -2 tells callers that no socket could be created, as opposed to a failed connection.
  int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -2;
  int ret = connect(fd, addr, len);
  if (ret != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r == 0) {
      errno = ETIMEDOUT;
    } else if (r > 0) {
      // A writable socket means that the attempt has ended, not that it succeeded; SO_ERROR holds
      // the actual outcome. A refused connection, for example, gives ECONNREFUSED here and -1 as
      // the result.
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      errno = soerr;
      ret = soerr == 0 ? 0 : -1;
    }
  }
  // close() may overwrite errno, which the callers print.
  int saved = errno;
  close(fd);
  errno = saved;
  return ret == 0 ? 0 : -1;
}

// Connects to a numeric IPv4 address, so the result does not depend on name resolution, which
// check_dns() tests next.
bool check_extranet(Diagnosis& d) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(d.settings.probe_port));
  inet_pton(AF_INET, d.settings.probe_address.c_str(), &sa.sin_addr);
  int r =
      connect_within(reinterpret_cast<sockaddr*>(&sa), sizeof sa, d.settings.connect_timeout_ms);
  if (r == -2) {
    LOGE("create socket failed: %s", strerror(errno));
    return false;
  }
  if (r != 0) {
    LOGE("socket connect failed: %s", strerror(errno));
    return false;
  }
  return true;
}

bool check_dns(Diagnosis& d) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike. The stream hint avoids getting the same address once per socket
  // type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int ret = getaddrinfo(d.settings.default_region_domain.c_str(), nullptr, &hints, &res);
  if (ret != 0) {
    LOGE("getaddrinfo: %s", gai_strerror(ret));
    return false;
  }
  bool found = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    // The numeric flag turns the address into text without a reverse lookup. One address that
    // converts is enough to pass; a failed one is logged and skipped.
    ret = getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if (ret != 0) {
      LOGE("getnameinfo: %s", gai_strerror(ret));
      continue;
    }
    LOGD("%s: %s", d.settings.default_region_domain.c_str(), text);
    found = true;
  }
  freeaddrinfo(res);
  return found;
}

// Host and port of the MQTT checks: the configured pair when both are set, else the cloud
// domain and the authentication step's port.
struct Endpoint {
  std::string host;
  std::string port_text;
  int port = 0;
};

Endpoint endpoint_of(const Diagnosis& d, const nexa_conn_info_t& info) {
  Endpoint e;
  // Both parts must be set: a host without a port, or the reverse, is ignored in favour of the
  // cloud pair.
  if (d.gw.host[0] && d.gw.port[0]) {
    e.host = d.gw.host;
    e.port_text = d.gw.port;
    char* end = nullptr;
    long v = strtol(d.gw.port, &end, 10);
    // The whole text must be a number from 1 to 65535: "1883" gives 1883, while "1883x" and
    // "70000" give 0, which check_mqtt_service() rejects. port_text keeps the configured text for
    // messages.
    e.port = (*end == '\0' && v > 0 && v <= 65535) ? int(v) : 0;
  } else {
    e.host = d.gw.domain;
    e.port = info.port;
    e.port_text = std::to_string(info.port);
  }
  return e;
}

// Gets the login data from the SDK, settles the endpoint and passes as soon as one of its
// addresses accepts a TCP connection. info, ep and d.gw.ca_cert are outputs that check_cert() and
// check_login() rely on.
bool check_mqtt_service(Diagnosis& d, nexa_conn_info_t& info, Endpoint& ep) {
  if (nexa_setup_conn_info(d.gw.product_key, d.gw.device_name, d.gw.device_secret, &info) != 0) {
    LOGE("orvik-SDK AUTH request failed!");
    return false;
  }
  d.gw.ca_cert = info.pub_key;
  ep = endpoint_of(d, info);
  if (ep.port == 0) {
    LOGE("unknown hostAddr: %s:%s", ep.host.c_str(), ep.port_text.c_str());
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(ep.host.c_str(), nullptr, &hints, &res) != 0) {
    LOGE("unknown hostAddr: %s", ep.host.c_str());
    return false;
  }
  bool ok = false;
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    char ip[NI_MAXHOST] = "";
    getnameinfo(a->ai_addr, a->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST);
    // The lookup was made without a service name, so the port has to be written into each address,
    // in network byte order. Other address families are skipped.
    if (a->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port = htons(uint16_t(ep.port));
    } else if (a->ai_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_port = htons(uint16_t(ep.port));
    } else {
      continue;
    }
    LOGI("MQTT Servier Ip: %s, port: %d", ip, ep.port);
    int r = connect_within(a->ai_addr, a->ai_addrlen, d.settings.connect_timeout_ms);
    if (r == -2) {
      LOGE("socket create failed");
    } else if (r == 0) {
      LOGI("socket connect successfully");
      ok = true;
    } else {
      LOGE("socket connect failed: %s", strerror(errno));
    }
  }
  freeaddrinfo(res);
  return ok;
}

// Does its own connection and handshake, apart from the TCP test before it. A null or empty CA
// counts as a failure in nexa_tls_check().
bool check_cert(Diagnosis& d, const Endpoint& ep) {
  return nexa_tls_check(ep.host.c_str(), uint16_t(ep.port), d.gw.ca_cert,
                        uint32_t(d.settings.tls_timeout_ms)) == 0;
}

bool check_login(Diagnosis& d, const nexa_conn_info_t& info, const Endpoint& ep) {
  // The client works in these two 64 KiB buffers and is handed pointers into ep as well, so it is
  // destroyed before the function returns and they go away.
  std::vector<char> rbuf(kMqttBufferSize), wbuf(kMqttBufferSize);
  iotx_mqtt_param_t p{};
  p.port = uint16_t(ep.port);
  p.host = ep.host.c_str();
  p.client_id = info.client_id;
  p.username = info.username;
  p.password = info.password;
  p.pub_key = d.gw.ca_cert;
  p.request_timeout_ms = kRequestTimeoutMs;
  p.clean_session = 0;
  p.keepalive_interval_ms = kKeepaliveMs;
  p.pread_buf = rbuf.data();
  p.read_buf_size = rbuf.size();
  p.pwrite_buf = wbuf.data();
  p.write_buf_size = wbuf.size();
  p.handle_event = diagnosis_mqttClientEventHandle;
  p.log_hook = sdk_log_hook;
  // Getting a client back is the whole test; nothing is published or subscribed here.
  void* client = IOT_MQTT_Construct(&p);
  if (!client) {
    LOGE("MQTT construct failed");
    return false;
  }
  LOGI("MQTT construct successfully");
  IOT_MQTT_Destroy(&client);
  return true;
}

}  // namespace

void diag_set_verbose(bool on) {
  // The logging library is initialised just when verbose mode is on. diag_log() returns early
  // otherwise, so it does not reach an uninitialised library.
  g_verbose = on;
  if (on) log_init(kModuleName, 0, 0, 0);
}

void diag_log(int level, const char* file, const char* func, int line, const char* fmt, ...) {
  if (!g_verbose) return;
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  // Messages longer than 2047 characters are cut. The finished text is then passed through "%s" so
  // that percent signs in it are not read as a format again.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  log_print(level, "color", "tag", file, func, line, "%s", text);
}

// Reads single bytes straight from the descriptor and takes the first lower-case y or n. For the
// input "x", newline, "y", the first two bytes each write a backspace and the third returns true.
// A read error other than an interrupted call counts as "n".
bool read_confirmation(int fd, FILE* out) {
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == 'y') return true;
    if (c == 'n') return false;
    fputc('\b', out);
    fflush(out);
  }
}

int diagnosis_init(Diagnosis& d) {
  // Installed before other SDK calls so that their messages reach this log.
  nexa_set_log_hook(sdk_log_hook);
  d.conn = diagnosis_createDbusHandle(kModuleName);
  if (!d.conn) {
    LOGE("dbus connect failed");
    LOGE("diagnosis init failed");
    return -1;
  }
  bool ok = diagnosis_getGatewayTriple(d) == 0;
  print_status(d.out, "Get gatewayTriple", ok);
  if (ok) {
    ok = diagnosis_getHostAndPort(d) == 0;
    print_status(d.out, "Get gatewayDomain", ok);
  }
  // The SDK gets its region domain and CA here, ahead of nexa_setup_conn_info() in the MQTT check.
  if (ok)
    nexa_set_cloud_profile(d.settings.default_region_domain.c_str(), d.settings.ca_pem.c_str());
  LOGI(ok ? "diagnosis init successfully" : "diagnosis init failed");
  return ok ? 0 : -1;
}

int diagnosis_checkOrvikConnect(Diagnosis& d) {
  if (!check_extranet(d)) {
    print_status(d.out, "Extranet state", false);
    return -1;
  }
  print_status(d.out, "Extranet state", true);
  if (!check_dns(d)) {
    print_status(d.out, "DNS Service state", false);
    return -1;
  }
  print_status(d.out, "DNS Service state", true);
  // Shared by the remaining checks so that they test the same endpoint. Both must outlive
  // check_login(), which passes pointers into them to the client.
  nexa_conn_info_t info{};
  Endpoint ep;
  if (!check_mqtt_service(d, info, ep)) {
    print_status(d.out, "MQTT Service state", false);
    return -1;
  }
  print_status(d.out, "MQTT Service state", true);
  if (!check_cert(d, ep)) {
    print_status(d.out, "Orvik Cert", false);
    return -1;
  }
  print_status(d.out, "Orvik Cert", true);

  fprintf(d.out, "Warning: Inspection of Orvik connection will offline edge-gateway(y or n)\n");
  // The prompt has no further output behind it to push it out, so it must be flushed before the
  // read blocks.
  fflush(d.out);
  // Declining is not a failure: the result is 0, and diagnosis_run() prints no closing note. End
  // of input has the same effect.
  if (!read_confirmation(d.in_fd, d.out)) return 0;

  print_identity(d.out, d.gw.product_key, d.gw.device_name, d.gw.device_secret, ep.host.c_str(),
                 ep.port_text.c_str());
  bool ok = check_login(d, info, ep);
  print_status(d.out, "Orvik Connect", ok);
  return ok ? 0 : -1;
}

void diagnosis_release(Diagnosis& d) {
  if (d.conn) {
    dbus_connection_close(d.conn);
    dbus_connection_unref(d.conn);
    // Clearing the pointer makes a second call harmless.
    d.conn = nullptr;
  }
}

void diagnosis_run(Diagnosis& d) {
  print_opening(d.out);
  std::string error;
  int ret = load_settings(settings_path(), d.settings, error);
  if (ret != 0) {
    print_problem(d.out, "settings: " + error);
  } else {
    ret = diagnosis_init(d);
    if (ret == 0) ret = diagnosis_checkOrvikConnect(d);
  }
  // The note is printed after a failed run without verbose mode, including one that failed on its
  // settings.
  if (ret != 0 && !d.verbose) print_note(d.out);
  // Reached on success and failure alike, because diagnosis_init() can fail after opening the bus
  // and leaves the connection for this call to close.
  diagnosis_release(d);
}

}  // namespace netdoctor
