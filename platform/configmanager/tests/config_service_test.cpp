// The configuration service as a real process on a private bus, driven through libcfgclient,
// raw bus calls and cfgctl.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "cfgctl.h"
#include "config_manager_client.h"
#include "corvex/clock.h"

namespace {

using corvex::bus::Message;
using corvex::test::call;
using corvex::test::first_int32;

const char kName[] = "iot.dmp.configmanager";
const char kPath[] = "/iot/dmp/configmanager";
// The D-Bus match rule for the service's outcome signals. A test adds it before the write it wants
// to hear about, since signals sent earlier would not reach it.
const char kResultRule[] =
    "type='signal',interface='iot.dmp.configmanager',member='notifyConfigResult'";

// Runs the service on the fixture's bus and wraps the client calls that the tests repeat. The
// service is not running until a test calls start() itself, so a test can pick the arguments and
// can start it again after a stop.
class ConfigService : public corvex::test::BusFixture {
 protected:
  pid_t start(const std::vector<std::string>& args = {}) {
    return bus().start("configmanager", kName, args);
  }
  DBusConnection* c() { return conn().get(); }
  // A null text from the library is turned into "", so only `code` tells a failed read from an
  // empty value. The text belongs to the caller and is freed once it is copied; free() accepts
  // null.
  std::string get(const std::string& key, int* code = nullptr) {
    char* v = nullptr;
    int rc = get_config(c(), key.c_str(), &v, 2000);
    if (code) *code = rc;
    std::string out = v ? v : "";
    free(v);
    return out;
  }
};

// Waits for the service's reports of `count` answers to notifications of `key`, in whatever
// order the subscribers answer; returns subscriber -> code.
std::map<std::string, int32_t> wait_results(corvex::test::SignalWaiter& w, const std::string& key,
                                            size_t count) {
  std::map<std::string, int32_t> got;
  // Counts distinct subscribers, not signals: with a count of 3, reports from A, A, B and C take
  // four rounds, and the second code of A replaces the first.
  while (got.size() < count) {
    Message m = w.wait_signal("iot.dmp.configmanager", "notifyConfigResult");
    // An empty message ends the wait early. The map is then short, and the caller's comparison
    // shows which subscriber is absent.
    if (!m) break;
    corvex::bus::Reader r(m);
    std::string sub, k;
    int32_t code = INT32_MIN;
    // Reports on other keys, or whose fields do not read as two strings and an integer, are
    // dropped without being counted.
    if (r.next_string(sub) && r.next_string(k) && r.next_int32(code) && k == key) got[sub] = code;
  }
  return got;
}

TEST_F(ConfigService, StoresReadsAndMatchesEntries) {
  ASSERT_GT(start(), 0);
  // Clock readings on both sides of the writes turn the check of an arrival stamp into a range:
  // before <= ts <= after.
  const uint64_t before = corvex::wall_ms();
  ASSERT_EQ(set_config(c(), "gw_TSL_a", "model-a", 1000), 0);
  ASSERT_EQ(set_config(c(), "gw_TSL_b", "model \"b\"", 1000), 0);
  // The explicit 1234567 lies far below `before`, so it cannot be mistaken for a stamp given on
  // arrival.
  ASSERT_EQ(set_config_with_ts(c(), "gw_other", "x", 1234567, 1000), 0);
  const uint64_t after = corvex::wall_ms();

  EXPECT_EQ(get("gw_TSL_b"), "model \"b\"");
  char* value = nullptr;
  uint64_t ts = 0;
  ASSERT_EQ(get_config_with_ts(c(), "gw_other", &value, &ts, 1000), 0);
  EXPECT_STREQ(value, "x");
  EXPECT_EQ(ts, 1234567u);
  free(value);
  ASSERT_EQ(get_config_with_ts(c(), "gw_TSL_a", &value, &ts, 1000), 0);
  free(value);
  EXPECT_GE(ts, before) << "entries written without a timestamp are stamped on arrival";
  EXPECT_LE(ts, after);

  char* json = nullptr;
  // The pattern takes gw_TSL_a and gw_TSL_b but not gw_other. The quotes inside the second value
  // check that the answer is still valid JSON.
  ASSERT_EQ(get_config_batch(c(), "gw_TSL_.*", &json, 1000), 0);
  rapidjson::Document doc;
  doc.Parse(json);
  free(json);
  ASSERT_TRUE(doc.IsArray());
  ASSERT_EQ(doc.Size(), 2u);
  EXPECT_STREQ(doc[0]["key"].GetString(), "gw_TSL_a");
  EXPECT_STREQ(doc[1]["value"].GetString(), "model \"b\"");
  EXPECT_FALSE(doc[0].HasMember("ts"));

  ASSERT_EQ(get_config_batch_with_ts(c(), "gw_o.*", &json, 1000), 0);
  // Parsing into the same document replaces the array from the batch above, so nothing from it may
  // be used after this point.
  doc.Parse(json);
  free(json);
  ASSERT_TRUE(doc.IsArray());
  ASSERT_EQ(doc.Size(), 1u);
  EXPECT_EQ(doc[0]["ts"].GetUint64(), 1234567u);

  ASSERT_EQ(get_config_keylist(c(), "", &json, 1000), 0);
  // Compared as raw text, so the order of the keys and the absence of spaces are part of the
  // check.
  EXPECT_STREQ(json, R"(["gw_TSL_a","gw_TSL_b","gw_other"])");
  free(json);

  int code = 0;
  get("gw_absent", &code);
  EXPECT_EQ(code, 100101) << "an unknown key answers a non-zero code";

  EXPECT_EQ(flush_config(c(), 1000), 0);
  // After the reset, a key that was readable a moment ago must answer like one that never existed.
  EXPECT_EQ(reset_config(c(), 1000), 0);
  get("gw_TSL_a", &code);
  EXPECT_EQ(code, 100101);
}

TEST_F(ConfigService, BadInputIsAnsweredWithAnErrorWhileItKeepsServing) {
  ASSERT_GT(start(), 0);
  ASSERT_EQ(set_config(c(), "k", "v", 1000), 0);
  // 1024 * 1024 = 1,048,576 bytes. It is declared before the table because one case captures it by
  // reference.
  const std::string big(1024 * 1024, 'x');
  // Builds the call by hand, because the library's typed functions cannot leave out an argument or
  // send one of the wrong type. INT32_MIN marks a message that could not be filled; no case
  // expects it, so the comparison fails.
  auto raw = [&](const char* member, std::function<bool(Message&)> fill) {
    Message m = Message::method_call(kName, kPath, kName, member);
    if (!fill(m)) return INT32_MIN;
    corvex::bus::Error err;
    return first_int32(conn().call(m, 5000, err));
  };
  // Each case breaks one rule of its member, and all of them expect the same code, 100001. `what`
  // names the case when it fails.
  struct Case {
    const char* what;
    const char* member;
    std::function<bool(Message&)> fill;
  } cases[] = {
      {"no arguments", "get_config", [](Message&) { return true; }},
      {"a number for the key", "get_config", [](Message& m) { return m.append(int32_t(1)); }},
      {"bytes that are not UTF-8 for the key", "get_config",
       [](Message& m) { return m.append_bytes("\xff\xfe", 2); }},
      {"an empty key", "set_config", [](Message& m) { return m.append("", "v"); }},
      {"a missing value", "set_config", [](Message& m) { return m.append("k"); }},
      {"a 1 MiB value", "set_config", [&](Message& m) { return m.append("k", big); }},
      {"a timestamp of the wrong type", "set_config_with_ts",
       [](Message& m) { return m.append("k", "v", int32_t(5)); }},
      {"an invalid pattern", "get_config_batch", [](Message& m) { return m.append("(x"); }},
      {"an invalid subscriber name", "subscribe_config",
       [](Message& m) { return m.append("not a name", "k", int32_t(1)); }},
      {"flag 2", "subscribe_config",
       [](Message& m) { return m.append("iot.test.sub", "k", int32_t(2)); }},
      {"a missing flag", "subscribe_config",
       [](Message& m) { return m.append("iot.test.sub", "k"); }},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(raw(k.member, k.fill), 100001) << k.what;
  }
  EXPECT_EQ(get("k"), "v") << "the 1 MiB value was not stored and the service still answers";

  std::string error;
  // A member the service does not have is answered with a D-Bus error and not with a code, so the
  // error's name is what is compared.
  call(conn(), kName, kPath, kName, "no_such_member", 2000, &error);
  EXPECT_EQ(error, DBUS_ERROR_UNKNOWN_METHOD);
}

TEST_F(ConfigService, AcknowledgedWritesAndSubscriptionsSurviveAKill) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  // Two writes to one key: after the restart the later value "2" must be found, not the "1" that
  // was stored with timestamp 42.
  ASSERT_EQ(set_config_with_ts(c(), "gw_a", "1", 42, 1000), 0);
  ASSERT_EQ(set_config(c(), "gw_a", "2", 1000), 0);
  // Nobody owns this name on the bus, yet the subscription is accepted. Flag 1 asks to hear of
  // every write.
  ASSERT_EQ(subscribe_config(c(), "iot.test.gone", "gw_a", 1, 1000), 0);
  // SIGKILL leaves the process no chance to save anything on its way out, so whatever is read back
  // was stored before. The expected status is 128 + 9 = 137.
  EXPECT_EQ(bus().stop(pid, SIGKILL), 128 + SIGKILL);
  // Waits for the dead process's name to leave the bus before the next start claims it.
  ASSERT_TRUE(bus().wait_name(kName, false));
  // The entries hold the gateway's secrets: only the owner may read the files.
  for (const char* file : {"config.db", "config.db-wal"}) {
    struct stat st {};
    ASSERT_EQ(stat((bus().run_dir() + "/config-manager/" + file).c_str(), &st), 0) << file;
    // The mask 0777 drops the file type bits from st_mode; 0600 is read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(get("gw_a"), "2");

  // The subscription came back too: the next change is sent to the (absent) subscriber.
  corvex::test::SignalWaiter w;
  // The match must be in place before the write, or the report could go out unheard and the wait
  // below would come back empty.
  ASSERT_TRUE(w.add_match(kResultRule));
  ASSERT_EQ(set_config(c(), "gw_a", "3", 1000), 0);
  // 100008 stands for a bus error or no answer in time; here it shows that the restarted service
  // did try to notify.
  EXPECT_EQ(wait_results(w, "gw_a", 1),
            (std::map<std::string, int32_t>{{"iot.test.gone", 100008}}));

  EXPECT_EQ(bus().stop(pid), 0) << "a stop signal ends it cleanly";
  ASSERT_GT(start(), 0);
  EXPECT_EQ(get("gw_a"), "3");
}

// A subscriber on its own connection and thread, answering "notify_config" in one of the
// ways subscribers do.
class Subscriber {
 public:
  // Library leaves the answer to the client library, which uses the callback's return value; Json
  // sends a text with code 7; Never stays silent; Deep sends a megabyte of opening brackets.
  enum class Answer { Library, Json, Never, Deep };

  Subscriber(corvex::test::TestBus& bus, const std::string& name, Answer how)
      : conn_(bus.connect()), how_(how) {
    corvex::bus::Error err;
    // DO_NOT_QUEUE makes the request fail at once when the name is taken, where it would otherwise
    // wait in line for it. Only the primary owner receives the calls sent to the name.
    owned_ = conn_.request_name(name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, err) ==
             DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    if (how_ == Answer::Library)
      add_notify_config_callback(conn_.get(), &Subscriber::on_notify, this);
    // Started last, when the name and the callback are set up, so from here on only the loop's
    // thread uses the connection. Starting it in the body also means that mu_ and seen_, declared
    // after thread_, already exist.
    thread_ =
        std::thread([this] { loop_.run(conn_, [this](const Message& m) { on_message(m); }); });
  }
  ~Subscriber() {
    // The loop's thread uses this object's members, so it must have ended before they are
    // destroyed. Destroying a std::thread that is not joined would also end the whole test
    // program.
    loop_.stop();
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<std::string> seen() {
    // Hands out a copy made under the lock, because the loop's thread may be recording while the
    // test reads.
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  // A static function, as the library takes a plain function pointer; `self` is the object given
  // at registration. The 0 returned is the code the test later expects for this subscriber.
  static int on_notify(const char* key, const char* value, void* self) {
    static_cast<Subscriber*>(self)->record(std::string(key) + "=" + value);
    return 0;
  }
  void record(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(s);
  }
  void on_message(const Message& m) {
    if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL || m.member() != "notify_config") return;
    // The library answered already, or nobody answers.
    if (how_ != Answer::Json && how_ != Answer::Deep) return;
    corvex::bus::Reader r(m);
    std::string key, value;
    r.next_string(key);
    r.next_string(value);
    record(key + "=" + value);
    Message reply = Message::reply_to(m);
    if (how_ == Answer::Deep) {
      // 1,048,576 arrays opened inside one another and never closed: a parser that calls itself
      // for each level would run out of stack.
      reply.append(std::string(1024 * 1024, '['));
    } else {
      // No other kind of answer here leads to 7, so seeing it in a report proves that it was read
      // out of the JSON text.
      reply.append(R"({"code":7,"message":"busy","params":{}})");
    }
    conn_.send(reply);
  }

  corvex::bus::Connection conn_;
  Answer how_;
  bool owned_ = false;
  corvex::bus::Loop loop_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(ConfigService, ChangesReachSubscribersAndTheirAnswersReachTheService) {
  // A short time-out keeps the test quick, as each write that notifies the stuck subscriber is
  // fully reported only after these 300 ms.
  ASSERT_GT(start({"--notify-timeout-ms", "300"}), 0);
  Subscriber lib(bus(), "iot.test.library", Subscriber::Answer::Library);
  Subscriber json(bus(), "iot.test.json", Subscriber::Answer::Json);
  Subscriber stuck(bus(), "iot.test.stuck", Subscriber::Answer::Never);
  ASSERT_TRUE(lib.owned() && json.owned() && stuck.owned());
  ASSERT_EQ(subscribe_config(c(), "iot.test.library", "gw_k", 0, 1000), 0);
  ASSERT_EQ(subscribe_config(c(), "iot.test.json", "gw_k", 1, 1000), 0);
  ASSERT_EQ(subscribe_config(c(), "iot.test.stuck", "gw_k", 1, 1000), 0);

  corvex::test::SignalWaiter w;
  ASSERT_TRUE(w.add_match(kResultRule));
  ASSERT_EQ(set_config(c(), "gw_k", "v1", 1000), 0);
  // A subscriber that never answers does not hold the service up.
  EXPECT_EQ(get("gw_k"), "v1");
  EXPECT_EQ(wait_results(w, "gw_k", 3),
            (std::map<std::string, int32_t>{
                {"iot.test.library", 0}, {"iot.test.json", 7}, {"iot.test.stuck", 100008}}));

  // The same value again: flag 1 hears of every write, flag 0 only of a new value.
  ASSERT_EQ(set_config(c(), "gw_k", "v1", 1000), 0);
  // Only two reports are due, since "v1" is no news to the flag 0 subscriber. Asking for three
  // would last until the waiter gave up.
  EXPECT_EQ(wait_results(w, "gw_k", 2),
            (std::map<std::string, int32_t>{{"iot.test.json", 7}, {"iot.test.stuck", 100008}}));
  ASSERT_EQ(unsubscribe_config(c(), "iot.test.json", "gw_k", 1000), 0);
  // "v2" is a new value, so the library's subscriber hears of it again, while the JSON one has
  // just been removed.
  ASSERT_EQ(set_config(c(), "gw_k", "v2", 1000), 0);
  EXPECT_EQ(wait_results(w, "gw_k", 2),
            (std::map<std::string, int32_t>{{"iot.test.library", 0}, {"iot.test.stuck", 100008}}));

  // Both lists are complete by now: a subscriber records a change before it answers, and the
  // answers have been reported. Of the writes v1, v1, v2 the first list lacks the repeat and the
  // second lacks the one after unsubscribing.
  EXPECT_EQ(lib.seen(), (std::vector<std::string>{"gw_k=v1", "gw_k=v2"}));
  EXPECT_EQ(json.seen(), (std::vector<std::string>{"gw_k=v1", "gw_k=v1"}));
}

// An answer nested a million levels deep, and a pattern that backtracking engines take hours
// over, are each answered at once while the service keeps serving.
TEST_F(ConfigService, HostileAnswersAndPatternsNeitherCrashNorStallTheService) {
  ASSERT_GT(start(), 0);
  Subscriber deep(bus(), "iot.test.deep", Subscriber::Answer::Deep);
  ASSERT_TRUE(deep.owned());
  ASSERT_EQ(subscribe_config(c(), "iot.test.deep", "gw_k", 1, 1000), 0);
  corvex::test::SignalWaiter w;
  ASSERT_TRUE(w.add_match(kResultRule));
  ASSERT_EQ(set_config(c(), "gw_k", "v", 1000), 0);
  EXPECT_EQ(wait_results(w, "gw_k", 1), (std::map<std::string, int32_t>{{"iot.test.deep", 100000}}))
      << "the answer is not a result record";

  // A thousand letters with no b or c make the patterns below fail only at the end. For (a|aa)*c,
  // four letters can be split in 5 ways and a thousand in more than 10^200, which an engine that
  // tries them in turn would never finish.
  const std::string long_key(1000, 'a');
  ASSERT_EQ(set_config(c(), long_key.c_str(), "v", 1000), 0);
  // A null `json` leaves the body unchecked, as for the last pattern, which matches the long key
  // and so brings back a whole entry.
  struct Case {
    const char* pattern;
    int code;
    const char* json;
  } cases[] = {
      {"((a*)*)*\\1b", 100001, nullptr},  // back-references are not part of the syntax
      {"((a*)*)*b", 0, "[]"},
      {"(a|aa)*c", 0, "[]"},
      {"(a*)*", 0, nullptr},
  };
  for (const Case& k : cases) {
    char* json = nullptr;
    EXPECT_EQ(get_config_batch(c(), k.pattern, &json, 5000), k.code) << k.pattern;
    if (k.json) {
      EXPECT_STREQ(json, k.json) << k.pattern;
    }
    free(json);
  }
  // Plain letters form a valid expression, so the refusal can only come from the length of 1025.
  const std::string long_pattern(1025, 'a');
  char* json = nullptr;
  EXPECT_EQ(get_config_batch(c(), long_pattern.c_str(), &json, 5000), 100001);
  free(json);
  EXPECT_EQ(get("gw_k"), "v");
}

TEST_F(ConfigService, OperatorCommandSetsGetsAndLists) {
  ASSERT_GT(start(), 0);
  // The cases run in order against one store, so later ones read what earlier ones set. Status 1
  // is expected for an unknown key or a refused pattern, 2 for an unusable command line or input.
  // After the two --stdin cases without a value, the last get shows that the old secret was kept.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    // Text for the command's standard input. "s3cret 2\n" comes back from get with a single
    // newline, so the line end is not stored as part of the value.
    const char* in = "";
  } cases[] = {
      {{"set", "gw_group_setting", "on"}, 0, ""},
      {{"set", "gw_logger_level", "1"}, 0, ""},
      {{"get", "gw_group_setting"}, 0, "on\n"},
      {{"list", "gw_g.*"}, 0, "gw_group_setting = on\n"},
      {{"list"}, 0, "gw_group_setting = on\ngw_logger_level = 1\n"},
      {{"get", "gw_absent"}, 1, ""},
      {{"list", "("}, 1, ""},
      {{"frobnicate"}, 2, ""},
      {{"get"}, 2, ""},
      // A value from standard input: a secret stays off the command line.
      {{"set", "--stdin", "gw_secret"}, 0, "", "s3cret 2\n"},
      {{"get", "gw_secret"}, 0, "s3cret 2\n"},
      {{"set", "--stdin", "gw_secret"}, 2, "", ""},
      {{"set", "--stdin", "gw_secret"}, 2, "", "\n"},
      {{"get", "gw_secret"}, 0, "s3cret 2\n"},
  };
  for (const Case& k : cases) {
    std::istringstream in(k.in);
    std::ostringstream out, err;
    EXPECT_EQ(configmanager::cfgctl_run(c(), k.args, in, out, err), k.status) << k.args[0];
    EXPECT_EQ(out.str(), k.out) << k.args[0];
    // Error text must appear exactly when the status is not 0.
    EXPECT_EQ(err.str().empty(), k.status == 0) << err.str();
  }
}

}  // namespace
