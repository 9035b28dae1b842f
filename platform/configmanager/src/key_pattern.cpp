#include "key_pattern.h"

#include <re2/re2.h>

namespace configmanager {

namespace {

// Enough for any pattern of the longest allowed length that names keys; a pattern whose
// compiled form needs more (nested counted repetitions) is refused rather than served slowly.
constexpr int64_t kMaxProgramBytes = 1 << 20;

}  // namespace

KeyPattern::KeyPattern() = default;

KeyPattern::~KeyPattern() = default;

bool KeyPattern::compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxProgramBytes);
  re_ = std::make_unique<RE2>(pattern, options);
  if (!re_->ok()) re_.reset();
  return re_ != nullptr;
}

bool KeyPattern::matches(const std::string& key) const { return re_ && RE2::FullMatch(key, *re_); }

}  // namespace configmanager
