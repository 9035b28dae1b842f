/* The INI reader: a parsed INI file and look-ups of one value by section and key. Parsing is
 * libinih's (sections in brackets, "key = value" or "key: value", ';' and '#' comments). */
#ifndef CFGINI_H
#define CFGINI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cfgini cfgini;

/* Parses the file at `path`. Null when it cannot be opened or has a syntax error (the line
 * number goes to *error_line when given, -1 for a file that cannot be opened). Free with
 * cfgini_free. */
cfgini* cfgini_load(const char* path, int* error_line);

/* Copies the value of `key` in `section` (names compared exactly; the last one of repeated keys
 * wins) with its terminating zero into `out`. 0; -1 no such value or a null argument; -2 `out`
 * smaller than the value plus one (then `out` holds ""). */
int cfgini_get(const cfgini* ini, const char* section, const char* key, char* out, size_t size);

void cfgini_free(cfgini* ini);

#ifdef __cplusplus
}
#endif

#endif
