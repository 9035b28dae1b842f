// jobrelay's own bus API and process behaviour.
#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace jobrelay_test {
namespace {

class ServiceTest : public RelayTest {};

TEST_F(ServiceTest, AnswersItsSelfDescription) {
  startRelay();
  Json::Value v = parse(callRelay("getSelfDescribing", ""));
  EXPECT_EQ(v["data"]["ability"]["securied"]["algorithm"].asString(), "aes-256-cbc");
  EXPECT_EQ(v["data"]["ability"]["securied"]["padding"].asString(), "zero");
}

}  // namespace
}  // namespace jobrelay_test
