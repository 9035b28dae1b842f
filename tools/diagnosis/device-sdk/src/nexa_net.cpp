/*
 * Opens one client connection, plain TCP or TLS 1.2, and moves bytes over it through mbedtls.
 * connect() picks the kind from the CA text, opens the socket and, for TLS, hands over to
 * tls_handshake(); read() and write() then choose their path by tls_. open_ records that fd_ holds
 * a live socket: without it read() and write() fail and close() does nothing. nexa_tls_check()
 * wraps a connect and a close as a one-shot certificate test for C callers.
 */
#include "nexa_net.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "nexa_log.h"

namespace nexa {

namespace {
constexpr int kSendTimeoutS = 10;
const char kPersonalisation[] = "nexa-sdk tls";
}  // namespace

Net::Net() {
  mbedtls_net_init(&fd_);
  mbedtls_ssl_init(&ssl_);
  mbedtls_ssl_config_init(&conf_);
  mbedtls_x509_crt_init(&ca_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_entropy_init(&entropy_);
}

Net::~Net() {
  // Goes before the frees because the TLS closing notice still needs ssl_ and fd_.
  close();
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&conf_);
  mbedtls_x509_crt_free(&ca_);
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
  mbedtls_net_free(&fd_);
}

int Net::connect(const char* host, uint16_t port, const char* ca_pem, uint32_t timeout_ms) {
  close();
  // A null or empty CA text selects plain TCP, so no certificate is checked in that case.
  tls_ = ca_pem && *ca_pem;
  if (tls_) {
    nexa_debug("Loading the CA root certificate ...");
    // The PEM parser wants the terminating zero counted in the length, hence the + 1. A positive
    // result means that some certificates loaded and others did not, so just negative values are
    // refused.
    int ret = mbedtls_x509_crt_parse(&ca_, reinterpret_cast<const unsigned char*>(ca_pem),
                                     strlen(ca_pem) + 1);
    if (ret < 0) {
      nexa_err(" failed ! x509parse_crt returned -0x%04x", unsigned(-ret));
      return kNetBadCa;
    }
  }
  char port_text[8];
  snprintf(port_text, sizeof port_text, "%u", unsigned(port));
  nexa_debug("Connecting to /%s/%s...", host, port_text);
  int ret = mbedtls_net_connect(&fd_, host, port_text, MBEDTLS_NET_PROTO_TCP);
  if (ret != 0) {
    nexa_err(" failed ! net_connect returned -0x%04x", unsigned(-ret));
    return kNetConnect;
  }
  open_ = true;
  struct timeval tv = {kSendTimeoutS, 0};
  // A blocked send gives up after 10 seconds. write() has no timeout parameter, so without this it
  // could hang on a peer that stops reading.
  setsockopt(fd_.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!tls_) return kNetOk;
  ret = tls_handshake(host, timeout_ms);
  if (ret != kNetOk) close();
  return ret;
}

int Net::tls_handshake(const char* host, uint32_t timeout_ms) {
  // The generator must be seeded before the handshake draws random numbers from it. The - 1 leaves
  // the string's terminating zero out of the seed.
  int ret = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                  reinterpret_cast<const unsigned char*>(kPersonalisation),
                                  sizeof kPersonalisation - 1);
  if (ret == 0)
    ret = mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret != 0) {
    nexa_err(" failed ! tls set-up returned -0x%04x", unsigned(-ret));
    return kNetSetup;
  }
  mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
  mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
  mbedtls_ssl_conf_read_timeout(&conf_, timeout_ms);
  // The host name is sent to the server and compared with the names in its certificate. ssl_ keeps
  // a pointer to conf_, which lets read() change the timeout later.
  if ((ret = mbedtls_ssl_setup(&ssl_, &conf_)) != 0 ||
      (ret = mbedtls_ssl_set_hostname(&ssl_, host)) != 0) {
    nexa_err(" failed ! tls set-up returned -0x%04x", unsigned(-ret));
    return kNetSetup;
  }
  mbedtls_ssl_set_bio(&ssl_, &fd_, mbedtls_net_send, nullptr, mbedtls_net_recv_timeout);

  while ((ret = mbedtls_ssl_handshake(&ssl_)) != 0) {
    if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) break;
  }
  const uint32_t flags = mbedtls_ssl_get_verify_result(&ssl_);
  if (ret != 0 && ret != MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    nexa_err("failed  ! mbedtls_ssl_handshake returned -0x%04x", unsigned(-ret));
    return kNetHandshake;
  }
  // Since verification is required, a bad certificate ends the handshake with the verify-failed
  // code, reported here apart from other failures. flags is a bit set, so one certificate can log
  // several reasons, such as expired and CN mismatch.
  if (ret != 0 || flags != 0) {
    if (ret != 0) nexa_err("failed  ! mbedtls_ssl_handshake returned -0x%04x", unsigned(-ret));
    nexa_err("certificate verification result: 0x%02x,", unsigned(flags));
    if (flags & MBEDTLS_X509_BADCERT_REVOKED)
      nexa_err("! fail ! server certificate has been revoked");
    if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) nexa_err("! fail ! CN mismatch");
    if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED)
      nexa_err("! fail ! self-signed or not signed by a trusted CA");
    if (flags & MBEDTLS_X509_BADCERT_EXPIRED) nexa_err("certificate is expired!");
    nexa_err(" failed  ! verify result not confirmed.");
    return kNetUnverified;
  }
  // A peer that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
  return kNetOk;
}

// mbedtls takes a timeout of 0 as no limit, on both paths. A zero result from the library means
// the peer closed, so it becomes -1 and is not mistaken for a timeout.
int Net::read(uint8_t* dst, size_t n, uint32_t timeout_ms) {
  if (!open_) return -1;
  if (tls_) {
    mbedtls_ssl_conf_read_timeout(&conf_, timeout_ms);
    int r = mbedtls_ssl_read(&ssl_, dst, n);
    if (r > 0) return r;
    if (r == MBEDTLS_ERR_SSL_TIMEOUT || r == MBEDTLS_ERR_SSL_WANT_READ) return 0;
    return -1;
  }
  int r = mbedtls_net_recv_timeout(&fd_, dst, n, timeout_ms);
  if (r > 0) return r;
  if (r == MBEDTLS_ERR_SSL_TIMEOUT) return 0;
  return -1;
}

int Net::write(const uint8_t* src, size_t n) {
  if (!open_) return -1;
  // One call may take part of the data: with n = 20000 and a first result of 16384, the next call
  // sends the remaining 3616. On a want-read or want-write result done stays put, because mbedtls
  // expects the same arguments again.
  size_t done = 0;
  while (done < n) {
    int r = tls_ ? mbedtls_ssl_write(&ssl_, src + done, n - done)
                 : mbedtls_net_send(&fd_, src + done, n - done);
    if (r == MBEDTLS_ERR_SSL_WANT_WRITE || r == MBEDTLS_ERR_SSL_WANT_READ) continue;
    if (r <= 0) return -1;
    done += size_t(r);
  }
  return 0;
}

void Net::close() {
  if (!open_) return;
  // Must precede mbedtls_net_free(), as the notice travels over the socket.
  if (tls_) mbedtls_ssl_close_notify(&ssl_);
  mbedtls_net_free(&fd_);
  mbedtls_net_init(&fd_);
  open_ = false;
}

}  // namespace nexa

extern "C" int nexa_tls_check(const char* host, uint16_t port, const char* ca_cert_pem,
                              uint32_t timeout_ms) {
  // An empty CA is refused here because connect() would take it as a request for plain TCP and
  // could report success with no certificate checked.
  if (!host || !*host || !ca_cert_pem || !*ca_cert_pem) return -1;
  nexa::Net net;
  int r = net.connect(host, port, ca_cert_pem, timeout_ms);
  net.close();
  return r == nexa::kNetOk ? 0 : -1;
}
