// The private bus takes several hundred clients that connect all at once, as a burst of
// short-lived callers does.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"

namespace {

using BusLimits = corvex::test::BusFixture;

TEST_F(BusLimits, FiveHundredClientsConnectAtOnceAndStayConnected) {
  constexpr int kThreads = 50, kPerThread = 10;
  std::vector<std::vector<corvex::bus::Connection>> held(kThreads);
  std::atomic<int> failed{0};
  std::string why;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        corvex::bus::Error err;
        corvex::bus::Connection c = corvex::bus::Connection::open(err, bus().address());
        if (!c.connected()) {
          if (failed++ == 0) why = err.is_set() ? err.message() : "no connection";
          continue;
        }
        held[size_t(t)].push_back(std::move(c));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0) << why;
  // Every one of them is still a client of the bus while all are held.
  corvex::bus::Connection probe = bus().connect();
  corvex::bus::Message m = corvex::bus::Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                             DBUS_INTERFACE_DBUS, "ListNames");
  corvex::bus::Error err;
  corvex::bus::Message reply = probe.call(m, 30000, err);
  ASSERT_TRUE(reply) << (err.is_set() ? err.message() : "");
  DBusMessageIter it, names;
  ASSERT_TRUE(dbus_message_iter_init(reply.get(), &it));
  dbus_message_iter_recurse(&it, &names);
  int unique = 0;
  while (dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING) {
    const char* n = nullptr;
    dbus_message_iter_get_basic(&names, &n);
    if (n && n[0] == ':') ++unique;
    dbus_message_iter_next(&names);
  }
  EXPECT_GE(unique, kThreads * kPerThread);
}

}  // namespace
