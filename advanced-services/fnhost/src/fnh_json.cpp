/*
 * Reads typed members out of cJSON objects under one scheme of results, and turns a finished tree
 * into text. The getters share one lookup, which logs a missing member only if it is required; a
 * wrong type is logged and refused even for an optional one.
 */
#include "fnh_json.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "slog_macros.h"

namespace {

// The member, or NULL with the miss logged when it is required.
const cJSON* member(const cJSON* obj, const char* key, int required) {
  // A null object counts as a missing member, so the result of a failed object lookup can be
  // passed straight in.
  const cJSON* item = obj ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
  if (!item && required) SLOG_ERROR("[Json Parse] Get %s failed!", key);
  return item;
}

}  // namespace

int fnh_json_get_string(const cJSON* obj, const char* key, char* out, size_t out_size, int max_len,
                        int required) {
  const cJSON* item = member(obj, key, required);
  if (!item) return required ? -1 : 1;
  if (!cJSON_IsString(item) || !item->valuestring) {
    SLOG_ERROR("[Json Parse] Get %s type error, should be cJSON_String.", key);
    return -1;
  }
  size_t len = strlen(item->valuestring);
  // Lengths are in bytes. With max_len 64 and a 65-byte buffer, 64 bytes fit with the closing zero
  // and 65 are refused.
  if (len > size_t(max_len) || len >= out_size) {
    SLOG_ERROR("[Json Parse] %s is too long > %d.", key, max_len);
    return -1;
  }
  memcpy(out, item->valuestring, len + 1);
  return 0;
}

int fnh_json_get_u64(const cJSON* obj, const char* key, uint64_t* out, int required) {
  const cJSON* item = member(obj, key, required);
  if (!item) return required ? -1 : 1;
  if (!cJSON_IsNumber(item)) {
    SLOG_ERROR("[Json Parse] Get %s type error, should be cJSON_Number.", key);
    return -1;
  }
  // cJSON holds numbers as doubles, so integers above 2^53 may arrive rounded. 3.9 gives 3, and
  // NaN fails the first test and gives 0.
  double v = item->valuedouble;
  // Converting an out-of-range double is undefined; clamp to the range first.
  if (!(v > 0))
    *out = 0;
  else if (v >= 18446744073709551616.0)
    *out = UINT64_MAX;
  else
    *out = uint64_t(v);
  return 0;
}

// NULL means missing or of the wrong type, and a JSON null is a wrong type. The returned item
// still belongs to the tree of `obj`.
const cJSON* fnh_json_get_object(const cJSON* obj, const char* key, int required) {
  const cJSON* item = member(obj, key, required);
  if (item && !cJSON_IsObject(item)) {
    SLOG_ERROR("[Json Parse] Get %s type error, should be cJSON_Object.", key);
    return nullptr;
  }
  return item;
}

const cJSON* fnh_json_get_array(const cJSON* obj, const char* key, int required) {
  const cJSON* item = member(obj, key, required);
  if (item && !cJSON_IsArray(item)) {
    SLOG_ERROR("[Json Parse] Get %s type error, should be cJSON_Array.", key);
    return nullptr;
  }
  return item;
}

// Takes ownership of `item`, which must not be part of another tree. If printing fails the item is
// still deleted and the result is empty.
std::string fnh_json_print_free(cJSON* item) {
  std::string out;
  if (!item) return out;
  char* s = cJSON_PrintUnformatted(item);
  if (s) {
    out = s;
    free(s);
  }
  cJSON_Delete(item);
  return out;
}
