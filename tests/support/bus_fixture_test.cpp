/*
 * Tests the bus fixture itself against a real dbus-daemon: calls and name ownership, a signal
 * passed between two connections, and a child that ends without taking its name.
 */
#include "bus_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace corvex::test {

class FixtureTest : public BusFixture {};

TEST_F(FixtureTest, PrivateBusAnswersAndTracksNames) {
  std::string err;
  bus::Message r = call(conn(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "GetId", 2000, &err);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ(first_string(r).size(), 32u);

  bus::Connection other = bus().connect();
  bus::Error e;
  ASSERT_EQ(other.request_name("iot.test.owner", DBUS_NAME_FLAG_DO_NOT_QUEUE, e),
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  EXPECT_TRUE(bus().wait_name("iot.test.owner", true, 2000));
  // Closing the connection makes the daemon release the name, which the next wait observes.
  other.close();
  EXPECT_TRUE(bus().wait_name("iot.test.owner", false, 2000));
}

TEST_F(FixtureTest, SignalWaiterSeesASignal) {
  SignalWaiter w;
  ASSERT_TRUE(w.add_match("type='signal',interface='iot.test',member='ping'"));
  auto s = bus::Message::signal("/iot/test", "iot.test", "ping");
  ASSERT_TRUE(s.append(std::string("hello")));
  ASSERT_TRUE(conn().send(s));
  // send() may only queue the message; flushing writes it out before the wait starts.
  conn().flush();
  bus::Message got = w.wait_signal("iot.test", "ping", 3000);
  ASSERT_TRUE(got);
  EXPECT_EQ(first_string(got), "hello");
}

TEST_F(FixtureTest, ChildThatNeverTakesItsNameIsReported) {
  // The program exits at once, so the wait ends when the child is reaped, not at the time-out.
  EXPECT_EQ(bus().start("/bin/true", "iot.test.never", {}, 3000), -1);
}

}  // namespace corvex::test
