// Authenticated encryption of the keychain: AES-256-GCM through OpenSSL's EVP interface.
#ifndef KEYCHAIN_CIPHER_H
#define KEYCHAIN_CIPHER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace keychain {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Bytes = std::vector<uint8_t>;

// Fills `out` with `n` bytes from the system's random source. False when none is available.
bool random_bytes(uint8_t* out, size_t n);

// A 32-byte key derived from `master` for one purpose (HMAC-SHA-256 of the label).
Bytes derive_key(const Bytes& master, const std::string& label);

// Encrypts `plain` under `key` with a fresh random nonce, binding `aad`. The output is nonce,
// ciphertext, tag. False on a library failure.
bool seal(const Bytes& key, const uint8_t* aad, size_t aad_len, const uint8_t* plain,
          size_t plain_len, Bytes& out);
// Reverses seal(). False when `sealed` is too short, was altered, or `key`/`aad` differ.
bool open(const Bytes& key, const uint8_t* aad, size_t aad_len, const uint8_t* sealed,
          size_t sealed_len, Bytes& plain);

// Overwrites `b` with zeros (in a way the compiler keeps) and empties it.
void wipe(Bytes& b);

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(const std::string& data);

}  // namespace keychain

#endif
