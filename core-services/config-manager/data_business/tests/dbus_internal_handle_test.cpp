// The bus engine between two engines and a silent peer on a private bus.
#include "dbus_internal_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "bus_fixture.h"
#include "corvex/settings.h"
#include "lock/semaphore.h"

namespace {

using corvex::bus::Message;
using corvex::test::BusFixture;
using Maruvo::Iot::DBus::CDBusInternalHandle;
using Maruvo::Iot::DBus::CDBusRequest;
using Maruvo::Iot::DBus::CDBusResponse;
using Maruvo::Iot::DBus::CDBusServer;
using Maruvo::Iot::DBus::CDBusSignal;
using Maruvo::Iot::Platform::CSemaphore;

// Answers "echo" with its string argument and "fail" with a bus error.
class EchoServer : public CDBusServer {
 public:
  explicit EchoServer(const std::string& name) : CDBusServer(corvex_bus_address(), name, {}) {}
  // Disconnects here rather than leaving it to the base class: once this destructor is done, the
  // overridden handlers and the members message_error() writes to are gone.
  ~EchoServer() override { disconnect_from_bus(); }
  void message_request(CDBusRequest& request, CDBusResponse& response, bool& send_reply) override {
    if (request.get_method() == "fail") {
      // dbus_message_new_error() hands over a reference, given back by the unref below. The reply
      // is sent after that unref, so this relies on err holding a reference of its own. send_reply
      // is cleared because the answer has already gone out from here.
      DBusMessage* e = dbus_message_new_error(request.get_dbus_message(), "iot.test.Failed", "no");
      CDBusResponse err(e);
      dbus_message_unref(e);
      send_dbus_reply(err);
      send_reply = false;
      return;
    }
    // Reached for every member but "fail", so a test may call any other name and get its string
    // back.
    std::string s;
    request.get_string(s);
    response.set_string(s);
  }
  void message_signal(CDBusSignal&) override {}
  void message_error(int code) override {
    // The code is stored before the post, so a test that wakes from errors reads the new value.
    last_error = code;
    errors.post();
  }
  std::atomic<int> last_error{0};
  CSemaphore errors{0};
};

CDBusRequest request_to(const std::string& dest, const std::string& member) {
  return CDBusRequest(dest, "/iot/test", "iot.test", member);
}

class HandleTest : public BusFixture {
 protected:
  // Two engines join the bus, and the fixture's own connection takes "iot.test.silent". Nothing
  // answers for that name, so a call sent to it stays pending until a test pops it with
  // silent_call().
  void SetUp() override {
    BusFixture::SetUp();
    // Built after the fixture exported the test bus's address.
    a_ptr_ = std::make_unique<EchoServer>("iot.test.a");
    b_ptr_ = std::make_unique<EchoServer>("iot.test.b");
    ASSERT_EQ(a().connect_to_bus(), 0);
    ASSERT_EQ(b().connect_to_bus(), 0);
    corvex::bus::Error err;
    ASSERT_EQ(conn().request_name("iot.test.silent", 0, err),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  }
  // The engines go first, so that they disconnect before the fixture is torn down.
  void TearDown() override {
    a_ptr_.reset();
    b_ptr_.reset();
    BusFixture::TearDown();
  }
  // Waits until the silent peer has received a call, and returns it.
  Message silent_call() {
    // Gives up after 100 rounds of at most 100 ms each, about 10 s, and returns an empty message
    // that callers assert on. A popped message that is no method call, such as a signal from the
    // bus, uses up a round without waiting.
    for (int i = 0; i < 100; ++i) {
      if (DBusMessage* raw = dbus_connection_pop_message(conn().get())) {
        // dbus_connection_pop_message() passes ownership of the message to the caller; adopt()
        // takes it over.
        Message m = Message::adopt(raw);
        if (m.type() == DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
        continue;
      }
      dbus_connection_read_write(conn().get(), 100);
    }
    return Message();
  }
  EchoServer& a() { return *a_ptr_; }
  EchoServer& b() { return *b_ptr_; }
  std::unique_ptr<EchoServer> a_ptr_, b_ptr_;
};

TEST_F(HandleTest, BlockingCallsGetTheirRepliesOrTheError) {
  CDBusRequest req = request_to("iot.test.b", "echo");
  req.set_string("hello");
  CDBusResponse reply;
  ASSERT_EQ(a().block_call(req, reply, 2000), 0);
  std::string s;
  ASSERT_TRUE(reply.get_string(s));
  EXPECT_EQ(s, "hello");

  CDBusRequest fail = request_to("iot.test.b", "fail");
  // An error reply makes the blocking call return -5, unlike the -3 of a time-out, and the
  // response then reports a false result.
  EXPECT_EQ(a().block_call(fail, reply, 2000), -5);
  EXPECT_FALSE(reply.get_result());
}

TEST_F(HandleTest, AsynchronousCallsGetRepliesAndErrorsWithStatusZero) {
  // Lives on the test's stack and reaches the callback through the user pointer, so each round
  // waits for done before seen goes out of scope.
  struct Seen {
    CSemaphore done{0};
    int status = -1;
    bool result = false;
  };
  for (const char* member : {"echo", "fail"}) {
    Seen seen;
    CDBusRequest req = request_to("iot.test.b", member);
    req.set_string("x");
    ASSERT_EQ(a().unblock_call(req, &seen,
                               [](int status, CDBusResponse& reply, void* user) {
                                 auto* s = static_cast<Seen*>(user);
                                 s->status = status;
                                 s->result = reply.get_result();
                                 // Posted last: the test reads status and result as soon as it
                                 // wakes.
                                 s->done.post();
                               }),
              0);
    ASSERT_TRUE(seen.done.wait(5000)) << member;
    // Status 0 says that an answer came, even an error. Whether the call succeeded shows in
    // get_result(), true for "echo" and false for "fail".
    EXPECT_EQ(seen.status, 0) << member;
    EXPECT_EQ(seen.result, std::string(member) == "echo") << member;
  }
}

TEST_F(HandleTest, ALateReplyIsDroppedAfterATimeOut) {
  CDBusRequest req = request_to("iot.test.silent", "echo");
  CDBusResponse reply;
  // The silent peer has not read the call yet, so the 100 ms run out and the result is -3. The
  // call still waits in the peer's queue, where silent_call() finds it afterwards and can answer
  // it too late.
  EXPECT_EQ(a().block_call(req, reply, 100), -3);
  Message call = silent_call();
  ASSERT_TRUE(call);
  Message late = Message::reply_to(call);
  ASSERT_TRUE(conn().send(late));
  // send() on a libdbus connection queues the message; the flush writes it out, so the late reply
  // is on its way before the next call is made.
  conn().flush();
  // The engine goes on serving after dropping it.
  CDBusRequest again = request_to("iot.test.b", "echo");
  again.set_string("still");
  ASSERT_EQ(a().block_call(again, reply, 2000), 0);
}

TEST_F(HandleTest, DisconnectWakesEveryWaitingCaller) {
  std::atomic<int> async_status{-1};
  CDBusRequest pending = request_to("iot.test.silent", "async");
  ASSERT_EQ(a().unblock_call(pending, nullptr,
                             [&](int status, CDBusResponse& reply, void*) {
                               // On a disconnect there is no message to hand over: the callback
                               // gets status 1 and an empty response.
                               EXPECT_EQ(reply.get_dbus_message(), nullptr);
                               async_status = status;
                             }),
            0);
  // Takes the asynchronous call off the queue first. Otherwise the second silent_call() could
  // return this one and the plug would be pulled before the blocking call was sent.
  ASSERT_TRUE(silent_call());
  // Runs on its own thread because block_call() holds its caller. The 60 s limit is far beyond the
  // test's length, so the -4 below comes from the disconnect and not from a time-out.
  auto blocked = std::async(std::launch::async, [&] {
    CDBusRequest req = request_to("iot.test.silent", "block");
    CDBusResponse reply;
    return a().block_call(req, reply, 60000);
  });
  ASSERT_TRUE(silent_call());  // the blocking call is on its way: now pull the plug
  a().disconnect_from_bus();
  EXPECT_EQ(blocked.get(), -4);
  // Read right after the disconnect without a further wait on the callback, so pending callbacks
  // must have run by then.
  EXPECT_EQ(async_status.load(), 1);
  CDBusRequest after = request_to("iot.test.b", "echo");
  CDBusResponse reply;
  // Without a connection the call is refused with -1, although its target is still on the bus.
  EXPECT_EQ(a().block_call(after, reply, 100), -1);
}

TEST_F(HandleTest, ConnectRefusesASecondConnectionAndATakenName) {
  // An engine that is already connected answers -1. A name owned by another connection and a
  // malformed name both give -4.
  EXPECT_EQ(a().connect_to_bus(), -1);
  EchoServer twin("iot.test.a");
  EXPECT_EQ(twin.connect_to_bus(), -4);
  EchoServer bad("not a bus name");
  EXPECT_EQ(bad.connect_to_bus(), -4);
  EXPECT_FALSE(CDBusServer::is_valid_bus_name("not a bus name"));
  EXPECT_TRUE(CDBusServer::is_valid_bus_name("iot.dmp.datastore"));
}

TEST_F(HandleTest, LosingTheBusReportsMinusOneToTheServer) {
  bus_.reset();  // the daemon goes away
  // The loss arrives through message_error() on the server, which posts errors; the wait allows 10
  // s for it.
  ASSERT_TRUE(a().errors.wait(10000));
  EXPECT_EQ(a().last_error.load(), -1);
}

TEST(FeedDogTest, FeedsOnceMoreWholeSecondsThanThePeriodHavePassed) {
  // Times are in milliseconds and the period in seconds. From 0 to 10999 is 10 whole seconds, not
  // more than a period of 10, so nothing is due; 11000 makes 11 and is due. A period of 0 is not
  // due even after 100 s.
  struct Case {
    uint64_t last, now;
    int period;
    bool due;
  } cases[] = {{0, 10999, 10, false}, {0, 11000, 10, true}, {5000, 16000, 10, true},
               {0, 100000, 0, false}, {0, 1999, 1, false},  {0, 2000, 1, true}};
  for (const auto& c : cases)
    EXPECT_EQ(CDBusInternalHandle::feed_due(c.last, c.now, c.period), c.due)
        << c.last << " " << c.now << " " << c.period;
}

TEST_F(HandleTest, WatchdogSignalCarriesNameThreadAndTwiceThePeriod) {
  // The signal is addressed to the watchdog: whoever owns that name receives it.
  corvex::test::SignalWaiter w;
  corvex::bus::Error err;
  ASSERT_EQ(w.connection().request_name("iot.gateway.watchdog", 0, err),
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  ASSERT_TRUE(w.add_match("type='signal',interface='iot.gateway.watchdog',member='feedDog'"));
  // With a period of 1 s the signal is due once 2 whole seconds have passed, well inside the 10 s
  // wait, and its countdown is 2 * 1 = 2.
  a().set_feed_dog("/iot/test/a", "feeder", 1);
  Message m = w.wait_signal("iot.gateway.watchdog", "feedDog", 10000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.path(), "/iot/test/a");
  EXPECT_EQ(m.destination(), "iot.gateway.watchdog");
  corvex::bus::Reader r(m);
  std::string name, thread;
  int32_t countdown = 0;
  // The arguments are read in the order they were appended: name, thread, countdown.
  ASSERT_TRUE(r.next_string(name) && r.next_string(thread) && r.next_int32(countdown));
  EXPECT_EQ(name, "iot.test.a");
  EXPECT_EQ(thread, "feeder");
  EXPECT_EQ(countdown, 2);
}

}  // namespace
