#include "fnh_uuid.h"

#include <uuid/uuid.h>

#include "corvex/random.h"
#include "slog_macros.h"

int get_uuid(char* out) {
  if (!out) return -1;
  // The bytes come from the operating system's random source: libuuid's own generator may
  // fall back to a weaker one without saying so, and these texts are tokens.
  uuid_t u;
  if (corvex_random_bytes(u, sizeof u) != 0) {
    SLOG_ERROR("getrandom failed.\n");
    return -1;
  }
  u[6] = (u[6] & 0x0f) | 0x40;  // version 4
  u[8] = (u[8] & 0x3f) | 0x80;  // the RFC 4122 variant
  uuid_unparse_lower(u, out);
  return 0;
}
