// Feeds arbitrary bytes as sealed job content to the decryption, whole and in pieces whose
// size the first byte picks, and checks that both give the same result: the stream must not
// depend on where the download's pieces end.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "slog.h"
#include "util/job_crypto.h"

namespace {
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_init("jobrelay-fuzz", 1, 1, 2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 37;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string whole;
  const int rc = jobrelay::aesJobDecryptWithSecret(text, kSecret, whole);
  std::string pieces;
  jobrelay::JobDecryptStream stream(kSecret, [&pieces](const uint8_t* d, size_t n) {
    pieces.append(reinterpret_cast<const char*>(d), n);
    return true;
  });
  for (size_t at = 0; at < text.size(); at += piece)
    stream.feed(text.data() + at, std::min(piece, text.size() - at));
  const int streamed = text.empty() ? 0 : stream.finish();
  if (rc != streamed || (rc == 0 && whole != pieces)) abort();
  if (rc == 0 && whole.size() > text.size()) abort();
  return 0;
}
