// The SDK's network: plain TCP, or TLS 1.2 through mbedtls verified against a CA certificate.
#ifndef NEXA_NET_H
#define NEXA_NET_H

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <stddef.h>
#include <stdint.h>

namespace nexa {

// Why a connection failed.
enum NetResult {
  kNetOk = 0,
  kNetBadCa = -1,       // the CA certificate does not parse
  kNetConnect = -2,     // resolution or TCP connection failed
  kNetHandshake = -3,   // TLS handshake failed or timed out
  kNetUnverified = -4,  // the server's certificate failed verification
  kNetSetup = -5,       // the TLS library could not be set up
};

class Net {
 public:
  Net();
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // One connection per object. TLS when `ca_pem` is non-empty, else plain TCP. `timeout_ms` bounds
  // each wait for the server during the handshake. Returns a NetResult.
  int connect(const char* host, uint16_t port, const char* ca_pem, uint32_t timeout_ms);
  // Reads up to `n` bytes: the count, 0 when nothing came within `timeout_ms`, -1 on error or
  // when the peer closed.
  int read(uint8_t* dst, size_t n, uint32_t timeout_ms);
  // Writes all `n` bytes; 0 or -1.
  int write(const uint8_t* src, size_t n);
  void close();
  bool is_tls() const { return tls_; }

 private:
  int tls_handshake(const char* host, uint32_t timeout_ms);

  bool open_ = false;
  bool tls_ = false;
  mbedtls_net_context fd_;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
  mbedtls_x509_crt ca_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_entropy_context entropy_;
};

}  // namespace nexa

#endif
