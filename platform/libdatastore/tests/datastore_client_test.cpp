// libdatastore against the real datastore and keychain on a private bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "bus_fixture.h"
#include "datastore.h"

namespace {

// Gives each test a way to put the real services on the fixture's bus; a test that needs them
// absent simply does not call start_services.
class DatastoreClientTest : public corvex::test::BusFixture {
 protected:
  // This has to return void, because the ASSERT macros leave the function with a plain return.
  void start_services() {
    ASSERT_GT(bus().start("keychain", "iot.gateway.security.keychain"), 0);
    ASSERT_GT(bus().start("datastore", "iot.dmp.datastore"), 0);
  }
};

TEST_F(DatastoreClientTest, TextWrittenWithItsZeroComesBackWhole) {
  start_services();
  const std::string text = "{\"a1b2c3d4e5f_dev1\":\"a1b2c3d4e5f_name\"}";
  // The length is one more than the text, so the terminating zero is stored as data and the read
  // below must return that same count.
  ASSERT_EQ(
      set_data(conn().get(), "__VODA_registered_dict", text.c_str(), int(text.size()) + 1, 1000),
      0);
  char* value = nullptr;
  int len = 0;
  ASSERT_EQ(get_data(conn().get(), "__VODA_registered_dict", &value, &len, 1000), 0);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(len, int(text.size()) + 1);
  EXPECT_EQ(std::string(value), text);
  free(value);

  // A key never written leaves the outputs alone.
  char* untouched = nullptr;
  // No successful read sets a negative length, so finding -7 again proves that the output was not
  // written.
  len = -7;
  EXPECT_EQ(get_data(conn().get(), "__VODA_nothing", &untouched, &len, 1000), 100300);
  EXPECT_EQ(untouched, nullptr);
  EXPECT_EQ(len, -7);
  // An empty write is refused as a missing value and keeps what is stored.
  EXPECT_EQ(set_data(conn().get(), "__VODA_registered_dict", "", 0, 1000), 100000);
  // Reading again shows that the refused write left the earlier value in place.
  ASSERT_EQ(get_data(conn().get(), "__VODA_registered_dict", &value, &len, 1000), 0);
  EXPECT_EQ(std::string(value), text);
  free(value);
}

TEST_F(DatastoreClientTest, ValuesSentTogetherAreEachStoredAndAnswered) {
  start_services();
  const char* keys[] = {"__VODA_registered_dict", "__VODA_UnusedDeviceNamePool_a1b2c3d4e5f",
                        "\xff"};
  // The lengths below count the terminating zero for the first two values: 2 characters plus 1 is
  // 3, and 6 plus 1 is 7. The third sends its single character alone.
  const char* values[] = {"{}", "[\"n1\"]", "x"};
  const int lens[] = {3, 7, 1};
  // The codes start at -1, which none of the checks expects, so an entry left unwritten would fail
  // the test.
  int codes[3] = {-1, -1, -1};
  // The third key is not UTF-8: refused alone, the others are stored.
  EXPECT_EQ(set_data_many(conn().get(), 3, keys, values, lens, codes, 1000), 100001);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 0);
  EXPECT_EQ(codes[2], 100001);
  // Reads back just the two accepted items; the codes alone would not show that the values arrived
  // intact.
  for (int i = 0; i < 2; ++i) {
    char* value = nullptr;
    int len = 0;
    ASSERT_EQ(get_data(conn().get(), keys[i], &value, &len, 1000), 0);
    EXPECT_EQ(std::string(value), values[i]);
    free(value);
  }
  EXPECT_EQ(set_data_many(conn().get(), 0, keys, values, lens, codes, 1000), 100001);
}

// The services are not started here. The argument checks return before anything is sent, so they
// need none, and the last two calls rely on the absence to get the bus failure code.
TEST_F(DatastoreClientTest, BadArgumentsAndAnAbsentServiceAreReported) {
  DBusConnection* c = conn().get();
  char* v = nullptr;
  int len = 0;
  EXPECT_EQ(get_data(nullptr, "k", &v, &len, 1000), 100001);
  EXPECT_EQ(get_data(c, nullptr, &v, &len, 1000), 100001);
  EXPECT_EQ(get_data(c, "k", nullptr, &len, 1000), 100001);
  EXPECT_EQ(get_data(c, "k", &v, nullptr, 1000), 100001);
  EXPECT_EQ(get_data(c, "k", &v, &len, -1), 100001);
  EXPECT_EQ(set_data(c, "k", nullptr, 3, 1000), 100001);
  EXPECT_EQ(set_data(c, "k", "abc", -1, 1000), 100001);
  // The byte 0xff never occurs in UTF-8, so the key is refused while the message is being built.
  EXPECT_EQ(set_data(c, "\xff\xfe", "abc", 3, 1000), 100001);  // not UTF-8
  // No datastore on the bus.
  EXPECT_EQ(set_data(c, "k", "abc", 3, 1000), 100008);
  EXPECT_EQ(get_data(c, "k", &v, &len, 1000), 100008);
}

}  // namespace
