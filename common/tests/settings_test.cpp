/*
 * Checks how run paths move under CORVEX_RUN_DIR in the C++ and the C form, how a bus name becomes
 * an object path, and how messages treat bad text and mismatched reads.
 */
#include "corvex/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "corvex/bus.h"

// Every case here sees the same run directory.
class RunDirEnvironment : public ::testing::Environment {
 public:
  // The trailing slashes are there to be stripped: the expected paths continue with a single one.
  void SetUp() override { setenv("CORVEX_RUN_DIR", "/tmp/gw-run///", 1); }
};
static auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RunDirEnvironment);

TEST(RunPath, ReplacesOnlyTheWholeLeadingRunPrefix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/corvex/run", "/tmp/gw-run"},
      {"/corvex/run/voda/db", "/tmp/gw-run/voda/db"},
      {"/corvex/runner/x", "/corvex/runner/x"},
      {"/other/corvex/run/x", "/other/corvex/run/x"},
      {"relative", "relative"},
  };
  for (const Case& c : cases) EXPECT_EQ(corvex::run_path(c.in), c.out) << c.in;
}

TEST(RunPath, CFormRefusesATooSmallBuffer) {
  char small[8];
  // The result has 20 characters and needs 21 bytes with its terminator. A buffer of 8 is refused
  // and left as an empty string, not filled with a cut-off path.
  EXPECT_EQ(corvex_run_path("/corvex/run/fnhost/x", small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  char big[64];
  EXPECT_EQ(corvex_run_path("/corvex/run/fnhost/x", big, sizeof big), 0);
  EXPECT_STREQ(big, "/tmp/gw-run/fnhost/x");
}

TEST(BusPath, FollowsTheWellKnownName) {
  EXPECT_EQ(corvex::bus::path_of("iot.dmp.datastore"), "/iot/dmp/datastore");
}

TEST(Message, RefusesInvalidUtf8InsteadOfAborting) {
  auto m = corvex::bus::Message::method_call("a.b", "/a", "a.b", "m");
  EXPECT_FALSE(m.append_string("\xff\xfe"));
  EXPECT_TRUE(m.append(std::string("ok"), int32_t(5), uint64_t(7)));
  corvex::bus::Reader r(m);
  std::string s;
  int32_t i = 0;
  uint64_t t = 0;
  EXPECT_TRUE(r.next_string(s));
  EXPECT_FALSE(r.next_string(s));  // an `i` stands here
  EXPECT_FALSE(r.next_int32(i));   // a failed read sticks
  (void)t;
}
