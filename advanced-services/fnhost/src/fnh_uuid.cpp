#include "fnh_uuid.h"

#include <stdint.h>

#include "corvex/random.h"
#include "slog_macros.h"

int get_uuid(char* out) {
  if (!out) return -1;
  uint8_t bytes[16];
  if (corvex_random_bytes(bytes, sizeof bytes) != 0) {
    SLOG_ERROR("getrandom failed.\n");
    return -1;
  }
  static const char kPattern[] = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  static const char kHex[] = "0123456789abcdef";
  // Nibbles are consumed low nibble of each byte first.
  unsigned nibble_index = 0;
  for (unsigned i = 0; kPattern[i]; ++i) {
    char c = kPattern[i];
    if (c == 'x' || c == 'y') {
      uint8_t b = bytes[nibble_index / 2];
      unsigned nib = (nibble_index % 2 == 0) ? (b & 0x0f) : (b >> 4);
      ++nibble_index;
      out[i] = kHex[c == 'x' ? nib : ((nib & 3) | 8)];
    } else {
      out[i] = c;
    }
  }
  out[sizeof kPattern - 1] = '\0';
  return 0;
}
