// Base64 with the standard alphabet and "=" padding, as the task protocol carries bodies.
#ifndef FNHOST_FNH_B64_H
#define FNHOST_FNH_B64_H

#include <string>

std::string fnh_b64_encode(const std::string& in);
// Decodes `in` into `out`; false (and `out` untouched) when it is not padded base64.
// Line breaks are not accepted.
bool fnh_b64_decode(const std::string& in, std::string& out);

#endif
