// Regular expressions over configuration keys, in RE2's syntax (close to POSIX extended
// syntax, without back-references). A key matches when the expression matches the whole key:
// "gw_TSL_.*" selects every key with that prefix. Matching takes time linear in the key's
// length whatever the expression, so no caller can stall the service with a pattern.
#ifndef CONFIGMANAGER_KEY_PATTERN_H
#define CONFIGMANAGER_KEY_PATTERN_H

#include <memory>
#include <string>

namespace re2 {
class RE2;
}

namespace configmanager {

class KeyPattern {
 public:
  KeyPattern();
  ~KeyPattern();
  KeyPattern(const KeyPattern&) = delete;
  KeyPattern& operator=(const KeyPattern&) = delete;

  // False when `pattern` is not a valid expression or compiles to more than the service lets
  // one request take.
  bool compile(const std::string& pattern);
  bool matches(const std::string& key) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace configmanager

#endif
