#include "key_pattern.h"

namespace configmanager {

KeyPattern::~KeyPattern() {
  if (compiled_) regfree(&re_);
}

bool KeyPattern::compile(const std::string& pattern) {
  if (compiled_) regfree(&re_);
  compiled_ = regcomp(&re_, pattern.c_str(), REG_EXTENDED) == 0;
  return compiled_;
}

bool KeyPattern::matches(const std::string& key) const {
  if (!compiled_) return false;
  // POSIX picks the leftmost, then longest match, so a match of the whole key, when there
  // is one, is the one reported.
  regmatch_t m;
  if (regexec(&re_, key.c_str(), 1, &m, 0) != 0) return false;
  return m.rm_so == 0 && size_t(m.rm_eo) == key.size();
}

}  // namespace configmanager
