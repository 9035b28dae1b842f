// Identifier formats of devices: product keys, device names, local keys and cloud identifiers.
#ifndef DEVICEHUB_IDENTIFIERS_H
#define DEVICEHUB_IDENTIFIERS_H

#include <string>

namespace voda {

// Exactly 11 letters or digits.
bool is_valid_product_key(const std::string& pk);
// 4 to 32 characters, each a letter, a digit or one of "-_@.:".
bool is_valid_device_name(const std::string& dn);
// Product key "_" device name, 15 to 44 characters, the first "_" at index 11.
bool is_valid_cloud_id(const std::string& id);
// Joins product key and local identifier (or device name) with "_".
std::string join_id(const std::string& pk, const std::string& rest);
// Cuts at the first "_": product key before it, the rest after. False without a "_".
bool split_id(const std::string& id, std::string& pk, std::string& rest);

}  // namespace voda

#endif
