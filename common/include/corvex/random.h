// Random bytes from the operating system's cryptographic source, for identifiers and
// secrets that must not be guessable.
#ifndef CORVEX_RANDOM_H
#define CORVEX_RANDOM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills `buf` with `len` bytes from getrandom(2), retrying short reads and interruptions.
// Returns 0, or -1 (errno set) when the source fails; `buf` is then not to be used.
int corvex_random_bytes(void* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
