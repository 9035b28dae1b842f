/*
 * Validates device identifiers by length and character set, the cloud identifier by way of the
 * other two checks, and joins or splits them without validating.
 */
#include "identifiers.h"

#include <ctype.h>

namespace voda {

namespace {
bool is_alnum(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }
}  // namespace

bool is_valid_product_key(const std::string& pk) {
  if (pk.size() != 11) return false;
  for (char c : pk)
    if (!is_alnum(c)) return false;
  return true;
}

bool is_valid_device_name(const std::string& dn) {
  if (dn.size() < 4 || dn.size() > 32) return false;
  for (char c : dn) {
    if (is_alnum(c)) continue;
    if (c == '-' || c == '_' || c == '@' || c == '.' || c == ':') continue;
    return false;
  }
  return true;
}

bool is_valid_cloud_id(const std::string& id) {
  // The longest identifier is 11 + 1 + 32 = 44 characters; one of 15 passes here but leaves a
  // 3-character name, which the device name check refuses.
  if (id.size() < 15 || id.size() > 44) return false;
  if (id.find('_') != 11) return false;
  return is_valid_product_key(id.substr(0, 11)) && is_valid_device_name(id.substr(12));
}

std::string join_id(const std::string& pk, const std::string& rest) { return pk + "_" + rest; }

// Later underscores stay in `rest`: "a_b_c" gives "a" and "b_c".
bool split_id(const std::string& id, std::string& pk, std::string& rest) {
  size_t p = id.find('_');
  if (p == std::string::npos) return false;
  pk = id.substr(0, p);
  rest = id.substr(p + 1);
  return true;
}

}  // namespace voda
