// Decryption of job content: Base64 text whose decoding is AES-256-CBC ciphertext under a key
// and an initialisation vector taken from the gateway's device secret (the first 32 and the
// first 16 bytes; a shorter secret is padded with zero bytes). Both are built at each call and
// never kept.
#ifndef JOBRELAY_UTIL_JOB_CRYPTO_H
#define JOBRELAY_UTIL_JOB_CRYPTO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace jobrelay {

// Whether `text` looks like Base64: length a multiple of 4, only A-Z a-z 0-9 + / =. The empty
// text passes.
bool isBase64Text(const std::string& text);

// Decrypts `length` bytes of `data` (whole 16-byte blocks; a trailing partial block is
// ignored) into `out` (at least `length` + 1 bytes, zeroed by the caller) and strips the pad
// that the last byte counts. Returns the plain length, or -1 when the pad count is larger than
// the data (bad content).
long nexa_aes_cbc_decrypt_256(const uint8_t* data, size_t length, const uint8_t key[32],
                              uint8_t* out, const uint8_t iv[16]);

// Decrypts Base64 `text` with `secret`: 0 with the plain text (cut at its first zero byte) in
// `out`, -1 when the secret is empty, the text does not decode or the pad is invalid.
int aesJobDecryptWithSecret(const std::string& text, const std::string& secret, std::string& out);

// As above with the device secret read from the configuration ("gw_system_devicesecret").
int aesJobDecrypt(const std::string& text, std::string& out);

// Where aesJobDecrypt takes the device secret from (the program sets the configuration read).
void setDeviceSecretSource(std::function<std::string()> source);

// Encrypts `plain` the way the cloud does (zero padding) and returns its Base64 text; for the
// job queuing tool and tests.
std::string aesJobEncryptWithSecret(const std::string& plain, const std::string& secret);

}  // namespace jobrelay

#endif
