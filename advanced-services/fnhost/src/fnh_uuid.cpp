#include "fnh_uuid.h"

#include <errno.h>
#include <stdint.h>
#include <sys/random.h>

#include "fnh_log.h"

int get_uuid(char* out) {
  if (!out) return -1;
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      FNH_LOG(FNH_LOG_ERROR, "getrandom failed.\n");
      return -1;
    }
    got += size_t(n);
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
