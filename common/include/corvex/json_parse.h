// Parsing JSON text that comes from outside the process (bus arguments, replies, files an
// operator edits). RapidJSON's default parser recurses once per nesting level, so a megabyte of
// "[" overflows the stack; here the nesting depth is checked first, in one linear pass, and
// the parse itself runs iteratively.
#ifndef CORVEX_JSON_PARSE_H
#define CORVEX_JSON_PARSE_H

#include <rapidjson/document.h>

#include <cstddef>
#include <string>

namespace corvex::json {

// Deeper than any document this system exchanges, far below what a stack can take.
constexpr int kMaxDepth = 64;

// True when no array or object in `text` opens more than `max_depth` levels deep. Brackets
// inside strings do not count. Says nothing else about the text's validity.
inline bool depth_within(const char* text, size_t size, int max_depth = kMaxDepth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Parses `size` bytes of `text` into `doc`. False, with `doc` left unusable, when the text is
// nested deeper than `max_depth` or is not JSON.
template <typename Document>
bool parse(Document& doc, const char* text, size_t size, int max_depth = kMaxDepth) {
  if (!depth_within(text, size, max_depth)) {
    doc.SetNull();
    return false;
  }
  doc.template Parse<rapidjson::kParseIterativeFlag>(text, size);
  return !doc.HasParseError();
}

template <typename Document>
bool parse(Document& doc, const std::string& text, int max_depth = kMaxDepth) {
  return parse(doc, text.data(), text.size(), max_depth);
}

}  // namespace corvex::json

#endif
