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
// ignored) into `out` (at least `length` + 1 bytes, zeroed by the caller) and strips the
// padding: the pad count in the last byte (PKCS#7), or, when that byte is 0, the trailing zero
// bytes of the last block (zero padding). Zero bytes inside the data stay. Returns the plain
// length, with a zero byte put after it, or -1 when the pad count is larger than the data (bad
// content).
long nexa_aes_cbc_decrypt_256(const uint8_t* data, size_t length, const uint8_t key[32],
                              uint8_t* out, const uint8_t iv[16]);

// Decrypts Base64 `text` with `secret`: 0 with the plain bytes in `out` (binary content, such
// as an archive, keeps its zero bytes), -1 when the secret is empty, the text does not decode or
// the pad is invalid.
int aesJobDecryptWithSecret(const std::string& text, const std::string& secret, std::string& out);

// As above with the device secret read from the configuration ("gw_system_devicesecret").
int aesJobDecrypt(const std::string& text, std::string& out);

// Where aesJobDecrypt takes the device secret from (the program sets the configuration read).
void setDeviceSecretSource(std::function<std::string()> source);

// How the last block of the plain text is filled before encryption.
enum class JobPadding {
  // Zero bytes, as the cloud pads and "getSelfDescribing" advertises. Fit for text only: the
  // padding cannot be told from data that ends in zero bytes, which decryption strips with it.
  kZero,
  // PKCS#7: each pad byte holds the pad count, so any binary content survives.
  kPkcs7,
};

// Encrypts `plain` the way the cloud does and returns its Base64 text; for the job queuing
// tool and tests.
std::string aesJobEncryptWithSecret(const std::string& plain, const std::string& secret,
                                    JobPadding padding = JobPadding::kZero);

}  // namespace jobrelay

#endif
