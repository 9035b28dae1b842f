// The main connection's relay, driven in-process: this test's thread plays the main loop of
// the service, clients call it from other threads over a private test bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bus_fixture.h"
#include "device_register.h"
#include "main_connection_delegate.h"
#include "unit_support.h"
#include "voda_codes.h"

namespace voda {
namespace {

using corvex::bus::Connection;
using corvex::bus::Error;
using corvex::bus::Message;

// Runs the service's main connection on the test thread while a client lambda calls it from a
// second thread over a real bus. SetUp claims the service name, attaches the process-wide
// MainConnectionDelegate and gives it a registration module whose store is an in-memory map. Each
// test passes its client code to serve(), which dispatches until the lambda ends, and then
// compares the replies the lambda saved. Outside serve() nothing dispatches the main connection,
// so a blocking call made there would get no answer.
class Relay : public corvex::test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    // Gives each test in the process its own product key, for example "PkRelay0000": 7 letters and
    // 4 digits make the 11 characters a key must have.
    static int n = 0;
    char buf[16];
    snprintf(buf, sizeof buf, "PkRelay%04d", n++);
    pk = buf;
    main = bus().connect();
    Error err;
    // With DO_NOT_QUEUE a name that is already owned fails here at once, instead of leaving this
    // connection waiting in line for it.
    ASSERT_EQ(main.request_name(kServiceName, DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    frame.attach(&main);
    ASSERT_TRUE(frame.installFilters());
    // The map is shared with the store, so tests can read what the module wrote. dev1 and dev2
    // come with secrets and need no registration at the cloud.
    data = std::make_shared<std::map<std::string, std::string>>();
    (*data)[kSstPoolPrefix + pk] = R"(["dev1","dev2"])";
    (*data)[kSstDeviceTrinity] = R"({")" + pk + R"(_dev1":"s1",")" + pk + R"(_dev2":"s2"})";
    reg = std::make_unique<VodaRegisterRecipient>();
    // The store is filled and handed over before initial() starts the module.
    reg->setSst(std::make_unique<test::MemorySst>(data));
    frame.setModules(reg.get(), nullptr);
    reg->initial(main);  // no bridge on this bus: the cloud starts disconnected
  }
  void TearDown() override {
    // frame outlives the test, so it has to let go of main and reg before they are closed and
    // destroyed.
    frame.detach();
    reg->releaseFilters();
    frame.setModules(nullptr, nullptr);
    reg.reset();
    main.close();
    BusFixture::TearDown();
  }

  // Runs the main loop here while `client` runs on its own thread; false on time-out.
  bool serve(const std::function<void()>& client) {
    // Atomic because the client thread sets it while the loop below polls it.
    std::atomic<bool> done{false};
    std::thread t([&] {
      client();
      done = true;
    });
    // Longer than the 10 seconds a single callVoda() may wait, so one unanswered call times out in
    // the client first.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until)
      dbus_connection_read_write_dispatch(main.get(), 50);
    // Read once, so that closing the connection and the returned value agree even if the client
    // finishes in between.
    const bool finished = done;
    if (!finished) main.close();  // let the client's calls fail so that it can be joined
    t.join();
    return finished;
  }

  // Blocks until the reply or the time-out, so it belongs inside a serve() lambda.
  std::string callVoda(Connection& c, const char* member, const std::string& arg,
                       std::string* errorName = nullptr) {
    Message r =
        corvex::test::call(c, kServiceName, "/", kServiceInterface, member, 10000, errorName, arg);
    return corvex::test::first_string(r);
  }

  std::string pk;
  Connection main;
  MainConnectionDelegate& frame = MainConnectionDelegate::instance();
  std::shared_ptr<std::map<std::string, std::string>> data;
  std::unique_ptr<VodaRegisterRecipient> reg;
};

// With the cloud away each startupDevice job is refused inside queueJob(), so its answer is
// produced on the very thread that dispatches the main connection. The test would time out if that
// answer waited for the same loop to turn.
TEST_F(Relay, RefusedCloudJobsAnsweredOnTheMainThreadDoNotHangIt) {
  std::string replies[3];
  ASSERT_TRUE(serve([&] {
    Connection c = bus().connect();
    // Local identifier "a" receives the pool's first name, dev1, which the id used below refers
    // to.
    callVoda(c, "authorizeDevice", R"({"params":[[")" + pk + R"(","a"]]})");
    // Several deferred answers from one connection before the loop turns again.
    const std::string arg = R"({"deviceCloudId":")" + pk + R"(_dev1"})";
    // Raw pending calls put three requests in flight at once; blocking calls would let the loop
    // finish each one before the next was sent.
    DBusPendingCall* pending[3] = {};
    for (auto& p : pending) {
      Message m = Message::method_call(kServiceName, "/", kServiceInterface, "startupDevice");
      m.append_string(arg);
      dbus_connection_send_with_reply(c.get(), m.get(), &p, 10000);
    }
    dbus_connection_flush(c.get());
    for (int i = 0; i < 3; ++i) {
      dbus_pending_call_block(pending[i]);
      // Stealing passes ownership of the reply to the caller, and adopt() takes it over. The
      // pending call is a separate reference and is released by itself.
      Message r = Message::adopt(dbus_pending_call_steal_reply(pending[i]));
      dbus_pending_call_unref(pending[i]);
      replies[i] = corvex::test::first_string(r);
    }
  }));
  for (const auto& r : replies) EXPECT_EQ(r, R"({"code":0,"message":"success","params":{}})");
}

TEST_F(Relay, LateRepliesFromTheWorkerReachTheCallerThroughTheRelay) {
  BridgeOps ok;
  auto good = [](CloudAnswer& a) {
    a.code = 200;
    return 0;
  };
  ok.addTopo = [&](Connection&, const std::string&, const std::string&, const std::string&, int,
                   CloudAnswer& a) { return good(a); };
  // login and deleteTopo take the same parameters as addTopo and can share its lambda. logout has
  // no secret parameter and needs its own.
  ok.login = ok.addTopo;
  ok.deleteTopo = ok.addTopo;
  ok.logout = [&](Connection&, const std::string&, const std::string&, int, CloudAnswer& a) {
    return good(a);
  };
  reg->onlineDelegate().setBridge(ok);
  // The script is in place before the cloud counts as connected, so no job can run without it.
  reg->onlineDelegate().setCloudConnected(true);
  std::string startup, shutdown, unregister, state;
  ASSERT_TRUE(serve([&] {
    Connection c = bus().connect();
    callVoda(c, "authorizeDevice", R"({"params":[[")" + pk + R"(","a"]]})");
    const std::string id = R"({"deviceCloudId":")" + pk + R"(_dev1"})";
    startup = callVoda(c, "startupDevice", id);
    // Asked between start-up and shutdown, while the device should be online.
    state = callVoda(c, "getLocalDeviceState", R"({"params":[[")" + pk + R"(","a"]]})");
    shutdown = callVoda(c, "shutdownDevice", id);
    unregister = callVoda(c, "unregisterDevice", id);
  }));
  EXPECT_EQ(startup, R"({"code":0,"message":"success","params":{}})");
  EXPECT_NE(state.find(R"("cloudOnline":"True")"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("activation":"activated")"), std::string::npos) << state;
  EXPECT_EQ(shutdown, R"({"code":0,"message":"success","params":{}})");
  EXPECT_EQ(unregister, R"({"code":0,"message":"Succeeded","params":{}})");
  // The name is back in the pool and no longer assigned.
  EXPECT_FALSE(reg->assignmentOf(pk + "_a", nullptr));
  EXPECT_NE((*data)[kSstPoolPrefix + pk].find("dev1"), std::string::npos);
}

TEST_F(Relay, OnlyThisProcessesOwnConnectionsMayRelay) {
  std::string stranger, strangerError, empty, emptyError;
  int parked = -1;
  ASSERT_TRUE(serve([&] {
    // This connection belongs to the same process too, but it has never gone through
    // delegateSendMessage(), and so it is refused.
    Connection c = bus().connect();
    Error err;
    Message m = Message::method_call(kServiceName, "/", kServiceInterface, "methodDelegate");
    c.call(m, 5000, err);
    strangerError = err.name();
    stranger = err.message();

    // A connection of this process relays once; asking again finds nothing parked.
    Connection own = bus().connect();
    Message sig = Message::signal("/x", "x.y", "z");
    // Parks the signal and has the main connection fetch and send it. That uses up the parked
    // message, so the request made by hand below passes the permission check and fails with the
    // other error.
    parked = delegateSendMessage(own, sig);
    Error err2;
    Message again = Message::method_call(kServiceName, "/", kServiceInterface, "methodDelegate");
    own.call(again, 5000, err2);
    emptyError = err2.name();
    empty = err2.message();
  }));
  EXPECT_EQ(strangerError, kRelayErrorName);
  EXPECT_EQ(stranger, "Permission denied. You're not in the white-list.");
  EXPECT_EQ(parked, 0);
  EXPECT_EQ(emptyError, kRelayErrorName);
  EXPECT_EQ(empty, "Operation error, message was not found in query list.");
}

// registerDevice carries the failure in its own reply, with code 100603 beside the cloud id.
// connect answers 0 at once and reports 100603 later, through a call made back to the client.
TEST_F(Relay, ACloudAwayFromTheStartShapesTheDeferredAndNotifiedAnswers) {
  // dev3 has no secret: its registration must ask the cloud.
  (*data)[kSstPoolPrefix + pk] = R"(["dev1","dev2","dev3"])";
  std::string registered, connected, notified;
  ASSERT_TRUE(serve([&] {
    Connection c = bus().connect();
    registered =
        callVoda(c, "registerDevice", R"({"productKey":")" + pk + R"(","deviceName":"dev3"})");
    connected = callVoda(c, "connect", R"({"productKey":")" + pk + R"(","deviceLocalId":"b"})");
    // Up to 100 rounds of 50 ms give the notification about 5 seconds.
    for (int i = 0; i < 100 && notified.empty(); ++i) {
      // Reads without dispatching, so incoming calls stay queued for the pop below. A notification
      // that arrived during the connect call is found there too.
      dbus_connection_read_write(c.get(), 50);
      while (DBusMessage* raw = dbus_connection_pop_message(c.get())) {
        Message m = Message::adopt(raw);
        if (m.is_call(kServiceInterface, "connectResultNotify"))
          notified = corvex::test::first_string(m);
      }
    }
  }));
  EXPECT_EQ(registered, R"({"code":100603,"params":{"deviceCloudId":")" + pk +
                            R"(_dev3"},"message":"Succeeded"})");
  EXPECT_EQ(connected,
            R"({"code":0,"message":"Succeeded","params":{"deviceCloudId":")" + pk + R"(_dev1"}})");
  // The message member is itself JSON text, hence the escaped quotes. Its step is empty because
  // the job was refused before any bridge call.
  EXPECT_EQ(notified, R"({"code":100603,"message":"{\"interface\":\"connect\",\"step\":\"\",)"
                      R"(\"cloudCode\":0,\"cloudMessage\":\"\"}","params":{"prodcutKey":")" +
                          pk + R"(","deviceName":"dev1"}})");
}

TEST_F(Relay, IntrospectionListsTheInterface) {
  std::string xml;
  ASSERT_TRUE(serve([&] {
    Connection c = bus().connect();
    Message r = corvex::test::call(c, kServiceName, "/", "org.freedesktop.DBus.Introspectable",
                                   "Introspect", 5000, nullptr);
    xml = corvex::test::first_string(r);
  }));
  EXPECT_NE(xml.find(R"(<interface name="iot.dmp.voda">)"), std::string::npos);
  EXPECT_NE(xml.find(R"(<signal name="deviceStateChanged">)"), std::string::npos);
  EXPECT_NE(xml.find("org.freedesktop.DBus.Deprecated"), std::string::npos);
}

// Sends one payload with a key and one without; the second must come back with the module's
// specific message rather than a general failure.
TEST_F(Relay, DeployConfigIsRoutedToTheModules) {
  std::string reply, refused;
  ASSERT_TRUE(serve([&] {
    Connection c = bus().connect();
    reply = callVoda(c, "deployConfig", R"({"key":"device_config","value":[]})");
    refused = callVoda(c, "deployConfig", "{}");
  }));
  EXPECT_EQ(reply, R"({"code":0,"message":"Succeeded","params":{}})");
  // The registration module's own answer to a payload it refuses.
  EXPECT_EQ(
      refused,
      R"({"code":100001,"message":"Deploy message object should contain key \"key\".","params":{}})");
}

}  // namespace
}  // namespace voda
