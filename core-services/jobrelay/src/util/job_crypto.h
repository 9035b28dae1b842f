// Decryption of job content: Base64 text whose decoding is AES-256-CBC ciphertext under a key
// and an initialisation vector taken from the gateway's device secret (the first 32 and the
// first 16 bytes; a shorter secret is padded with zero bytes). Both are built at each call and
// never kept.
#ifndef JOBRELAY_UTIL_JOB_CRYPTO_H
#define JOBRELAY_UTIL_JOB_CRYPTO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Decrypts sealed content as it arrives, in pieces of any size: Base64 text decoded and
// decrypted (AES-256-CBC under `secret`'s key and initialisation vector) in one pass, the plain
// bytes handed to `sink` as soon as they cannot be padding (the last 256 bytes wait for the
// end). The padding is stripped as nexa_aes_cbc_decrypt_256 does. Holds no copy of the text.
class JobDecryptStream {
 public:
  // Takes `n` plain bytes; false stops the decryption (finish gives -1).
  using Sink = std::function<bool(const uint8_t* data, size_t n)>;

  JobDecryptStream(const std::string& secret, Sink sink);
  ~JobDecryptStream();
  JobDecryptStream(const JobDecryptStream&) = delete;
  JobDecryptStream& operator=(const JobDecryptStream&) = delete;

  // The next piece of the text. A character outside the Base64 alphabet ends the decryption
  // (the text is not encrypted); the length is still counted.
  void feed(const char* data, size_t n);
  // Whether the whole text fed so far passes isBase64Text.
  bool looksEncrypted() const { return base64_ && text_len_ % 4 == 0; }
  // Ends the text: 0 when it decrypted (an empty text gives nothing), -1 when it is not
  // encrypted text, the secret is empty, the Base64 is malformed, the pad is invalid or the
  // sink refused. Logs "%s %d size =%d after base64_decode pLen = %d\n".
  int finish();

 private:
  struct Cipher;
  Sink sink_;
  std::unique_ptr<Cipher> cipher_;
  bool base64_ = true, bad_ = false;
  size_t text_len_ = 0, decoded_len_ = 0, plain_len_ = 0;
  uint32_t quad_ = 0;
  int quad_len_ = 0, equals_ = 0;
  std::vector<uint8_t> decoded_;  // This piece's Base64 decoding.
  std::vector<uint8_t> tail_;     // Plain bytes not yet handed on.
};

// Decrypts Base64 `text` with `secret`: 0 with the plain bytes in `out` (binary content, such
// as an archive, keeps its zero bytes), -1 when the secret is empty, the text does not decode or
// the pad is invalid.
int aesJobDecryptWithSecret(const std::string& text, const std::string& secret, std::string& out);

// As above with the device secret read from the configuration ("gw_system_devicesecret").
int aesJobDecrypt(const std::string& text, std::string& out);

// The device secret as the source gives it now ("" when none is set).
std::string deviceSecret();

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
