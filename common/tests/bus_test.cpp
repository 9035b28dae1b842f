// The libdbus wrapper: typed appending and signature-checked reading, the reply helpers, the
// generated introspection document, the router's exception barrier and waiting for a name.
#include "corvex/bus.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "corvex/sender_check.h"
#include "corvex/service.h"

namespace {

using corvex::bus::Connection;
using corvex::bus::Message;
using corvex::bus::Reader;
using Strings = std::vector<std::string>;

// Stays local unless a test sends it: the tests fill and read it without a bus, so its destination
// need not exist.
Message call_message() { return Message::method_call("iot.test.wrapper", "/", "iot.test", "m"); }

TEST(BusReader, ReadsOnlyAMessageWhoseSignatureIsExactlyTheOneAsked) {
  Message m = call_message();
  ASSERT_TRUE(m.append(std::string("text"), int32_t(-4), Strings{"a", "", "c"}));
  ASSERT_TRUE(m.append_bytes("\x01\x02", 2));
  // One append call can add several arguments: `s`, `i` and `as` come from the first, `ay` from
  // append_bytes().
  EXPECT_EQ(m.signature(), "siasay");

  std::string s;
  int32_t i = 0;
  Strings list;
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(Reader(m).read(s, i, list, bytes));
  EXPECT_EQ(s, "text");
  EXPECT_EQ(i, -4);
  EXPECT_EQ(list, (Strings{"a", "", "c"}));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));

  // A missing, an extra or a mistyped argument refuses the whole message.
  Reader fewer(m);
  // Three outputs ask for `sias` while the message holds `siasay`; the `ay` left over is enough to
  // fail the read, and ok() keeps showing it.
  EXPECT_FALSE(fewer.read(s, i, list));
  EXPECT_FALSE(fewer.ok());
  uint32_t u = 0;
  std::vector<uint8_t> more;
  // A uint32_t output asks for `u` where an `i` stands; integers are not converted into each
  // other.
  EXPECT_FALSE(Reader(m).read(s, u, list, bytes));
  EXPECT_FALSE(Reader(m).read(s, i, list, bytes, more));
}

TEST(BusReader, ReadsAnEmptyStringArrayAndRefusesOtherArraysAsStrings) {
  Message m = call_message();
  ASSERT_TRUE(m.append(Strings{}));
  ASSERT_TRUE(m.append_bytes("x", 1));
  Reader r(m);
  // The stale entry shows that reading an empty array clears the output instead of adding to it.
  Strings list{"stale"};
  EXPECT_TRUE(r.next_strings(list));
  EXPECT_TRUE(list.empty());
  // The next argument is `ay`, also an array, so the element type has to be checked as well as the
  // array type.
  EXPECT_FALSE(r.next_strings(list));
  EXPECT_FALSE(r.ok());
}

TEST(BusMessage, RefusesTextThatIsNotUtf8WithoutAppendingAnything) {
  // The byte 0xff cannot occur in UTF-8, so the valid text before it does not help.
  const std::string bad = "ok\xff";
  Message m = call_message();
  EXPECT_FALSE(m.append_string(bad));
  // The valid first element must not leave a half-built array behind; the empty signature below
  // shows that neither call left a trace.
  EXPECT_FALSE(m.append_strings({"fine", bad}));
  EXPECT_EQ(m.signature(), "");
}

TEST(BusMessage, RefusesArgumentsPastTheLongestSignatureInsteadOfCorruptingTheMessage) {
  Message m = call_message();
  // Each empty string adds one `s` to the signature, so the number taken equals its length, 255 at
  // the D-Bus limit. The bound of 300 merely ends the loop should no append be refused.
  int taken = 0;
  while (taken < 300 && m.append_string("")) ++taken;
  EXPECT_EQ(taken, DBUS_MAXIMUM_SIGNATURE_LENGTH);
  // The signature is full, so neither one more `i` nor the two characters of `ay` fit; the size
  // check afterwards shows that the refusals changed nothing.
  EXPECT_FALSE(m.append_int32(1));
  EXPECT_FALSE(m.append_bytes("x", 1));
  EXPECT_EQ(m.signature().size(), size_t(DBUS_MAXIMUM_SIGNATURE_LENGTH));
}

TEST(BusConnection, ReplyHelpersSendNothingToACallThatAskedForNoReply) {
  // An unconnected Connection fails every send: a true answer means nothing was sent.
  Connection none;
  Message call = call_message();
  // A reply names the serial of its call and zero is not a valid one; a message that was never
  // sent has none yet.
  dbus_message_set_serial(call.get(), 7);  // as if it had arrived
  EXPECT_FALSE(none.reply(call, std::string("x")));
  EXPECT_FALSE(none.reply_error(call, DBUS_ERROR_FAILED, "no"));
  // The same two helper calls fail before this flag is set and succeed after it, so the flag alone
  // makes the difference.
  dbus_message_set_no_reply(call.get(), TRUE);
  EXPECT_TRUE(call.no_reply());
  EXPECT_TRUE(none.reply(call, std::string("x")));
  EXPECT_TRUE(none.reply_error(call, DBUS_ERROR_FAILED, "no"));
}

TEST(Introspection, GroupsMethodsAndSignalsByInterfaceInTheOrderTheyFirstAppear) {
  corvex::bus::Router router;
  // The two lists become the `in` and `out` arguments and the last field the Deprecated
  // annotation. Null handlers will do, since no call is dispatched here.
  router.add({"iot.b", "first", {{"params", "s"}}, {{"return", "s"}}, false}, nullptr);
  router.add({"iot.a", "old", {}, {{"code", "i"}}, true}, nullptr);
  // A row without a description is served but not listed.
  router.add("iot.a", "hidden", nullptr);
  // Added after `iot.a`, yet it must be listed in the `iot.b` block that the first row opened.
  router.add({"iot.b", "second", {}, {}, false}, nullptr);
  const std::string xml = router.introspect({{"iot.a", "changed", {{"state", "s"}}}});
  // The whole text is compared, so order and indentation count too. Introspectable is listed
  // although no row was added for it.
  EXPECT_EQ(xml,
            "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
            "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
            "<node>\n"
            "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
            "    <method name=\"Introspect\">\n"
            "      <arg name=\"data\" direction=\"out\" type=\"s\"/>\n"
            "    </method>\n"
            "  </interface>\n"
            "  <interface name=\"iot.b\">\n"
            "    <method name=\"first\">\n"
            "      <arg name=\"params\" direction=\"in\" type=\"s\"/>\n"
            "      <arg name=\"return\" direction=\"out\" type=\"s\"/>\n"
            "    </method>\n"
            "    <method name=\"second\">\n"
            "    </method>\n"
            "  </interface>\n"
            "  <interface name=\"iot.a\">\n"
            "    <method name=\"old\">\n"
            "      <arg name=\"code\" direction=\"out\" type=\"i\"/>\n"
            "      <annotation name=\"org.freedesktop.DBus.Deprecated\" value=\"true\"/>\n"
            "    </method>\n"
            "    <signal name=\"changed\">\n"
            "      <arg name=\"state\" type=\"s\"/>\n"
            "    </signal>\n"
            "  </interface>\n"
            "</node>\n");
}

const char kName[] = "iot.test.wrapper";

class BusWrapper : public corvex::test::BusFixture {};

TEST_F(BusWrapper, AThrowingHandlerIsAnsweredWithFailedAndTheServiceGoesOn) {
  corvex::bus::Service service;
  corvex::bus::Router router;
  // Carries the text from the serving thread to the test. A promise takes one value, so a second
  // report would itself throw.
  std::promise<std::string> heard;
  router.on_exception = [&](const Message& call, const std::string& what) {
    heard.set_value(call.member() + ": " + what);
  };
  router.add(kName, "boom", [](Connection&, const Message&) -> void {
    throw std::runtime_error("handler failed");
  });
  router.add(kName, "ping", [](Connection& c, const Message& call) { c.reply(call, "pong"); });
  corvex::bus::JoinOptions quiet;
  quiet.stop_on_signals = false;
  corvex::bus::Error err;
  ASSERT_EQ(service.join(kName, err, quiet), corvex::bus::kServiceOk) << err.message();
  // serve() blocks until its loop is stopped, so it runs on another thread while this one plays
  // the client.
  auto serving = std::async(std::launch::async, [&] { return service.serve(router); });

  std::string error;
  EXPECT_FALSE(corvex::test::call(conn(), kName, "/", kName, "boom", 2000, &error));
  EXPECT_EQ(error, DBUS_ERROR_FAILED);
  EXPECT_EQ(heard.get_future().get(), "boom: handler failed");
  // A pong after the throw shows that the serving loop outlived the exception.
  EXPECT_EQ(corvex::test::first_string(
                corvex::test::call(conn(), kName, "/", kName, "ping", 2000, &error)),
            "pong");
  // The loop must be stopped before the result is fetched, because serving.get() waits for serve()
  // to return.
  service.loop().stop();
  EXPECT_EQ(serving.get(), corvex::bus::kServiceOk);
}

TEST_F(BusWrapper, WaitsForANameToGainAndToLoseItsOwner) {
  corvex::bus::Error err;
  Connection owner = bus().connect();
  ASSERT_TRUE(owner);
  // Taken while the wait begins: whichever comes first, the wait must end with the owner.
  std::thread take([&] {
    corvex::bus::Error e;
    owner.request_name(kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, e);
  });
  EXPECT_TRUE(corvex::bus::wait_for_name_owner(conn(), kName, 5000, err));
  // Joined before `owner` is used again, since the thread works on it by reference.
  take.join();
  EXPECT_FALSE(err.is_set());
  // Already owned: answered at once.
  EXPECT_TRUE(corvex::bus::wait_for_name_owner(conn(), kName, 0, err));

  // Closing the connection makes the daemon take the name away, just as when a service exits.
  owner.close();
  // The final false turns the wait round: it ends once the name has no owner.
  EXPECT_TRUE(corvex::bus::wait_for_name_owner(conn(), kName, 5000, err, false));
  // Nobody owns the name now, so this wait runs out after 100 ms; a timeout is told by false
  // alone, with `err` left clear.
  EXPECT_FALSE(corvex::bus::wait_for_name_owner(conn(), kName, 100, err));
  EXPECT_FALSE(err.is_set());
}

// A signal as it arrives: `sender` stands where the bus daemon writes the sender's unique name.
Message signal_from(const std::string& sender) {
  Message m = Message::signal("/", "iot.test", "order");
  // An empty string is not a valid bus name for libdbus, so it stands here for a message without
  // any sender.
  if (!sender.empty()) dbus_message_set_sender(m.get(), sender.c_str());
  return m;
}

TEST_F(BusWrapper, ASenderCountsAsTheOwnerOfANameOnlyWhileItOwnsIt) {
  corvex::test::SignalWaiter watcher;
  corvex::bus::SenderCheck check;
  corvex::bus::Error err;
  ASSERT_TRUE(check.watch(watcher.connection(), kName, err)) << err.message();
  Connection& conn = watcher.connection();
  Connection a = bus().connect();
  Connection b = bus().connect();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a.request_name(kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);

  EXPECT_TRUE(check.sent_by(conn, signal_from(a.unique_name()), kName));
  EXPECT_FALSE(check.sent_by(conn, signal_from(b.unique_name()), kName));
  EXPECT_FALSE(check.sent_by(conn, signal_from(""), kName));

  // A client's own "NameOwnerChanged" claiming the name for it changes nothing.
  Message forged = Message::signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged");
  // The arguments are name, old owner and new owner: the signal claims that the name passed from a
  // to b, but its sender is b and not the daemon.
  ASSERT_TRUE(forged.append(std::string(kName), a.unique_name(), b.unique_name()));
  dbus_message_set_sender(forged.get(), b.unique_name().c_str());
  // Being recognised is not being believed: observe() answers true, yet the next check still
  // refuses b.
  EXPECT_TRUE(check.observe(forged));
  EXPECT_FALSE(check.sent_by(conn, signal_from(b.unique_name()), kName));

  // The name moves to b: once the daemon's change is observed, a no longer counts.
  ASSERT_TRUE(dbus_bus_release_name(a.get(), kName, err.get()) == DBUS_RELEASE_NAME_REPLY_RELEASED);
  // With DO_NOT_QUEUE, b becomes primary owner here only because a has let go; otherwise the reply
  // would be EXISTS.
  ASSERT_EQ(b.request_name(kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  // Release and request are separate changes, a to nobody and then nobody to b. The predicate
  // calls observe() first, so changes that do not end the wait are observed too, and it stops at
  // the one that names b.
  Message moved = watcher.wait([&](const Message& m) {
    std::string name, old_owner, new_owner;
    return check.observe(m) && Reader(m).read(name, old_owner, new_owner) &&
           new_owner == b.unique_name();
  });
  ASSERT_TRUE(moved);
  EXPECT_FALSE(check.sent_by(conn, signal_from(a.unique_name()), kName));
  EXPECT_TRUE(check.sent_by(conn, signal_from(b.unique_name()), kName));
}

}  // namespace
