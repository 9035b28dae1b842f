/*
 * Wraps the OpenSSL primitives the keychain builds on: random bytes, key derivation, authenticated
 * encryption and hashing. seal lays out nonce, ciphertext and tag in one buffer and open takes the
 * same layout apart, so the two have to change together. derive_key reports failure with an empty
 * key, which both of them refuse by its size. The functions share no state.
 */
#include "cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace keychain {

namespace {

// Frees the context on every return path of seal and open.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes lengths as int, so larger sizes have to be refused before the casts.
bool fits_int(size_t n) { return n <= size_t(INT32_MAX); }

}  // namespace

bool random_bytes(uint8_t* out, size_t n) { return RAND_bytes(out, int(n)) == 1; }

Bytes derive_key(const Bytes& master, const std::string& label) {
  Bytes out(kKeySize);
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), master.data(), int(master.size()),
            reinterpret_cast<const uint8_t*>(label.data()), label.size(), out.data(), &len) ||
      len != kKeySize)
    return Bytes();
  return out;
}

// `out` is resized before `plain` is read, so `plain` must not point into it.
bool seal(const Bytes& key, const uint8_t* aad, size_t aad_len, const uint8_t* plain,
          size_t plain_len, Bytes& out) {
  if (key.size() != kKeySize || !fits_int(plain_len) || !fits_int(aad_len)) return false;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // 100 plain bytes need 12 + 100 + 16 = 128 bytes.
  out.assign(kNonceSize + plain_len + kTagSize, 0);
  uint8_t* nonce = out.data();
  uint8_t* body = out.data() + kNonceSize;
  if (!random_bytes(nonce, kNonceSize)) return false;
  int n = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1)
    return false;
  // A null output marks the bytes as associated data: covered by the tag but not part of the
  // output. They have to go in before the text.
  if (aad_len && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad, int(aad_len)) != 1) return false;
  if (plain_len && EVP_EncryptUpdate(ctx.get(), body, &n, plain, int(plain_len)) != 1) return false;
  // GCM has no padding, so this adds no bytes and the tag can go right after the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), body + plain_len, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), body + plain_len) == 1;
}

bool open(const Bytes& key, const uint8_t* aad, size_t aad_len, const uint8_t* sealed,
          size_t sealed_len, Bytes& plain) {
  // The shortest valid input is 28 bytes, an empty text. Without this test the subtraction below
  // would wrap around.
  if (key.size() != kKeySize || sealed_len < kNonceSize + kTagSize || !fits_int(sealed_len) ||
      !fits_int(aad_len))
    return false;
  const size_t body_len = sealed_len - kNonceSize - kTagSize;
  const uint8_t* nonce = sealed;
  const uint8_t* body = sealed + kNonceSize;
  uint8_t tag[kTagSize];
  std::copy(body + body_len, body + body_len + kTagSize, tag);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  plain.assign(body_len, 0);
  int n = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1)
    return false;
  if (aad_len && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad, int(aad_len)) != 1) return false;
  if (body_len && EVP_DecryptUpdate(ctx.get(), plain.data(), &n, body, int(body_len)) != 1)
    return false;
  // The tag must be set before the final call, which is the one that compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1) return false;
  uint8_t final_block[16];
  if (EVP_DecryptFinal_ex(ctx.get(), final_block, &n) != 1) {
    // The text was decrypted before the tag was checked, so on a mismatch it must not reach the
    // caller.
    plain.clear();
    return false;
  }
  return true;
}

void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

std::string sha256_hex(const std::string& data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof(digest));
  // High digit first: 0xa7 gives "a7".
  for (uint8_t b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace keychain
