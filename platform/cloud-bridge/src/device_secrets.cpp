/*
 * Creates random hex secrets and keeps one for each product key and device name, so that repeated
 * issue() calls for a device give the same text until remember() replaces it.
 */
#include "device_secrets.h"

#include <cstdint>

#include "corvex/random.h"

namespace corvex::bridge {

bool random_secret(std::string& out) {
  uint8_t raw[16];
  if (corvex_random_bytes(raw, sizeof raw) != 0) return false;
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * sizeof raw);
  for (uint8_t b : raw) {
    // The high half of the byte goes first: 0x3c becomes "3c".
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0x0f]);
  }
  out.swap(s);
  return true;
}

bool DeviceSecrets::issue(const std::string& product_key, const std::string& device_name,
                          std::string& out) {
  auto key = std::make_pair(product_key, device_name);
  auto it = secrets_.find(key);
  if (it != secrets_.end()) {
    out = it->second;
    return true;
  }
  std::string secret;
  // The secret is made before the map is touched. Inserting first would leave an empty entry after
  // a failure, which the next call would return as the device's secret.
  if (!random_secret(secret)) return false;
  out = secrets_.emplace(std::move(key), std::move(secret)).first->second;
  return true;
}

void DeviceSecrets::remember(const std::string& product_key, const std::string& device_name,
                             const std::string& secret) {
  secrets_[std::make_pair(product_key, device_name)] = secret;
}

std::string DeviceSecrets::find(const std::string& product_key,
                                const std::string& device_name) const {
  auto it = secrets_.find(std::make_pair(product_key, device_name));
  return it == secrets_.end() ? std::string() : it->second;
}

}  // namespace corvex::bridge
