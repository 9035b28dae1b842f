/*
 * Fills a buffer with kernel random bytes, continuing after short reads and interruptions; returns
 * 0, or -1 on failure.
 */
#include "corvex/random.h"

#include <errno.h>
#include <stdint.h>
#include <sys/random.h>

extern "C" int corvex_random_bytes(void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(p + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += size_t(n);
  }
  return 0;
}
