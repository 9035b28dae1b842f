/*
 * Formats what a run shows and writes it to a stream the caller supplies, so tests can collect it
 * in memory. status_line builds the plain text and print_status wraps it in colour, which lets a
 * test find the uncoloured line between the escapes. The printing functions flush before
 * returning, so a line is visible before a slow check that follows it.
 */
#include "screen.h"

#include <string.h>

namespace netdoctor {

namespace {
constexpr size_t kNameMax = 32;
constexpr size_t kTagColumn = 48;
constexpr size_t kLineBuffer = 512;
}  // namespace

std::string status_line(const std::string& name, bool ok) {
  std::string line = "  " + name.substr(0, kNameMax) + " ";
  // "Orvik Cert" gives 2 + 10 + 1 = 13 characters, so 35 asterisks bring the tag to column 48; a
  // name cut at 32 still gets 13.
  if (line.size() < kTagColumn) line.append(kTagColumn - line.size(), '*');
  line += ok ? "[ Ok ]" : "[ Failed ]";
  if (line.size() >= kLineBuffer) line.resize(kLineBuffer - 1);
  return line;
}

void print_opening(FILE* out) {
  fputs("\33[0;32m\r\n....................................................\r\n\33[0m", out);
  fflush(out);
}

void print_status(FILE* out, const std::string& name, bool ok) {
  fprintf(out, ok ? "\33[0;32m%s\33[0m" : "\33[0;31m%s\33[0m", status_line(name, ok).c_str());
  fputc('\n', out);
  fflush(out);
}

void print_problem(FILE* out, const std::string& text) {
  fprintf(out, "\33[0;31m  %s\33[0m\n", text.c_str());
  fflush(out);
}

void print_identity(FILE* out, const char* product_key, const char* device_name,
                    const char* device_secret, const char* host, const char* port) {
  fputc('\n', out);
  fprintf(out, "\33[0;32m  %-24s: %s\33[0m\n", "Gateway producKey", product_key);
  fprintf(out, "\33[0;32m  %-24s: %s\33[0m\n", "Gateway deviceName", device_name);
  // The tail is shown only for secrets of more than ten characters: at 11, nine show and two stay
  // hidden. The run of asterisks has a fixed width, so it does not reveal the length.
  size_t n = strlen(device_secret);
  fprintf(out, "\33[0;32m  %-24s: %.4s*************%s\33[0m\n", "Gateway deviceSecret",
          device_secret, n > 10 ? device_secret + n - 5 : "");
  fprintf(out, "\33[0;32m  %-24s: %s\33[0m\n", "Gateway host", host);
  fprintf(out, "\33[0;32m  %-24s: %s\33[0m\n", "Gateway port", port);
  fputc('\n', out);
  fflush(out);
}

void print_note(FILE* out) {
  fputs("\33[0;31m\r\n  ####### Note: \"./netdoctor log\" can pritf detailed log!!!\33[0m", out);
  fflush(out);
}

}  // namespace netdoctor
