/*
 * Runs a table of texts through corvex::json::parse() and compares each verdict with the expected
 * one, mainly around the nesting limit of 64 levels.
 */
#include "corvex/json_parse.h"

#include <gtest/gtest.h>

#include <string>

TEST(JsonParse, RefusesTextNestedBeyondTheLimitAndParsesTheRest) {
  const std::string deep_array(1024 * 1024, '[');
  // 64 opening and 64 closing brackets nest exactly 64 deep; one more pair around them makes 65,
  // the first depth refused.
  std::string at_limit = std::string(64, '[') + std::string(64, ']');
  std::string over_limit = "[" + at_limit + "]";
  struct Case {
    const char* what;
    std::string text;
    bool parsed;
  } cases[] = {
      {"a megabyte of opening brackets", deep_array, false},
      {"nesting at the limit", at_limit, true},
      {"one level over the limit", over_limit, false},
      {"objects count as levels", std::string(65, '{'), false},
      {"brackets inside strings do not count", "[\"" + deep_array + "\"]", true},
      {"an escaped quote keeps the string open", R"(["\"[[[[", 1])", true},
      {"an ordinary record", R"({"code":0,"params":{"a":[1,2]}})", true},
      {"not JSON", "{code:0}", false},
      {"empty text", "", false},
  };
  for (const Case& k : cases) {
    rapidjson::Document d;
    EXPECT_EQ(corvex::json::parse(d, k.text), k.parsed) << k.what;
  }
}
