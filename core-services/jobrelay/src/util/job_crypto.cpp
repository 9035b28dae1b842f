#include "util/job_crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "corvex/thread_annotations.h"
#include "slog_macros.h"

namespace jobrelay {
namespace {

constexpr size_t kBlock = 16;
// The most bytes a pad count (one byte) can strip.
constexpr size_t kMaxPad = 256;

corvex::Mutex g_source_mu;
std::function<std::string()> g_source GUARDED_BY(g_source_mu);

void key_material(const std::string& secret, uint8_t key[32], uint8_t iv[16]) {
  memset(key, 0, 32);
  memset(iv, 0, 16);
  memcpy(key, secret.data(), std::min<size_t>(32, secret.size()));
  memcpy(iv, secret.data(), std::min<size_t>(16, secret.size()));
}

// How many bytes of padding end the decrypted data, given its last `tail_len` bytes (at least
// kMaxPad of them, or all when the data is shorter) and its length `total`. The last byte counts
// the pad (PKCS#7: the last p bytes all hold p), except a last byte of 0, which is zero padding:
// the run of trailing zero bytes, at most one block, goes. The data itself may hold zero bytes
// (an archive), so nothing is cut before the padding. -1 when the count is larger than the data:
// cutting there would start before the data.
long padLength(const uint8_t* tail, size_t tail_len, size_t total) {
  const size_t pad = tail[tail_len - 1];
  if (pad == 0) {
    size_t n = 0;
    while (n < tail_len && n < kBlock && tail[tail_len - 1 - n] == 0) ++n;
    return static_cast<long>(n);
  }
  if (pad > total) return -1;
  return static_cast<long>(pad);
}

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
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
  const long pad = padLength(out, bytes, bytes);
  if (pad < 0) return -1;
  out[bytes - pad] = 0;
  return static_cast<long>(bytes - pad);
}

struct JobDecryptStream::Cipher {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
};

JobDecryptStream::JobDecryptStream(const std::string& secret, Sink sink)
    : sink_(std::move(sink)), cipher_(std::make_unique<Cipher>()) {
  if (secret.empty()) return;
  uint8_t key[32], iv[16];
  key_material(secret, key, iv);
  cipher_->ctx = EVP_CIPHER_CTX_new();
  // Padding is ours to strip (PKCS#7 or zero padding), so the cipher hands back every block.
  if (!cipher_->ctx || EVP_DecryptInit_ex(cipher_->ctx, EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher_->ctx, 0) != 1) {
    printf("fail to decrypt");
    EVP_CIPHER_CTX_free(cipher_->ctx);
    cipher_->ctx = nullptr;
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
}

JobDecryptStream::~JobDecryptStream() { OPENSSL_cleanse(tail_.data(), tail_.size()); }

void JobDecryptStream::feed(const char* data, size_t n) {
  text_len_ += n;
  if (!base64_) return;
  decoded_.clear();
  decoded_.reserve(n / 4 * 3 + 3);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    const int v = base64Value(c);
    if (v < 0 && c != '=') {
      base64_ = false;
      return;
    }
    // "=" only pads the end: at most two, and nothing but "=" after the first.
    if (c == '=') {
      if (++equals_ > 2) bad_ = true;
    } else if (equals_ > 0) {
      bad_ = true;
    }
    quad_ = quad_ << 6 | static_cast<uint32_t>(v < 0 ? 0 : v);
    if (++quad_len_ == 4) {
      const uint8_t bytes[3] = {static_cast<uint8_t>(quad_ >> 16), static_cast<uint8_t>(quad_ >> 8),
                                static_cast<uint8_t>(quad_)};
      const size_t keep = 3 - std::min<size_t>(equals_, 3);
      decoded_.insert(decoded_.end(), bytes, bytes + keep);
      quad_ = 0;
      quad_len_ = 0;
    }
  }
  decoded_len_ += decoded_.size();
  if (bad_ || !cipher_->ctx || decoded_.empty()) return;
  const size_t at = tail_.size();
  tail_.resize(at + decoded_.size() + kBlock);
  int out = 0;
  if (EVP_DecryptUpdate(cipher_->ctx, tail_.data() + at, &out, decoded_.data(),
                        static_cast<int>(decoded_.size())) != 1) {
    bad_ = true;
    tail_.resize(at);
    return;
  }
  tail_.resize(at + static_cast<size_t>(out));
  plain_len_ += static_cast<size_t>(out);
  // Everything but the last kMaxPad bytes is data: no pad count can reach further back.
  if (tail_.size() > 2 * kMaxPad) {
    const size_t ready = tail_.size() - kMaxPad;
    if (!sink_(tail_.data(), ready)) bad_ = true;
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<long>(ready));
  }
}

int JobDecryptStream::finish() {
  if (!looksEncrypted()) return -1;
  if (text_len_ == 0) return 0;
  if (!cipher_->ctx || bad_) return -1;
  // Logged under the name of the decryption that the stream serves.
  SLOG_FN(SLOG_LEVEL_DEBUG, "aesJobDecryptWithSecret",
          "%s %d size =%d after base64_decode pLen = %d\n", "aesJobDecryptWithSecret", __LINE__,
          static_cast<int>(text_len_), static_cast<int>(decoded_len_));
  if (decoded_len_ < 1) return -1;
  // A trailing partial block stays inside the cipher and is ignored.
  if (plain_len_ == 0) return 0;
  const long pad = padLength(tail_.data(), tail_.size(), plain_len_);
  if (pad < 0) return -1;
  const size_t rest = tail_.size() - static_cast<size_t>(pad);
  if (rest > 0 && !sink_(tail_.data(), rest)) return -1;
  return 0;
}

int aesJobDecryptWithSecret(const std::string& text, const std::string& secret, std::string& out) {
  out.clear();
  if (text.empty()) return 0;
  if (secret.empty()) return -1;
  std::string plain;
  plain.reserve(text.size() / 4 * 3);
  JobDecryptStream stream(secret, [&plain](const uint8_t* data, size_t n) {
    plain.append(reinterpret_cast<const char*>(data), n);
    return true;
  });
  // In pieces, so that the stream's buffers stay small whatever the text's size.
  constexpr size_t kPiece = 64 * 1024;
  for (size_t at = 0; at < text.size(); at += kPiece)
    stream.feed(text.data() + at, std::min(kPiece, text.size() - at));
  if (stream.finish() != 0) return -1;
  out.swap(plain);
  return 0;
}

void setDeviceSecretSource(std::function<std::string()> source) {
  corvex::MutexLock lock(g_source_mu);
  g_source = std::move(source);
}

std::string deviceSecret() {
  std::function<std::string()> source;
  {
    corvex::MutexLock lock(g_source_mu);
    source = g_source;
  }
  return source ? source() : std::string();
}

int aesJobDecrypt(const std::string& text, std::string& out) {
  out.clear();
  if (text.empty()) return 0;
  std::string secret = deviceSecret();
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
