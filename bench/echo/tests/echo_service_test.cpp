// The echo service as a real process on a private bus.
#include <gtest/gtest.h>

#include "bus_fixture.h"

namespace {

const char kName[] = "iot.bench.echo";
const char kPath[] = "/iot/bench/echo";

class Echo : public corvex::test::BusFixture {};

TEST_F(Echo, ReturnsItsArgumentAndRefusesOthers) {
  ASSERT_GT(bus().start("echo-service", kName), 0);
  using corvex::test::call;
  std::string error;
  // The bytes c3 a9 are one UTF-8 character, so text beyond ASCII must also come back unchanged.
  EXPECT_EQ(corvex::test::first_string(
                call(conn(), kName, kPath, kName, "echo", 2000, &error, "h\xc3\xa9llo")),
            "h\xc3\xa9llo");
  EXPECT_EQ(error, "");
  // An int32 makes the handler's string read fail.
  call(conn(), kName, kPath, kName, "echo", 2000, &error, int32_t(1));
  EXPECT_EQ(error, DBUS_ERROR_INVALID_ARGS);
  // The argument is a valid string, so the refusal comes from the unregistered member name.
  call(conn(), kName, kPath, kName, "other", 2000, &error, "x");
  EXPECT_EQ(error, DBUS_ERROR_UNKNOWN_METHOD);
}

}  // namespace
