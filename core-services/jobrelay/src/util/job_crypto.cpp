#include "util/job_crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>

#include <cstring>
#include <vector>

#include "corvex/thread_annotations.h"
#include "slog_macros.h"

namespace jobrelay {
namespace {

constexpr size_t kBlock = 16;

corvex::Mutex g_source_mu;
std::function<std::string()> g_source GUARDED_BY(g_source_mu);

void key_material(const std::string& secret, uint8_t key[32], uint8_t iv[16]) {
  memset(key, 0, 32);
  memset(iv, 0, 16);
  memcpy(key, secret.data(), std::min<size_t>(32, secret.size()));
  memcpy(iv, secret.data(), std::min<size_t>(16, secret.size()));
}

// The length of the data in `bytes` decrypted bytes, without its padding. The last byte counts
// the pad (PKCS#7: the last p bytes all hold p), except a last byte of 0, which is zero padding:
// the run of trailing zero bytes, at most one block, goes. The data itself may hold zero bytes
// (an archive), so nothing is cut before the padding. -1 when the count is larger than the data:
// cutting there would start before the data.
long unpaddedLength(const uint8_t* plain, size_t bytes) {
  const size_t pad = plain[bytes - 1];
  if (pad == 0) {
    size_t n = bytes;
    while (n > 0 && bytes - n < kBlock && plain[n - 1] == 0) --n;
    return static_cast<long>(n);
  }
  if (pad > bytes) return -1;
  return static_cast<long>(bytes - pad);
}

}  // namespace

bool isBase64Text(const std::string& text) {
  if (text.size() % 4 != 0) return false;
  for (unsigned char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/' || c == '='))
      return false;
  }
  return true;
}

long nexa_aes_cbc_decrypt_256(const uint8_t* data, size_t length, const uint8_t key[32],
                              uint8_t* out, const uint8_t iv[16]) {
  const size_t blocks = length / 16;
  if (blocks == 0) return 0;
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  if (mbedtls_aes_setkey_dec(&ctx, key, 256) != 0) {
    printf("fail to decrypt");
    mbedtls_aes_free(&ctx);
    return 0;
  }
  uint8_t chain[16];
  memcpy(chain, iv, 16);
  const size_t bytes = blocks * 16;
  const int rc = mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_DECRYPT, bytes, chain, data, out);
  mbedtls_aes_free(&ctx);
  if (rc != 0) return 0;
  const long plain = unpaddedLength(out, bytes);
  if (plain >= 0) out[plain] = 0;
  return plain;
}

int aesJobDecryptWithSecret(const std::string& text, const std::string& secret, std::string& out) {
  out.clear();
  if (text.empty()) return 0;
  if (secret.empty()) return -1;
  std::vector<uint8_t> decoded(text.size() + 1, 0);
  size_t len = 0;
  if (mbedtls_base64_decode(decoded.data(), decoded.size(), &len,
                            reinterpret_cast<const uint8_t*>(text.data()), text.size()) != 0) {
    return -1;
  }
  SLOG_DEBUG("%s %d size =%d after base64_decode pLen = %d\n", __func__, __LINE__,
             static_cast<int>(text.size()), static_cast<int>(len));
  if (len < 1) return -1;
  uint8_t key[32], iv[16];
  key_material(secret, key, iv);
  std::vector<uint8_t> plain(len + 1, 0);
  const long n = nexa_aes_cbc_decrypt_256(decoded.data(), len, key, plain.data(), iv);
  memset(key, 0, sizeof key);
  memset(iv, 0, sizeof iv);
  if (n < 0) return -1;
  out.assign(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(n));
  return 0;
}

void setDeviceSecretSource(std::function<std::string()> source) {
  corvex::MutexLock lock(g_source_mu);
  g_source = std::move(source);
}

int aesJobDecrypt(const std::string& text, std::string& out) {
  out.clear();
  if (text.empty()) return 0;
  std::function<std::string()> source;
  {
    corvex::MutexLock lock(g_source_mu);
    source = g_source;
  }
  std::string secret = source ? source() : std::string();
  const int rc = aesJobDecryptWithSecret(text, secret, out);
  std::fill(secret.begin(), secret.end(), '\0');
  return rc;
}

std::string aesJobEncryptWithSecret(const std::string& plain, const std::string& secret,
                                    JobPadding padding) {
  std::vector<uint8_t> buf(plain.begin(), plain.end());
  // Always at least one byte of padding, so that the last byte is a pad count (0 for zero
  // padding).
  const size_t pad = kBlock - buf.size() % kBlock;
  buf.resize(buf.size() + pad, padding == JobPadding::kPkcs7 ? static_cast<uint8_t>(pad) : 0);
  uint8_t key[32], iv[16];
  key_material(secret, key, iv);
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, key, 256);
  std::vector<uint8_t> cipher(buf.size());
  mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, buf.size(), iv, buf.data(), cipher.data());
  mbedtls_aes_free(&ctx);
  size_t olen = 0;
  std::vector<uint8_t> b64(cipher.size() * 4 / 3 + 8);
  mbedtls_base64_encode(b64.data(), b64.size(), &olen, cipher.data(), cipher.size());
  return std::string(reinterpret_cast<const char*>(b64.data()), olen);
}

}  // namespace jobrelay
