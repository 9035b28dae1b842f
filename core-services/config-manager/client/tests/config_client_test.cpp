// libcfgclient against a scripted stand-in of the configuration service on a real private
// bus: what each function sends, how it reads each reply shape, its argument checks, the
// logging-settings shortcuts and the answering of "notify_config".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "config_manager_client.h"
#include "corvex/settings.h"
#include "dbus_message.h"

namespace {

using corvex::bus::Message;

const char kService[] = "iot.dmp.configmanager";

// Holds copies of the header fields, so a call can be inspected after its message is gone. An
// empty signature means the call had no arguments.
struct Received {
  std::string member, iface, path, signature;
};

// Owns the service's name on the test bus, records every call and answers each with the
// reply its script builds (no answer when the script returns an empty message).
class ScriptedService {
 public:
  using Script = std::function<Message(const Message& call)>;

  // The name is requested before the thread starts, so once the constructor returns, calls to it
  // already have an owner. DO_NOT_QUEUE makes the request fail when somebody else holds the name,
  // instead of lining up behind them; owned() reports the outcome.
  ScriptedService() {
    corvex::bus::Error err;
    conn_ = corvex::bus::Connection::open(err);
    owned_ = conn_.request_name(kService, DBUS_NAME_FLAG_DO_NOT_QUEUE, err) ==
             DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    thread_ = std::thread([this] { loop_.run(conn_, [this](const Message& m) { on_call(m); }); });
  }
  // The loop must have ended before any member goes away. The script, the records and the mutex
  // are declared after the thread and would otherwise be destroyed while on_call() might still use
  // them.
  ~ScriptedService() {
    loop_.stop();
    thread_.join();
  }
  bool owned() const { return owned_; }
  // Replaces the reply for calls handled from now on; the lock is needed because on_call() reads
  // the script on the loop's thread.
  void script(Script s) {
    std::lock_guard<std::mutex> l(mu_);
    script_ = std::move(s);
  }
  // Returns a copy, so the caller can examine it while new calls are being recorded.
  std::vector<Received> received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    received_.clear();
  }

 private:
  // Records the call before answering it, so a test that has its reply is sure to find the call in
  // received(). The script is copied under the lock but runs outside it, which keeps the other
  // methods from waiting on a script.
  void on_call(const Message& m) {
    // The bus also delivers messages of its own, such as signals; these are neither recorded nor
    // answered.
    if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
    Script s;
    {
      std::lock_guard<std::mutex> l(mu_);
      received_.push_back({m.member(), m.interface(), m.path(), m.signature()});
      s = script_;
    }
    Message reply = s(m);
    // An empty message means silence, which lets the caller run into its time-out.
    if (reply) conn_.send(reply);
  }

  corvex::bus::Connection conn_;
  corvex::bus::Loop loop_;
  std::thread thread_;
  std::mutex mu_;
  bool owned_ = false;
  // The default reply suits every request function: calls that need the code alone ignore the
  // rest, text calls read "value", and the timestamped read takes 42 as well.
  Script script_ = [](const Message& call) {
    Message r = Message::reply_to(call);
    r.append(int32_t(0), "value", uint64_t(42));
    return r;
  };
  std::vector<Received> received_;
};

// Gives each test a fresh service next to the fixture's own connection. The base class goes first
// in SetUp because the service needs the bus, and last in TearDown because the service must leave
// while the bus is still there.
class ConfigClient : public corvex::test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    service_ = std::make_unique<ScriptedService>();
    ASSERT_TRUE(service_->owned());
  }
  void TearDown() override {
    service_.reset();
    BusFixture::TearDown();
  }
  DBusConnection* c() { return conn().get(); }
  // Builds the directory through corvex::run_path, as the client does, so both arrive at the same
  // files.
  void write_logger_file(const std::string& name, const std::string& json) {
    const std::string dir = corvex::run_path("/corvex/run/config-manager/logger");
    ASSERT_EQ(corvex::make_dirs(dir), 0);
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the client reads it.
    std::ofstream(dir + "/" + name) << json;
  }

  std::unique_ptr<ScriptedService> service_;
};

// Covers the argument checks and the two subscription shortcuts together, since neither may reach
// the service. The table also fixes the exceptions to 100001: the batch read answers 100102, a bad
// flag 100104 and a bad bus name 100106.
TEST_F(ConfigClient, InvalidArgumentsAreRefusedWithoutBusTraffic) {
  char* out = nullptr;
  uint64_t ts = 0;
  struct Case {
    const char* what;
    std::function<int()> run;
    int expected;
  } cases[] = {
      {"get_config without connection", [&] { return get_config(nullptr, "k", &out, 10); }, 100001},
      {"get_config without key", [&] { return get_config(c(), nullptr, &out, 10); }, 100001},
      {"get_config without output", [&] { return get_config(c(), "k", nullptr, 10); }, 100001},
      {"get_config with time-out -1", [&] { return get_config(c(), "k", &out, -1); }, 100001},
      {"get_config_with_ts without key",
       [&] { return get_config_with_ts(c(), nullptr, &out, &ts, 10); }, 100001},
      {"get_config_batch without pattern", [&] { return get_config_batch(c(), nullptr, &out, 10); },
       100102},
      {"get_config_batch without connection",
       [&] { return get_config_batch(nullptr, ".*", &out, 10); }, 100102},
      {"get_config_batch with time-out -1", [&] { return get_config_batch(c(), ".*", &out, -1); },
       100102},
      {"get_config_batch_with_ts without pattern",
       [&] { return get_config_batch_with_ts(c(), nullptr, &out, 10); }, 100001},
      {"get_config_keylist without output",
       [&] { return get_config_keylist(c(), "x", nullptr, 10); }, 100001},
      {"set_config without value", [&] { return set_config(c(), "k", nullptr, 10); }, 100001},
      {"set_config with text that is not UTF-8",
       [&] { return set_config(c(), "k", "\xff\xfe", 10); }, 100001},
      {"set_config_with_ts without key",
       [&] { return set_config_with_ts(c(), nullptr, "v", 1, 10); }, 100001},
      {"subscribe_config without bus name",
       [&] { return subscribe_config(c(), nullptr, "k", 0, 10); }, 100001},
      {"subscribe_config with flag 2", [&] { return subscribe_config(c(), "iot.a.b", "k", 2, 10); },
       100104},
      {"subscribe_config with flag 2 for a logging key",
       [&] { return subscribe_config(c(), "iot.a.b", "gw_logger_level", 2, 10); }, 100104},
      {"subscribe_config with a blank in the bus name",
       [&] { return subscribe_config(c(), "iot.a b", "k", 1, 10); }, 100106},
      {"subscribe_config for a logging key",
       [&] { return subscribe_config(c(), "iot.a.b", "gw_sls_endpoint", 1, 10); }, 0},
      {"unsubscribe_config for a logging key",
       [&] { return unsubscribe_config(c(), "iot.a.b", "gw_logger_x", 10); }, 0},
      {"unsubscribe_config without key",
       [&] { return unsubscribe_config(c(), "iot.a.b", nullptr, 10); }, 100001},
      {"flush_config with time-out -1", [&] { return flush_config(c(), -1); }, 100001},
      {"reset_config without connection", [&] { return reset_config(nullptr, 10); }, 100001},
      {"handle_notify_config without message",
       [&] {
         return handle_notify_config(
             c(), nullptr, [](const char*, const char*, void*) { return 0; }, nullptr);
       },
       100001},
      {"add_notify_config_callback without callback",
       [&] { return add_notify_config_callback(c(), nullptr, nullptr); }, 100001},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.run(), k.expected) << k.what;
    // All cases share this pointer, so it staying null shows that no refused call wrote a result.
    EXPECT_EQ(out, nullptr) << k.what;
  }
  // One look at the end covers the whole table, including the logging keys that return 0.
  EXPECT_TRUE(service_->received().empty());
}

// In the signatures "s" is a string, "t" a uint64 and "i" an int32. set_config_with_ts appears
// twice because a timestamp of 0 is left out ("ss") while 17 is sent ("sst").
TEST_F(ConfigClient, EachFunctionSendsItsMemberWithItsArgumentLayout) {
  char* out = nullptr;
  uint64_t ts = 0;
  struct Case {
    std::function<int()> run;
    const char* member;
    const char* signature;
  } cases[] = {
      {[&] { return get_config(c(), "k", &out, 1000); }, "get_config", "s"},
      {[&] { return get_config_with_ts(c(), "k", &out, &ts, 1000); }, "get_config_with_ts", "s"},
      {[&] { return get_config_batch(c(), "k.*", &out, 1000); }, "get_config_batch", "s"},
      {[&] { return get_config_batch_with_ts(c(), "k.*", &out, 1000); }, "get_config_batch_with_ts",
       "s"},
      {[&] { return get_config_keylist(c(), "", &out, 1000); }, "get_config_keylist", "s"},
      {[&] { return set_config(c(), "k", "v", 1000); }, "set_config", "ss"},
      {[&] { return set_config_with_ts(c(), "k", "v", 0, 1000); }, "set_config_with_ts", "ss"},
      {[&] { return set_config_with_ts(c(), "k", "v", 17, 1000); }, "set_config_with_ts", "sst"},
      {[&] { return subscribe_config(c(), "iot.a.b", "k", 1, 1000); }, "subscribe_config", "ssi"},
      {[&] { return unsubscribe_config(c(), "iot.a.b", "k", 1000); }, "unsubscribe_config", "ss"},
      {[&] { return flush_config(c(), 1000); }, "flush_config", ""},
      {[&] { return reset_config(c(), 1000); }, "reset_config", ""},
  };
  for (const Case& k : cases) {
    // Drops the previous case's record, so the size check below counts this call alone.
    service_->clear();
    EXPECT_EQ(k.run(), 0) << k.member;
    // Functions that hand out no text leave the pointer null, which free() accepts. Resetting it
    // prevents a second free in the next round.
    free(out);
    out = nullptr;
    std::vector<Received> got = service_->received();
    // Must be an ASSERT: the lines below read the first element.
    ASSERT_EQ(got.size(), 1u) << k.member;
    EXPECT_EQ(got[0].member, k.member);
    EXPECT_EQ(got[0].signature, k.signature) << k.member;
    EXPECT_EQ(got[0].iface, "iot.dmp.configmanager");
    EXPECT_EQ(got[0].path, "/iot/dmp/configmanager");
  }
}

// Puts each reply to three functions that need more and more of it: set_config the code,
// get_config a text as well, get_config_with_ts also a timestamp. Code 0 with a text only
// therefore gives 0 for the first two and 100100 for the third.
TEST_F(ConfigClient, ReplyShapesGiveTheirResultCodes) {
  // Turns a function that appends arguments into a full script, which creates the reply to the
  // call and lets the function fill it.
  auto answer = [](std::function<void(Message&)> fill) {
    return [fill](const Message& call) {
      Message r = Message::reply_to(call);
      fill(r);
      return r;
    };
  };
  // Differs from the 7 in the reply, so a timestamp written on a failing call would show.
  const uint64_t kUntouched = 99;
  struct Case {
    const char* what;
    ScriptedService::Script script;
    int get_code;     // of get_config
    int get_ts_code;  // of get_config_with_ts
    int set_code;     // of set_config
  } cases[] = {
      {"code 0 with text and timestamp",
       answer([](Message& r) { r.append(int32_t(0), "val", uint64_t(7)); }), 0, 0, 0},
      {"code 0 with text only", answer([](Message& r) { r.append(int32_t(0), "val"); }), 0, 100100,
       0},
      {"code 0 alone", answer([](Message& r) { r.append(int32_t(0)); }), 100100, 100100, 0},
      {"code 0 followed by a number", answer([](Message& r) { r.append(int32_t(0), int32_t(1)); }),
       100100, 100100, 0},
      {"no arguments at all", answer([](Message&) {}), 100000, 100000, 100000},
      {"a text where the code belongs", answer([](Message& r) { r.append("0"); }), 100000, 100000,
       100000},
      {"the service's own code", answer([](Message& r) { r.append(int32_t(100101), "x"); }), 100101,
       100101, 100101},
      {"a bus error",
       [](const Message& call) { return Message::error_to(call, DBUS_ERROR_FAILED, "broken"); },
       100008, 100008, 100008},
  };
  for (const Case& k : cases) {
    service_->script(k.script);
    char* value = nullptr;
    uint64_t ts = kUntouched;
    EXPECT_EQ(get_config(c(), "k", &value, 1000), k.get_code) << k.what;
    if (k.get_code == 0) {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, "val");
      free(value);
      // Cleared so that the null check below holds for successful cases too, and so that the next
      // call starts from null.
      value = nullptr;
    }
    EXPECT_EQ(value, nullptr) << k.what;
    EXPECT_EQ(get_config_with_ts(c(), "k", &value, &ts, 1000), k.get_ts_code) << k.what;
    if (k.get_ts_code == 0) {
      EXPECT_STREQ(value, "val");
      EXPECT_EQ(ts, 7u);
      free(value);
    } else {
      EXPECT_EQ(value, nullptr) << k.what;
      // When the text arrived but the timestamp did not, neither output may change.
      EXPECT_EQ(ts, kUntouched) << k.what;
    }
    EXPECT_EQ(set_config(c(), "k", "v", 1000), k.set_code) << k.what;
  }
}

TEST_F(ConfigClient, AnUnansweredCallIsABusFailure) {
  // An empty message makes the service stay silent, so the call ends by its 100 ms time-out,
  // reported with the same code as a bus error.
  service_->script([](const Message&) { return Message(); });
  char* value = nullptr;
  EXPECT_EQ(get_config(c(), "k", &value, 100), 100008);
  EXPECT_EQ(value, nullptr);
}

// The service's default text is "value", which appears in neither file, so the result itself tells
// where it came from; the number of recorded calls confirms it.
TEST_F(ConfigClient, LoggingKeysAreReadFromTheLocalFilesFirst) {
  // The number 3 is there to be rejected: gw_logger_num exists here but is not a string, so the
  // lookup moves on to the secondary file and then to the service.
  write_logger_file("primary.json", R"({"gw_logger_other": "1", "gw_logger_num": 3})");
  write_logger_file("secondary.json",
                    R"({"gw_logger_level": "2", "nested": {"gw_logger_x": "9"}})");
  struct Case {
    const char* key;
    const char* expected;
    bool asks_service;
  } cases[] = {
      {"gw_logger_level", "2", false},    // only in the secondary file
      {"gw_logger_other", "1", false},    // in the primary file
      {"gw_logger_num", "value", true},   // not a text in the primary, absent in the secondary
      {"gw_logger_x", "value", true},     // only nested members count
      {"gw_sls_missing", "value", true},  // in neither file
      {"gw_level", "value", true},        // not a logging key
  };
  for (const Case& k : cases) {
    service_->clear();
    char* value = nullptr;
    ASSERT_EQ(get_config(c(), k.key, &value, 1000), 0) << k.key;
    EXPECT_STREQ(value, k.expected) << k.key;
    free(value);
    EXPECT_EQ(service_->received().size(), k.asks_service ? 1u : 0u) << k.key;
  }

  // The timestamped read always asks the service.
  service_->clear();
  char* value = nullptr;
  uint64_t ts = 0;
  // The secondary file holds "2" for this key, yet the service's text is expected.
  ASSERT_EQ(get_config_with_ts(c(), "gw_logger_level", &value, &ts, 1000), 0);
  EXPECT_STREQ(value, "value");
  free(value);
  EXPECT_EQ(service_->received().size(), 1u);
}

// Each content goes into a file of its own. Besides the one match, the table has a number, a
// nested member, an array, broken JSON and an empty file; for these the output must keep its
// earlier text.
TEST(ConfigLoadJson, OnlyTopLevelTextMembersOfAnObjectAreFound) {
  // mkdtemp() writes the final name into this array, so it cannot be a pointer to a literal.
  char dir[] = "/tmp/cfgjsonXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Case {
    const char* content;
    bool found;
  } cases[] = {
      {R"({"k": "v"})", true},  {R"({"k": 1})", false}, {R"({"o": {"k": "v"}})", false},
      {R"(["k", "v"])", false}, {R"({"k": )", false},   {"", false},
  };
  int n = 0;
  for (const Case& k : cases) {
    const std::string path = std::string(dir) + "/f" + std::to_string(n++) + ".json";
    std::ofstream(path) << k.content;
    std::string value = "untouched";
    EXPECT_EQ(config_load_json(path, "k", value), k.found) << k.content;
    EXPECT_EQ(value, k.found ? "v" : "untouched") << k.content;
    // rmdir() removes only empty directories, so each file has to go first.
    unlink(path.c_str());
  }
  std::string value;
  // A file that does not exist is an ordinary miss.
  EXPECT_FALSE(config_load_json(std::string(dir) + "/absent.json", "k", value));
  rmdir(dir);
}

// A subscriber: its own connection with the notification filter, dispatched on a thread.
// Calls that are not "notify_config" reach its loop, which answers them with "loop".
class Subscriber {
 public:
  explicit Subscriber(corvex::test::TestBus& bus) : conn_(bus.connect()) {
    // The filter is in place before the thread starts dispatching, so no notification can slip
    // past it to the loop. The object itself is the user data, through which the static callback
    // finds its way back.
    add_notify_config_callback(conn_.get(), &Subscriber::on_notify, this);
    thread_ = std::thread([this] {
      loop_.run(conn_, [this](const Message& m) {
        if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
        Message r = Message::reply_to(m);
        r.append("loop");
        conn_.send(r);
      });
    });
  }
  // Ends dispatching before the members go: the callback uses the mutex and the list, which are
  // destroyed before the thread object.
  ~Subscriber() {
    loop_.stop();
    thread_.join();
  }
  std::string name() const { return conn_.unique_name(); }
  // The callback appends on the dispatching thread, hence the lock and the copy.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  static int on_notify(const char* key, const char* value, void* user) {
    auto* self = static_cast<Subscriber*>(user);
    std::lock_guard<std::mutex> l(self->mu_);
    self->seen_.push_back(std::string(key) + "=" + value);
    // The code 5 for one particular key lets a test see the callback's own result arrive at the
    // sender.
    return std::string(key) == "refused" ? 5 : 0;
  }
  corvex::bus::Connection conn_;
  corvex::bus::Loop loop_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(ConfigClient, NotificationsAreAnsweredWithTheCallbacksCode) {
  Subscriber sub(bus());
  using corvex::test::call;
  const std::string dest = sub.name();
  const char* iface = "iot.any.thing";
  EXPECT_EQ(corvex::test::first_int32(
                call(conn(), dest, "/", iface, "notify_config", 2000, nullptr, "k", "v")),
            0);
  // Uses another path than the call before; together with the made-up interface this shows that
  // the member name alone selects the call.
  EXPECT_EQ(corvex::test::first_int32(
                call(conn(), dest, "/x/y", iface, "notify_config", 2000, nullptr, "refused", "v")),
            5);
  // Incomplete or mistyped arguments: answered with 100000, the callback is not called.
  EXPECT_EQ(corvex::test::first_int32(
                call(conn(), dest, "/", iface, "notify_config", 2000, nullptr, "only-key")),
            100000);
  EXPECT_EQ(corvex::test::first_int32(
                call(conn(), dest, "/", iface, "notify_config", 2000, nullptr, "k", int32_t(1))),
            100000);
  // Other members are left for the connection's other handlers.
  EXPECT_EQ(corvex::test::first_string(call(conn(), dest, "/", iface, "other", 2000, nullptr)),
            "loop");
  // Only the two complete calls reached the callback, in the order they were sent.
  EXPECT_EQ(sub.seen(), (std::vector<std::string>{"k=v", "refused=v"}));
}

}  // namespace

// Programs link the message wrappers from the library (this test links nothing else that
// holds them).
TEST(ConfigClientLibrary, ExportsTheMessageWrappers) {
  // Needs no bus: the text is appended to a request and read back from the same object. Since the
  // wrappers must come from the library, one that did not export them would already fail to link.
  Maruvo::Iot::DBus::CDBusRequest r("iot.a.b", "/iot/a/b", "iot.a.b", "m");
  EXPECT_TRUE(r.set_string("x"));
  std::string s;
  EXPECT_TRUE(r.get_string(s));
}
