// Bus-level tests of the cloud-bridge program: a private bus, the real program, and calls
// from the test's own connections.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "bridge_control.h"
#include "bus_fixture.h"

namespace corvex::test {
namespace {

namespace bc = bridge;

// Appears as plain text in the expected log line, call record and signal arguments further down,
// so a new value has to be changed there too.
constexpr char kPk[] = "a1b2c3d4e5f";
// Compared as exact text, so the key order and spacing of the bridge's default reply matter as
// well as its two codes.
constexpr char kOk[] = R"({"code":0,"params":{"code":200,"message":"success"}})";
// Only the start of a refusal, cut off after the comma that follows the code; it is matched as a
// prefix, which leaves the rest of the reply free.
constexpr char kInvalid[] = R"({"code":100001,)";

class CloudBridgeTest : public BusFixture {
 protected:
  // A fatal failure here makes gtest skip the test body but still run TearDown, which therefore
  // has to cope with a program that never started.
  void SetUp() override {
    BusFixture::SetUp();
    pid_ = bus().start("cloud-bridge", bc::kBusName);
    ASSERT_GT(pid_, 0) << bus().output_of("cloud-bridge");
  }

  // Every scenario ends with a clean stop on SIGTERM: exit code 0, so no sanitizer report.
  void TearDown() override {
    // After a failed start pid_ is not positive, and there is no process to stop or exit code to
    // check.
    if (pid_ > 0) {
      EXPECT_EQ(bus().stop(pid_), 0) << bus().output_of("cloud-bridge");
    }
    // Comes last because stopping the program and reading its output both still go through bus().
    BusFixture::TearDown();
  }

  // Everything the bridge has logged so far.
  std::string logged() {
    // Joins the log file and the captured output, so a search for a leaked secret covers both. If
    // the file is missing, text stays empty and only the captured output is returned.
    std::ifstream f(bus().run_dir() + "/log/cloud-bridge.log");
    std::stringstream text;
    text << f.rdbuf();
    return text.str() + bus().output_of("cloud-bridge");
  }

  // Calls a cloud member and returns the reply's text ("<bus error NAME>" on a failure).
  template <typename... Args>
  std::string cloud(const std::string& member, const Args&... args) {
    // Turning a bus failure into text lets a test check success and failure with one string
    // comparison, and a failed call can't pass for an empty reply.
    std::string err;
    bus::Message r = call(conn(), bc::kBusName, bc::kObjectPath, bc::kCloudInterface, member, 5000,
                          &err, args...);
    return r ? first_string(r) : "<bus error " + err + ">";
  }

  // Parse errors are not reported here: the document is then null, so callers check IsObject or
  // IsArray before they index into it.
  rapidjson::Document json(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    return d;
  }

  // Sends a cloud call without waiting; returns its serial.
  template <typename... Args>
  uint32_t send_cloud(bus::Connection& c, const char* member, const Args&... args) {
    bus::Message m =
        bus::Message::method_call(bc::kBusName, bc::kObjectPath, bc::kCloudInterface, member);
    EXPECT_TRUE(m.append(args...));
    // libdbus assigns the serial on sending, and the reply carries the same number as its reply
    // serial. That is how a test tells which of several pending calls was answered.
    dbus_uint32_t serial = 0;
    EXPECT_TRUE(dbus_connection_send(c.get(), m.get(), &serial));
    // dbus_connection_send only queues the message; the flush puts it on the wire before the next
    // call is made.
    c.flush();
    return serial;
  }

  // The next method reply arriving on `c` (other messages are dropped).
  bus::Message next_reply(bus::Connection& c) {
    // The limit of 100 turns keeps a stream of unrelated messages from holding the test forever. A
    // turn that only reads from the socket counts too.
    for (int i = 0; i < 100; ++i) {
      DBusMessage* raw = dbus_connection_pop_message(c.get());
      if (!raw) {
        // The queue is empty, so wait up to 5 seconds for traffic. False means the connection is
        // closed and no reply can come any more; the caller then gets an empty message.
        if (!dbus_connection_read_write(c.get(), 5000)) break;
        continue;
      }
      bus::Message m = bus::Message::adopt(raw);
      // Error replies are dropped as well, so a refused call shows up here as a missing reply and
      // not as a message.
      if (m.type() == DBUS_MESSAGE_TYPE_METHOD_RETURN) return m;
    }
    return bus::Message();
  }

  pid_t pid_ = -1;
};

// The lambdas run one by one in the loop, not while the table is built. "register" is left out
// because its reply carries a generated secret and can't be compared with a fixed text.
TEST_F(CloudBridgeTest, AnswersEveryMemberLikeAHealthyCloud) {
  struct Case {
    const char* member;
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      {"addTopo", [&] { return cloud("addTopo", kPk, "dev-1", "s3cret"); }, kOk},
      {"login", [&] { return cloud("login", kPk, "dev-1", "s3cret"); }, kOk},
      {"logout", [&] { return cloud("logout", kPk, "dev-1"); }, kOk},
      {"deleteTopo", [&] { return cloud("deleteTopo", kPk, "dev-1", "s3cret"); }, kOk},
      {"publish", [&] { return cloud("publish", "/sys/x/y/up", "{}", int32_t(1)); }, kOk},
      {"subscribe", [&] { return cloud("subscribe", "/sys/x/y/down", "iot.t", int32_t(0)); }, kOk},
      {"getGatewayNetState", [&] { return cloud("getGatewayNetState"); }, "connected"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.member;
}

TEST_F(CloudBridgeTest, RegisterIssuesASecretAndRemembersIt) {
  const std::string first = cloud("register", kPk, "dev-1");
  auto d = json(first);
  ASSERT_TRUE(d.IsObject()) << first;
  EXPECT_EQ(d["code"].GetInt(), 0);
  EXPECT_EQ(d["params"]["code"].GetInt(), 200);
  // A reference into d, so d has to stay alive and unchanged while dev is used.
  const auto& dev = d["params"]["data"][0];
  EXPECT_STREQ(dev["productKey"].GetString(), kPk);
  EXPECT_STREQ(dev["deviceName"].GetString(), "dev-1");
  const std::string secret = dev["deviceSecret"].GetString();
  // 32 lowercase hex digits, which is 16 bytes written as text.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The whole reply must be repeated, secret included: registering a device again must not replace
  // the secret it already holds.
  EXPECT_EQ(cloud("register", kPk, "dev-1"), first);
  EXPECT_EQ(bc::getSecret(conn(), kPk, "dev-1"), secret);
  EXPECT_NE(json(cloud("register", kPk, "dev-2"))["params"]["data"][0]["deviceSecret"],
            secret.c_str());
  // An unknown device gives an empty string, not an error.
  EXPECT_EQ(bc::getSecret(conn(), kPk, "never-registered"), "");
}

TEST_F(CloudBridgeTest, ScriptedResultsAndRepliesReplaceTheDefaults) {
  // The outer code 0 says the call itself went through, while the inner 6101 is the cloud's
  // refusal. The two are scripted independently.
  ASSERT_EQ(bc::setResult(conn(), "login", 0, 6101, "device forbidden"), 0);
  EXPECT_EQ(cloud("login", kPk, "dev-1", "s"),
            R"({"code":0,"params":{"code":6101,"message":"device forbidden"}})");
  EXPECT_EQ(cloud("addTopo", kPk, "dev-1", "s"), kOk) << "other members keep their default";

  // A scripted success changes the message but still issues a secret, so "data" stays in the
  // reply. The failure scripted next has no "data" at all.
  ASSERT_EQ(bc::setResult(conn(), "register", 0, 200, "ok"), 0);
  auto reg = json(cloud("register", kPk, "dev-1"));
  EXPECT_STREQ(reg["params"]["message"].GetString(), "ok");
  EXPECT_TRUE(reg["params"]["data"][0]["deviceSecret"].IsString());
  ASSERT_EQ(bc::setResult(conn(), "register", 1, 500, "busy"), 0);
  EXPECT_EQ(cloud("register", kPk, "dev-9"),
            R"({"code":1,"params":{"code":500,"message":"busy"}})");
  EXPECT_EQ(bc::getSecret(conn(), kPk, "dev-9"), "") << "a failed register issues nothing";

  // A scripted reply is sent back as it stands, without being checked as JSON, so tests can feed
  // broken answers to a caller.
  ASSERT_EQ(bc::setReply(conn(), "logout", "not json at all"), 0);
  EXPECT_EQ(cloud("logout", kPk, "dev-1"), "not json at all");
  ASSERT_EQ(bc::setReply(conn(), "logout", ""), 0);
  EXPECT_EQ(cloud("logout", kPk, "dev-1"), kOk);

  // The login result scripted at the start of the test is still in force here; the default answer
  // after the reset shows that it was dropped.
  ASSERT_EQ(bc::reset(conn()), 0);
  EXPECT_EQ(cloud("login", kPk, "dev-1", "s"), kOk);
}

TEST_F(CloudBridgeTest, ControlRefusesBadArguments) {
  EXPECT_EQ(bc::setResult(conn(), "nosuch", 0, 200, ""), 100001);
  // "subscribe_event" is a signal the bridge sends, not a member that can be called, so there is
  // no reply to script.
  EXPECT_EQ(bc::setReply(conn(), "subscribe_event", "{}"), 100001);
  EXPECT_EQ(bc::setDelay(conn(), "login", -5), 100001);
  // An empty member name is refused and does not mean all members.
  EXPECT_EQ(bc::setNoReply(conn(), "", true), 100001);
  // The setConnected helper takes a bool and can only send 0 or 1. Calling control_call directly
  // lets the test send a value out of range, a wrong type and, for setDelay, a missing argument.
  EXPECT_EQ(bc::control_int(bc::control_call(conn(), "setConnected", int32_t(2))), 100001);
  EXPECT_EQ(bc::control_int(bc::control_call(conn(), "setConnected", std::string("1"))), 100001);
  EXPECT_EQ(bc::control_int(bc::control_call(conn(), "setDelay", std::string("login"))), 100001);
  // getSecret returns "" for a device without a secret, so a stored empty secret could not be told
  // apart from none.
  EXPECT_EQ(bc::setSecret(conn(), kPk, "dev-1", ""), 100001);
}

TEST_F(CloudBridgeTest, DelayedReplyLetsLaterCallsBeAnsweredFirst) {
  ASSERT_EQ(bc::setDelay(conn(), "login", 1500), 0);
  // A connection of its own, because next_reply throws away whatever else it pops and would
  // otherwise take messages meant for conn().
  bus::Connection c = bus().connect();
  const uint32_t slow = send_cloud(c, "login", kPk, "dev-1", "s");
  const uint32_t quick = send_cloud(c, "logout", kPk, "dev-1");

  // Replies are taken in order of arrival. The logout was sent second but must come first, which
  // shows that the 1500 ms login delay does not hold up the bridge's other work.
  bus::Message first = next_reply(c);
  bus::Message second = next_reply(c);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.reply_serial(), quick);
  EXPECT_EQ(second.reply_serial(), slow);
  // The delay changes only when the reply comes; its content is still the default.
  EXPECT_EQ(first_string(second), kOk);
}

TEST_F(CloudBridgeTest, SilencedMemberTimesOutWhileOthersAreAnswered) {
  ASSERT_EQ(bc::setNoReply(conn(), "addTopo", true), 0);
  std::string err;
  // Uses call directly to pass a short 300 ms timeout, as the helper's 5000 would make the test
  // wait that long for a reply that never comes.
  bus::Message r = call(conn(), bc::kBusName, bc::kObjectPath, bc::kCloudInterface, "addTopo", 300,
                        &err, kPk, "dev-1", "s");
  EXPECT_FALSE(r);
  EXPECT_EQ(err, DBUS_ERROR_NO_REPLY);
  EXPECT_EQ(cloud("login", kPk, "dev-1", "s"), kOk);
  ASSERT_EQ(bc::setNoReply(conn(), "addTopo", false), 0);
  EXPECT_EQ(cloud("addTopo", kPk, "dev-1", "s"), kOk);
}

TEST_F(CloudBridgeTest, ConnectivitySwitchesNetStateAndIsSignalled) {
  SignalWaiter w;
  // The match has to be in place before the first switch, because the bus does not keep signals
  // for a connection that asks for them later.
  ASSERT_TRUE(
      w.add_match("type='signal',interface='iot.bridge.mqtt',member='cloudConnectivityEvent'"));

  ASSERT_EQ(bc::setConnected(conn(), false), 0);
  EXPECT_EQ(first_string(w.wait_signal(bc::kCloudInterface, "cloudConnectivityEvent")),
            "disconnected");
  EXPECT_EQ(cloud("getGatewayNetState"), "disconnected");

  ASSERT_EQ(bc::setConnected(conn(), true), 0);
  EXPECT_EQ(first_string(w.wait_signal(bc::kCloudInterface, "cloudConnectivityEvent")),
            "connected");
  EXPECT_EQ(cloud("getGatewayNetState"), "connected");

  // A reset of a disconnected cloud tells the peers it is back.
  ASSERT_EQ(bc::setConnected(conn(), false), 0);
  // Two signals are now due in this order: "disconnected" from the switch just above, then
  // "connected" from the reset. Both are read, so the first is not mistaken for the result of the
  // reset.
  ASSERT_EQ(bc::reset(conn()), 0);
  EXPECT_EQ(first_string(w.wait_signal(bc::kCloudInterface, "cloudConnectivityEvent")),
            "disconnected");
  EXPECT_EQ(first_string(w.wait_signal(bc::kCloudInterface, "cloudConnectivityEvent")),
            "connected");
  EXPECT_EQ(cloud("getGatewayNetState"), "connected");
}

TEST_F(CloudBridgeTest, CloudMessagesArriveAsSubscribeEvents) {
  SignalWaiter w;
  ASSERT_TRUE(w.add_match("type='signal',interface='iot.bridge.mqtt',member='subscribe_event'"));
  // Joins both arguments with "|" so that one comparison checks topic and payload; an argument
  // that can't be read leaves its part empty.
  auto args_of = [](const bus::Message& m) {
    bus::Reader r(m);
    std::string topic, payload;
    r.next_string(topic);
    r.next_string(payload);
    return topic + "|" + payload;
  };

  // Nothing has been subscribed yet: an injected message is signalled without any matching
  // subscription.
  ASSERT_EQ(bc::injectMessage(conn(), "edge/driver/debug", R"({"id":1})"), 0);
  EXPECT_EQ(args_of(w.wait_signal(bc::kCloudInterface, "subscribe_event")),
            R"(edge/driver/debug|{"id":1})");

  ASSERT_EQ(cloud("subscribe", "/sys/pk/dn/thing/#", "iot.job.manager", int32_t(1)), kOk);
  // Nobody subscribed to this one: no event; the next event is the subscribed topic's.
  ASSERT_EQ(cloud("publish", "/sys/pk/dn/other", "lost", int32_t(1)), kOk);
  // The filter "/sys/pk/dn/thing/#" covers this topic but not "/sys/pk/dn/other". As this payload
  // is the next event to arrive, "lost" was not signalled, and the test needs no timeout to prove
  // it.
  ASSERT_EQ(cloud("publish", "/sys/pk/dn/thing/job", "payload", int32_t(1)), kOk);
  EXPECT_EQ(args_of(w.wait_signal(bc::kCloudInterface, "subscribe_event")),
            "/sys/pk/dn/thing/job|payload");
}

TEST_F(CloudBridgeTest, EmitSignalSendsEachSignalTypedByItsLayout) {
  SignalWaiter w;
  ASSERT_TRUE(w.add_match("type='signal',interface='iot.bridge.mqtt'"));
  // Session errors are addressed to the device manager; the waiter plays it to receive them.
  bus::Error err;
  // The bus delivers a signal with a destination to the owner of that name. The flag makes the
  // request fail at once instead of queueing behind another owner, and the assertion then ends the
  // test.
  ASSERT_EQ(w.connection().request_name("iot.dmp.voda", DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  // The signature is the D-Bus type string, so "is" means an int32 followed by a string. An empty
  // destination stands for a broadcast.
  struct Case {
    const char* member;
    const char* args;
    const char* signature;
    const char* destination;
  } good[] = {
      {"cloudConnectivityEvent", R"(["connected"])", "s", ""},
      {"proxyErrorEvent", R"([7,"proxy broken"])", "is", ""},
      {"errorEvent", R"(["{\"params\":{\"code\":427}}"])", "s", "iot.dmp.voda"},
      {"subChannelDown", R"(["a1b2c3d4e5f_dev-1"])", "s", "iot.dmp.voda"},
      {"subscribe_event", R"(["t","p"])", "ss", ""},
  };
  for (const Case& c : good) {
    ASSERT_EQ(bc::emitSignal(conn(), c.member, c.args), 0) << c.member;
    bus::Message s = w.wait_signal(bc::kCloudInterface, c.member);
    ASSERT_TRUE(s) << c.member;
    EXPECT_EQ(s.signature(), c.signature) << c.member;
    EXPECT_EQ(s.path(), bc::kObjectPath);
    EXPECT_EQ(s.destination(), c.destination) << c.member;
  }

  // Only member and args are used here. The cases are an unknown signal, text where an int32
  // belongs, a missing argument, a value that is not an array, text that is not JSON, and a lone
  // surrogate, which has no valid UTF-8 form and so can't be a D-Bus string.
  const Case bad[] = {
      {"nosuch", R"(["x"])", "", ""},         {"proxyErrorEvent", R"(["7","x"])", "", ""},
      {"proxyErrorEvent", R"([7])", "", ""},  {"subChannelDown", R"("x")", "", ""},
      {"subChannelDown", "not json", "", ""}, {"subChannelDown", R"(["\udc00"])", "", ""},
  };
  for (const Case& c : bad) EXPECT_EQ(bc::emitSignal(conn(), c.member, c.args), 100001) << c.args;
  // 1 << 20 gives 1048576 nested arrays, enough to exhaust the stack of a parser that recurses per
  // level.
  const std::string deep(1 << 20, '[');
  EXPECT_EQ(bc::emitSignal(conn(), "subChannelDown", deep), 100001) << "a megabyte of brackets";
  // The same running bridge must still emit a correct signal after all the refusals.
  EXPECT_EQ(bc::emitSignal(conn(), "subChannelDown", R"(["a1b2c3d4e5f_dev-1"])"), 0);
}

TEST_F(CloudBridgeTest, GetCallsRecordsCloudCallsInOrderWithoutSecrets) {
  const std::string me = conn().unique_name();
  auto reg = json(cloud("register", kPk, "dev-1"));
  const std::string secret = reg["params"]["data"][0]["deviceSecret"].GetString();
  cloud("login", kPk, "dev-1", secret);
  // A secret that is not the device's own; it must be recorded with a different marker than the
  // issued one used in the call before.
  cloud("login", kPk, "dev-1", "guessed");
  cloud("publish", "/t", "p", int32_t(1));
  ASSERT_EQ(bc::getSecret(conn(), kPk, "dev-1"), secret);  // Control calls are not recorded.

  const std::string calls = bc::getCalls(conn());
  EXPECT_EQ(calls.find(secret), std::string::npos);
  const std::string log = logged();
  // Finding the login line first proves that the log was really read, so the missing secret below
  // is not just the result of an empty log.
  EXPECT_NE(log.find("login a1b2c3d4e5f dev-1"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
  auto d = json(calls);
  ASSERT_TRUE(d.IsArray()) << calls;
  // One register, two logins and one publish. A recorded getSecret would make it five.
  ASSERT_EQ(d.Size(), 4u) << calls;
  const char* members[] = {"register", "login", "login", "publish"};
  for (rapidjson::SizeType i = 0; i < 4; ++i) {
    EXPECT_STREQ(d[i]["member"].GetString(), members[i]);
    EXPECT_EQ(d[i]["sender"].GetString(), me);
  }
  EXPECT_STREQ(d[0]["args"][1].GetString(), "dev-1");
  EXPECT_STREQ(d[1]["args"][2].GetString(), "<known-secret>");
  EXPECT_STREQ(d[2]["args"][2].GetString(), "<other-secret>");
  // The qos stays a JSON number in the record and is not turned into text.
  EXPECT_EQ(d[3]["args"][2].GetInt(), 1);

  // A secret told to the bridge must be masked as known, just like one it issued itself.
  ASSERT_EQ(bc::setSecret(conn(), kPk, "dev-2", "seeded"), 0);
  ASSERT_EQ(bc::clearCalls(conn()), 0);
  cloud("addTopo", kPk, "dev-2", "seeded");
  // Compared as exact text, which also fixes the key order and shows that clearCalls removed the
  // four earlier entries.
  EXPECT_EQ(bc::getCalls(conn()),
            R"([{"member":"addTopo","args":["a1b2c3d4e5f","dev-2","<known-secret>"],"sender":")" +
                me + R"("}])");
}

TEST_F(CloudBridgeTest, BadArgumentsAreRefusedAndServingGoesOn) {
  struct Case {
    const char* what;
    std::function<std::string()> call;
  } cases[] = {
      {"no arguments", [&] { return cloud("login"); }},
      {"too few", [&] { return cloud("addTopo", kPk, "dev-1"); }},
      {"too many", [&] { return cloud("logout", kPk, "dev-1", "x"); }},
      {"int for text", [&] { return cloud("register", kPk, int32_t(3)); }},
      {"text for qos", [&] { return cloud("publish", "/t", "p", "1"); }},
      {"argument to none", [&] { return cloud("getGatewayNetState", "x"); }},
      {"1 MiB", [&] { return cloud("deleteTopo", std::string(1 << 20, 'x'), "d"); }},
  };
  // rfind with position 0 returns 0 only when the reply starts with kInvalid. Bad arguments are
  // thus answered by an ordinary reply with code 100001, while the unknown member below gives a
  // bus error.
  for (const Case& c : cases) EXPECT_EQ(c.call().rfind(kInvalid, 0), 0u) << c.what;
  EXPECT_EQ(cloud("nosuchMember"), "<bus error " DBUS_ERROR_UNKNOWN_METHOD ">");
  // The bridge must still answer normally after the bad calls, the 1 MiB one included.
  EXPECT_EQ(cloud("getGatewayNetState"), "connected");
}

}  // namespace
}  // namespace corvex::test
