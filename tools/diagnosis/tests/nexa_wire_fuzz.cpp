// Fuzzes what a broker sends the login: the MQTT packet reader and CONNACK decoder, and the
// TLS client handshake fed with the input as the server's records.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "mqtt_packet.h"
#include "nexa_sdk.h"

namespace {

// Runs each input through one of two parsers as if it had arrived from the network. Feed holds the
// bytes and the read position, and feed_read and bio_recv hand them out in order, so at never
// passes size. LLVMFuzzerTestOneInput strips the first byte and gives the rest to fuzz_mqtt or
// fuzz_tls, which each start a new Feed at position 0.
struct Feed {
  const uint8_t* data;
  size_t size;
  size_t at;
};

// Returns fewer bytes than asked near the end and 0 once nothing is left. With size 5 and at 3, a
// request for 4 copies 2 and moves at to 5.
int feed_read(void* ctx, uint8_t* dst, size_t n) {
  auto* f = static_cast<Feed*>(ctx);
  size_t k = n < f->size - f->at ? n : f->size - f->at;
  memcpy(dst, f->data + f->at, k);
  f->at += k;
  return int(k);
}

int bio_send(void*, const unsigned char*, size_t len) { return int(len); }

// The end of the input becomes an error that the handshake loop does not retry, so the loop stops
// there.
int bio_recv(void* ctx, unsigned char* buf, size_t len) {
  auto* f = static_cast<Feed*>(ctx);
  if (f->at >= f->size) return MBEDTLS_ERR_SSL_CONN_EOF;
  return feed_read(ctx, buf, len);
}

// A deterministic generator: the handshake is fuzzed, not the randomness.
int fixed_rng(void*, unsigned char* out, size_t len) {
  memset(out, 0x5a, len);
  return 0;
}

// Reads up to 12 packets from one input and stops at the first result that is not positive.
void fuzz_mqtt(const uint8_t* data, size_t size) {
  Feed f{data, size, 0};
  std::vector<uint8_t> buf(256);
  for (int i = 0; i < 12; ++i) {
    uint8_t type = 0;
    int n = nexa::read_packet(feed_read, &f, buf.data(), buf.size(), &type);
    if (n <= 0) break;
    uint8_t session = 0, code = 0;
    if (type == nexa::kConnack &&
        nexa::deserialize_connack(buf.data(), size_t(n), &session, &code) == 0)
      (void)nexa::connack_text(code);
  }
}

void fuzz_tls(const uint8_t* data, size_t size) {
  static mbedtls_x509_crt ca;
  // Runs once per process, so the certificate is parsed on the first TLS input and shared by later
  // ones.
  static bool loaded = [] {
    mbedtls_x509_crt_init(&ca);
    const char* pem = nexa_builtin_ca_cert();
    // The PEM parser requires the terminating zero to be counted in the length.
    return mbedtls_x509_crt_parse(&ca, reinterpret_cast<const unsigned char*>(pem),
                                  strlen(pem) + 1) == 0;
  }();
  if (!loaded) return;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config_init(&conf);
  mbedtls_ssl_init(&ssl);
  if (mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) == 0) {
    // Version 3.3 on the wire is TLS 1.2; minimum and maximum are both pinned to it.
    mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
    mbedtls_ssl_conf_rng(&conf, fixed_rng, nullptr);
    Feed f{data, size, 0};
    if (mbedtls_ssl_setup(&ssl, &conf) == 0 && mbedtls_ssl_set_hostname(&ssl, "localhost") == 0) {
      mbedtls_ssl_set_bio(&ssl, &f, bio_send, bio_recv, nullptr);
      int ret;
      do {
        ret = mbedtls_ssl_handshake(&ssl);
      } while (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE);
      (void)mbedtls_ssl_get_verify_result(&ssl);
    }
  }
  // Both objects were initialised before any step that can fail, so these calls are valid on every
  // path.
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&conf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the target so that one corpus serves both.
  if (data[0] & 1) {
    fuzz_mqtt(data + 1, size - 1);
  } else {
    fuzz_tls(data + 1, size - 1);
  }
  return 0;
}
