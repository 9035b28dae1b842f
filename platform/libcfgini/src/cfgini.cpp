/*
 * Loads an INI file into a map keyed by the pair of section and key, then answers look-ups from
 * that map without reading the file again. libinih drives the load through a callback, and a load
 * that fails part way discards what was collected.
 */
#include "cfgini.h"

#include <ini.h>
#include <string.h>

#include <map>
#include <new>
#include <string>
#include <utility>

struct cfgini {
  std::map<std::pair<std::string, std::string>, std::string> values;
};

namespace {

// Returning 0 makes ini_parse report this line as an error, so exhausted memory becomes a failed
// load.
int on_value(void* user, const char* section, const char* name, const char* value) {
  try {
    static_cast<cfgini*>(user)->values[{section, name}] = value ? value : "";
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // namespace

extern "C" {

cfgini* cfgini_load(const char* path, int* error_line) {
  if (!path) return nullptr;
  cfgini* ini = new (std::nothrow) cfgini;
  if (!ini) return nullptr;
  int rc = ini_parse(path, on_value, ini);
  if (error_line) *error_line = rc;
  if (rc != 0) {
    delete ini;
    return nullptr;
  }
  return ini;
}

int cfgini_get(const cfgini* ini, const char* section, const char* key, char* out, size_t size) {
  if (!ini || !section || !key || !out) return -1;
  auto it = ini->values.find({section, key});
  if (it == ini->values.end()) return -1;
  if (it->second.size() + 1 > size) {
    if (size) out[0] = '\0';
    return -2;
  }
  memcpy(out, it->second.c_str(), it->second.size() + 1);
  return 0;
}

void cfgini_free(cfgini* ini) { delete ini; }

}  // extern "C"
