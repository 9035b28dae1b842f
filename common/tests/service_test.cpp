// The service frame run in-process against the shared fixture's private bus.
#include "corvex/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "bus_fixture.h"

namespace {

using corvex::bus::Connection;
using corvex::bus::Message;
using corvex::bus::Router;
using corvex::bus::ServeHooks;
using corvex::bus::Service;

const char kName[] = "iot.test.frame";
const char kPath[] = "/iot/test/frame";

// A test process takes its own signals: the frame must leave them alone.
corvex::bus::JoinOptions quiet_options() {
  corvex::bus::JoinOptions o;
  o.stop_on_signals = false;
  return o;
}

// The test thread joins the bus, start() moves serve() to another thread and result() collects its
// answer, while conn() plays the client.
class ServiceFrame : public corvex::test::BusFixture {
 protected:
  // Starts serve() on a thread of its own.
  void start(const ServeHooks& hooks = ServeHooks()) {
    // Kept in a member because the serving thread may use the hooks after start() has returned and
    // a default argument is gone.
    hooks_ = hooks;
    serving_ = std::async(std::launch::async, [this] { return service_.serve(router_, hooks_); });
  }
  // What serve() returned, or -1 when it did not return within five seconds (it is then
  // stopped, so that the test ends).
  int result() {
    if (serving_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      service_.loop().stop();
      serving_.wait();
      return -1;
    }
    // get() leaves the future invalid, which tells TearDown() that nothing is left to stop.
    return serving_.get();
  }
  void TearDown() override {
    // Still valid when a test ended early, for example at a failed ASSERT; serve() must end before
    // the bus and the members it uses go away.
    if (serving_.valid()) {
      service_.loop().stop();
      serving_.wait();
    }
    BusFixture::TearDown();
  }

  Service service_;
  Router router_;
  ServeHooks hooks_;
  // Declared last and so destroyed first: a future from std::async waits for its thread while the
  // service, router and hooks still exist.
  std::future<int> serving_;
};

TEST_F(ServiceFrame, AnswersThroughItsRouterRefusesOtherMembersAndEndsWithZeroOnStop) {
  router_.add(kName, "ping", [](Connection& c, const Message& call) {
    Message r = Message::reply_to(call);
    if (r.append("pong")) c.send(r);
  });
  corvex::bus::Error err;
  ASSERT_EQ(service_.join(kName, err, quiet_options()), corvex::bus::kServiceOk) << err.message();
  EXPECT_EQ(service_.name_reply(), DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  // The handler is registered and the name owned before serving starts, so the first call finds
  // both.
  start();

  std::string error;
  EXPECT_EQ(corvex::test::first_string(
                corvex::test::call(conn(), kName, kPath, kName, "ping", 2000, &error)),
            "pong");
  EXPECT_EQ(error, "");

  Message other = Message::method_call(kName, kPath, kName, "other");
  corvex::bus::Error call_err;
  EXPECT_FALSE(conn().call(other, 2000, call_err));
  EXPECT_STREQ(call_err.name(), DBUS_ERROR_UNKNOWN_METHOD);
  // The default refusal text, used because no unknown_method_text hook is set.
  EXPECT_STREQ(call_err.message(), "no method other");

  service_.loop().stop();
  EXPECT_EQ(result(), corvex::bus::kServiceOk);
}

TEST_F(ServiceFrame, HooksSeeMessagesFirstNameTheRefusalAndRunTheTimerWhenBroughtForward) {
  // Atomic because the serving thread counts and the test thread reads.
  std::atomic<int> signals{0};
  ServeHooks hooks;
  hooks.on_message = [this, &signals](const Message& m) {
    // False lets the message go on to the router, which is how the call to `other` still gets its
    // refusal.
    if (!m.is_signal(kName, "poke")) return false;
    ++signals;
    service_.loop().run_timer_in(0);
    return true;
  };
  hooks.unknown_method_text = [](const Message& m) { return "unknown: " + m.member(); };
  // Runs only when the hook brings it forward; it then ends the loop.
  hooks.on_timer = [this] {
    service_.loop().stop();
    return -1;
  };
  corvex::bus::Error err;
  ASSERT_EQ(service_.join(kName, err, quiet_options()), corvex::bus::kServiceOk) << err.message();
  start(hooks);

  Message other = Message::method_call(kName, kPath, kName, "other");
  corvex::bus::Error call_err;
  EXPECT_FALSE(conn().call(other, 2000, call_err));
  EXPECT_STREQ(call_err.message(), "unknown: other");

  Message poke = Message::signal(kPath, kName, "poke");
  // A signal with a destination is routed to the owner of that name, so the service needs no match
  // rule for it.
  ASSERT_TRUE(poke && dbus_message_set_destination(poke.get(), kName));
  ASSERT_TRUE(conn().send(poke));
  conn().flush();
  // The test itself never stops the loop here: the signal triggers the hook, the hook the timer,
  // and the timer calls stop().
  EXPECT_EQ(result(), corvex::bus::kServiceOk);
  EXPECT_EQ(signals.load(), 1);
}

TEST_F(ServiceFrame, ReportsANameOwnedElsewhere) {
  corvex::bus::Error err;
  ASSERT_EQ(conn().request_name(kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  const int joined = service_.join(kName, err, quiet_options());
  EXPECT_EQ(joined, corvex::bus::kServiceNameTaken);
  // EXISTS is an ordinary answer of the daemon and not an error, so join_failure() supplies the
  // words "owned elsewhere" itself.
  EXPECT_FALSE(err.is_set());
  EXPECT_EQ(service_.name_reply(), DBUS_REQUEST_NAME_REPLY_EXISTS);
  EXPECT_EQ(Service::join_failure(joined, kName, err),
            "cannot own iot.test.frame: owned elsewhere");
}

TEST_F(ServiceFrame, ReportsAMatchRuleTheBusRefuses) {
  corvex::bus::JoinOptions options = quiet_options();
  options.match_rules = {"type='no-such-type'"};
  corvex::bus::Error err;
  const int joined = service_.join(kName, err, options);
  EXPECT_EQ(joined, corvex::bus::kServiceNameTaken);
  ASSERT_TRUE(err.is_set());
  // The result code is the same as for a name held elsewhere; the set error and a name_reply() of
  // -1 instead of EXISTS tell the two apart.
  EXPECT_EQ(service_.name_reply(), -1);
  EXPECT_EQ(Service::join_failure(joined, kName, err),
            std::string("cannot own iot.test.frame: ") + err.message());
}

TEST_F(ServiceFrame, ReportsABusItCannotJoinAndDoesNotServeWithoutOne) {
  corvex::bus::JoinOptions options = quiet_options();
  // The address is well formed but no socket exists there, so the connection itself fails.
  options.address = "unix:path=" + bus().run_dir() + "/no-such-socket";
  corvex::bus::Error err;
  const int joined = service_.join(kName, err, options);
  EXPECT_EQ(joined, corvex::bus::kServiceCannotJoin);
  ASSERT_TRUE(err.is_set());
  EXPECT_EQ(Service::join_failure(joined, kName, err),
            std::string("cannot join the bus: ") + err.message());
  // Called directly on the test thread: without a bus, serve() has to return instead of waiting in
  // its loop.
  EXPECT_EQ(service_.serve(router_), corvex::bus::kServiceBusLost);
}

TEST_F(ServiceFrame, ReportsTheLossOfTheBus) {
  corvex::bus::Error err;
  ASSERT_EQ(service_.join(kName, err, quiet_options()), corvex::bus::kServiceOk) << err.message();
  start();
  // Ends the private bus daemon under the serving loop.
  conn().close();
  bus_.reset();
  EXPECT_EQ(result(), corvex::bus::kServiceBusLost);
}

}  // namespace
