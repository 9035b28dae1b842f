/*
 * Turns raw bytes into padded base64 text and back, three bytes to four characters, holding each
 * group in one integer that is shifted in 6-bit or 8-bit steps.
 */
#include "fnh_b64.h"

#include <stdint.h>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: 'a' gives 26 and '0' gives 52; -1 marks a character outside it, '='
// included.
int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string fnh_b64_encode(const std::string& in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Read as unsigned, since a negative char would spread its sign bits over the whole group.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool fnh_b64_decode(const std::string& in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  std::string r;
  r.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (c == '=') {
        // Padding only at the end of the last group, and never in its first two places.
        if (i + 4 != in.size() || k < 2) return false;
        v[k] = 0;
        ++pad;
      } else {
        // Once padding has begun only '=' may follow: "TQ=A" is refused.
        if (pad) return false;
        v[k] = value_of(c);
        if (v[k] < 0) return false;
      }
    }
    // "TQ==" gives 19, 16, 0, 0 and w = 0x4D0000; pad is 2, so only the top byte, 'M', is kept.
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    r += char((w >> 16) & 0xff);
    if (pad < 2) r += char((w >> 8) & 0xff);
    if (pad < 1) r += char(w & 0xff);
  }
  out.swap(r);
  return true;
}
