// Regular expressions over configuration keys (POSIX extended syntax). A key matches when
// the expression matches the whole key: "gw_TSL_.*" selects every key with that prefix.
#ifndef CONFIGMANAGER_KEY_PATTERN_H
#define CONFIGMANAGER_KEY_PATTERN_H

#include <regex.h>

#include <string>

namespace configmanager {

class KeyPattern {
 public:
  KeyPattern() = default;
  ~KeyPattern();
  KeyPattern(const KeyPattern&) = delete;
  KeyPattern& operator=(const KeyPattern&) = delete;

  // False when `pattern` is not a valid expression.
  bool compile(const std::string& pattern);
  bool matches(const std::string& key) const;

 private:
  regex_t re_{};
  bool compiled_ = false;
};

}  // namespace configmanager

#endif
