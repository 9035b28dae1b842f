// What netdoctor prints on standard output: the dotted opening line, status lines, the
// identity block, the prompt and the closing note. Colours are ANSI escapes.
#ifndef NETDOCTOR_SCREEN_H
#define NETDOCTOR_SCREEN_H

#include <stdio.h>

#include <string>

namespace netdoctor {

// "  <name> ****...[ Ok ]" with the tag at column 48 (name cut to 32 characters), uncoloured.
std::string status_line(const std::string& name, bool ok);

void print_opening(FILE* out);
// The status line in green (Ok) or red (Failed), then a newline.
void print_status(FILE* out, const std::string& name, bool ok);
// A red explanatory line ("  <text>") for a failure the status line alone would not explain.
void print_problem(FILE* out, const std::string& text);
// The block shown before the MQTT login: identity, host and port, the secret masked.
void print_identity(FILE* out, const char* product_key, const char* device_name,
                    const char* device_secret, const char* host, const char* port);
void print_note(FILE* out);

}  // namespace netdoctor

#endif
