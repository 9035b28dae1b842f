// Field reading rules shared by every JSON parser of the function host. Each getter logs
// its failure ("[Json Parse] ...") and returns -1; a missing optional key returns 1.
#ifndef FNHOST_FNH_JSON_H
#define FNHOST_FNH_JSON_H

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

// Copies the text of `key` into `out` (`out_size` >= max_len + 1). A text longer than
// `max_len` is an error.
int fnh_json_get_string(const cJSON* obj, const char* key, char* out, size_t out_size, int max_len,
                        int required);
// Reads a JSON number as unsigned 64-bit, truncating the fraction (negative numbers read as 0,
// numbers past the range as the largest value).
int fnh_json_get_u64(const cJSON* obj, const char* key, uint64_t* out, int required);
// The object or array member, or NULL (a missing optional member logs nothing).
const cJSON* fnh_json_get_object(const cJSON* obj, const char* key, int required);
const cJSON* fnh_json_get_array(const cJSON* obj, const char* key, int required);

#ifdef __cplusplus
#include <string>
// The unformatted text of `item`, which it then deletes; "" for null.
std::string fnh_json_print_free(cJSON* item);
#endif

#endif
