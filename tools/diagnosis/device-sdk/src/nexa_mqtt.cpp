// The MQTT client of the login: construction connects and reports, release disconnects.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>
#include <string>

#include "mqtt_packet.h"
#include "nexa_internal.h"
#include "nexa_log.h"
#include "nexa_net.h"

namespace {

constexpr uint32_t kMinRequestTimeoutMs = 500;
constexpr uint32_t kMaxRequestTimeoutMs = 5000;
constexpr uint32_t kDefaultRequestTimeoutMs = 2000;
constexpr uint32_t kMinKeepaliveS = 60;
constexpr uint32_t kMaxKeepaliveS = 180;
constexpr int kMaxPacketsBeforeConnack = 10;

// State of one connection. `params` is a shallow copy, so the texts and buffers it points to
// remain the caller's. The two interval fields hold the adjusted values and are the ones to use,
// not the raw requests in `params`. `keepalive_started_s` stays -1 until the broker has accepted.
struct Client {
  nexa::Net net;
  iotx_mqtt_param_t params{};
  uint32_t request_timeout_ms = 0;
  uint32_t keepalive_s = 0;
  int64_t keepalive_started_s = -1;
  unsigned packet_id_seed = 0;
};

// The monotonic clock does not jump when the system time is set.
int64_t mono_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// Adapts Net::read to the callback of read_packet, with the Client as context. Each call passes
// the full request time-out, so the limit applies to one read and not to a whole packet.
int net_read(void* ctx, uint8_t* dst, size_t n) {
  auto* c = static_cast<Client*>(ctx);
  return c->net.read(dst, n, c->request_timeout_ms);
}

bool check_present(const void* p, const char* name) {
  if (!p) {
    nexa_err("Invalid argument, %s = %p", name, p);
    return false;
  }
  return true;
}

bool check_text(const char* s, const char* name) {
  if (!check_present(s, name)) return false;
  if (!*s) {
    nexa_err("Invalid argument, %s = '%s'", name, s);
    return false;
  }
  return true;
}

// The SDK's own non-cryptographic randomness (packet identifiers); TLS draws from mbedtls'
// entropy source instead.
int nexa_mc_calc_random_init(Client* c) {
  std::string secret = nexa_device_secret();
  // An identity must therefore exist before a client is constructed; nexa_setup_conn_info normally
  // creates it.
  if (secret.empty()) return -1;
  unsigned sum = 0;
  // Adds up the byte values, so "ab" gives 97 + 98 = 195, to which the clock's seconds are added.
  for (unsigned char ch : secret) sum += ch;
  c->packet_id_seed = sum + unsigned(mono_s());
  return 0;
}

// Waits for the CONNACK; 0 when the broker accepted the connection.
int wait_connack(Client* c) {
  auto* buf = reinterpret_cast<uint8_t*>(c->params.pread_buf);
  for (int i = 0; i <= kMaxPacketsBeforeConnack; ++i) {
    uint8_t type = 0;
    int len = nexa::read_packet(net_read, c, buf, c->params.read_buf_size, &type);
    // Zero, a time-out, ends the wait just like an error: there is no second try.
    if (len <= 0) {
      nexa_err("readPacket error,result = %d", len);
      return -1;
    }
    // Another packet type is dropped, but it uses up one of the limited turns.
    if (type != nexa::kConnack) continue;
    uint8_t session = 0, rc = 0;
    if (nexa::deserialize_connack(buf, size_t(len), &session, &rc) != 0) {
      nexa_err("connect ack is error");
      nexa_err("recvConnackProc error,result = %d", -1);
      return -1;
    }
    if (rc != 0) {
      nexa_err("connection refused by the broker: %s (CONNACK return code %u)",
               nexa::connack_text(rc), unsigned(rc));
      // Shifted below zero for the log: return code 5 appears as -6. The caller gets -1 for every
      // refusal.
      nexa_err("recvConnackProc error,result = %d", -int(rc) - 1);
      return -1;
    }
    nexa_info("mqtt connect success!");
    return 0;
  }
  nexa_err("wait connack exceeds maximum of %d", kMaxPacketsBeforeConnack);
  return -1;
}

int mqtt_connect(Client* c) {
  const iotx_mqtt_param_t& p = c->params;
  int ret = c->net.connect(p.host, p.port, p.pub_key, c->request_timeout_ms);
  if (ret != nexa::kNetOk) {
    nexa_err("TCP or TLS Connection failed");
    return -1;
  }
  nexa_info("connect to %s:%u, client id: %s, user name: %s", p.host, unsigned(p.port), p.client_id,
            p.username);
  // The keep-alive has already been limited to 60 to 180 s, so the cast to 16 bits loses nothing.
  nexa::ConnectData data{p.client_id, p.username, p.password, uint16_t(c->keepalive_s),
                         p.clean_session != 0};
  auto* wbuf = reinterpret_cast<uint8_t*>(p.pwrite_buf);
  int len = nexa::serialize_connect(wbuf, p.write_buf_size, data);
  // Only an accepted CONNACK returns from inside this chain. The other branches fall through to
  // the common close, so the caller never has to close after a failure.
  if (len <= 0) {
    nexa_err("Serialize connect packet failed,len = %d", len);
  } else if (c->net.write(wbuf, size_t(len)) != 0) {
    nexa_err("send connect packet failed");
  } else if (wait_connack(c) == 0) {
    c->keepalive_started_s = mono_s();
    return 0;
  }
  nexa_err("wait connect ACK timeout, or receive a ACK indicating error!");
  c->net.close();
  return -1;
}

// QoS 0 has no acknowledgement: 0 means that the packet was written, not that the broker took it.
int publish_qos0(Client* c, const char* topic, const std::string& payload) {
  auto* wbuf = reinterpret_cast<uint8_t*>(c->params.pwrite_buf);
  int len = nexa::serialize_publish_qos0(wbuf, c->params.write_buf_size, topic, payload.data(),
                                         payload.size());
  if (len <= 0) return -1;
  return c->net.write(wbuf, size_t(len)) == 0 ? 0 : -1;
}

// The identity report every gateway publishes right after connecting.
int report_mid(Client* c) {
  const char* mid = nexa_module_id();
  const char* pid = nexa_partner_id();
  if (!*mid || !*pid) return 0;
  nexa_debug("MID Report: started in MQTT");
  // Taken from the process-wide identity and not from the client's parameters, so with a second
  // trinity the report still names the first one.
  const std::string pk = nexa_device_product_key();
  const std::string dn = nexa_device_name();
  char topic[256];
  int n =
      snprintf(topic, sizeof topic, "%s/sys/%s/%s/thing/status/update", "", pk.c_str(), dn.c_str());
  // A cut topic would address something else, so it counts as a failure. "pk1" and "dev1" give
  // "/sys/pk1/dev1/thing/status/update".
  if (n < 0 || size_t(n) >= sizeof topic) {
    nexa_err("generate topic name of info failed");
    return -1;
  }
  std::string payload = "{\"id\":\"" + pk + "_" + dn + "_mid\",\"params\":{\"_sys_device_mid\":\"" +
                        mid + "\",\"_sys_device_pid\":\"" + pid + "\"}}";
  nexa_debug("MID Report: json data = '%s'", payload.c_str());
  nexa_debug("MID Report: topic name = '%s'", topic);
  int ret = publish_qos0(c, topic, payload);
  if (ret != 0) nexa_err("publish failed");
  nexa_debug("MID Report: finished, IOT_MQTT_Publish() = %d", ret);
  return ret;
}

}  // namespace

uint32_t nexa_effective_request_timeout_ms(uint32_t requested_ms) {
  // A value outside the range is replaced by the default, not moved to the nearer bound: 499 and
  // 6000 both give 2000.
  return (requested_ms >= kMinRequestTimeoutMs && requested_ms <= kMaxRequestTimeoutMs)
             ? requested_ms
             : kDefaultRequestTimeoutMs;
}

uint32_t nexa_effective_keepalive_s(uint32_t requested_ms) {
  // Rounds down to whole seconds before comparing: 59999 ms counts as 59 and is raised to 60,
  // while 180999 ms counts as 180 and passes. Unlike the request time-out, a value out of range
  // moves to the nearer bound.
  uint32_t keepalive = requested_ms / 1000;
  if (keepalive < kMinKeepaliveS) {
    nexa_warn("Input heartbeat interval(%u ms) < Allowed minimum(%u ms)", unsigned(requested_ms),
              unsigned(kMinKeepaliveS * 1000));
    nexa_warn("Reset heartbeat interval => %u Millisecond", unsigned(kMinKeepaliveS * 1000));
    return kMinKeepaliveS;
  }
  if (keepalive > kMaxKeepaliveS) {
    nexa_warn("Input heartbeat interval(%u ms) > Allowed maximum(%u ms)", unsigned(requested_ms),
              unsigned(kMaxKeepaliveS * 1000));
    nexa_warn("Reset heartbeat interval => %u Millisecond", unsigned(kMaxKeepaliveS * 1000));
    return kMaxKeepaliveS;
  }
  return keepalive;
}

extern "C" void* IOT_MQTT_Construct(iotx_mqtt_param_t* p) {
  if (!check_present(p, "pInitParams")) return nullptr;
  // Installed before the other checks so that their messages reach the hook. It is process-wide
  // and stays in place after this client is gone, even when construction fails.
  if (p->log_hook) nexa_set_log_hook(p->log_hook);
  if (!check_present(p->pwrite_buf, "pInitParams->pwrite_buf") ||
      !check_present(p->pread_buf, "pInitParams->pread_buf") ||
      !check_text(p->host, "pInitParams->host") ||
      !check_text(p->client_id, "pInitParams->client_id") ||
      !check_text(p->username, "pInitParams->username") ||
      !check_text(p->password, "pInitParams->password"))
    return nullptr;
  // The caller may be plain C, so a failed allocation has to become a null result and not an
  // exception.
  Client* c = new (std::nothrow) Client;
  if (!c) {
    nexa_err("not enough memory.");
    return nullptr;
  }
  c->params = *p;
  c->request_timeout_ms = nexa_effective_request_timeout_ms(p->request_timeout_ms);
  c->keepalive_s = nexa_effective_keepalive_s(p->keepalive_interval_ms);
  // Runs before any network traffic, so a missing identity fails without a connection being
  // opened.
  if (nexa_mc_calc_random_init(c) != 0) {
    nexa_err("nexa_mc_calc_random_init failed");
    delete c;
    return nullptr;
  }
  nexa_info("MQTT init success!");
  // On failure mqtt_connect has already closed the network, which leaves only the memory to
  // release.
  if (mqtt_connect(c) != 0) {
    delete c;
    return nullptr;
  }
  // The report is part of construction: if it fails, the accepted connection is given up, and this
  // time the network must be closed here.
  if (report_mid(c) != 0) {
    c->net.close();
    delete c;
    return nullptr;
  }
  return c;
}

extern "C" int IOT_MQTT_Destroy(void** handle) {
  // The handle is set to null at the end, so a second call with the same variable returns -1 and
  // does not free twice.
  if (!handle || !*handle) return -1;
  Client* c = static_cast<Client*>(*handle);
  uint8_t pkt[2];
  int len = nexa::serialize_disconnect(pkt, sizeof pkt);
  // The result is ignored because the network is closed next in either case.
  if (len > 0) c->net.write(pkt, size_t(len));
  c->net.close();
  nexa_info("mqtt disconnect!");
  // The handler runs after the network is closed but before the client is freed, so the pointer it
  // receives is valid only during the call.
  if (c->params.handle_event)
    c->params.handle_event(c->params.event_context, c, NEXA_MQTT_EVENT_DISCONNECT, 0);
  delete c;
  *handle = nullptr;
  nexa_info("mqtt release!");
  return 0;
}
