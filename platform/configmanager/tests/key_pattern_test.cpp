/*
 * Checks KeyPattern with two tables, one of expressions that compile and one of expressions that
 * are refused. Each row compiles into a new object, so no result depends on an earlier row.
 */
#include "key_pattern.h"

#include <gtest/gtest.h>

using configmanager::KeyPattern;

TEST(KeyPattern, MatchesWholeKeysOnly) {
  struct Case {
    const char* pattern;
    const char* key;
    bool matches;
  } cases[] = {
      {"gw_TSL_.*", "gw_TSL_a1b2c3d4e5f", true},
      {"gw_TSL_.*", "gw_TSL_", true},
      {"gw_TSL_.*", "x_gw_TSL_a", false},  // a match inside the key is not enough
      {"gw_TSL", "gw_TSL_config_a", false},
      {".*", "", true},
      {"a|ab", "ab", true},  // the longest alternative counts
      {"gw_(a|b)_[0-9]+", "gw_b_42", true},
      {"gw_(a|b)_[0-9]+", "gw_c_42", false},
  };
  for (const Case& k : cases) {
    KeyPattern p;
    ASSERT_TRUE(p.compile(k.pattern)) << k.pattern;
    EXPECT_EQ(p.matches(k.key), k.matches) << k.pattern << " / " << k.key;
  }
}

TEST(KeyPattern, InvalidExpressionsAreRefusedAndMatchNothing) {
  for (const char* bad : {"(", "[a-", "a{2,1}", "(a)\\1", "((a{1000}){1000}){1000}"}) {
    KeyPattern p;
    EXPECT_FALSE(p.compile(bad)) << bad;
    // "(" is also the first expression in the list, so a refused one does not even match its own
    // text.
    EXPECT_FALSE(p.matches("(")) << bad;
  }
}
