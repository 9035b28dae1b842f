// The datastore and the keychain as real processes on a private bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "data_business.h"
#include "keychain_protocol.h"

namespace {

using corvex::bus::Connection;
using corvex::bus::Message;
using corvex::bus::Reader;
using corvex::test::BusFixture;
using Bytes = std::vector<uint8_t>;
namespace ds = Maruvo::Iot::Datastore;

const char* const kName = "iot.dmp.datastore";
const char* const kPath = "/iot/dmp/datastore";

// INT32_MIN is none of the service's codes, so a reply without a leading int32 cannot pass for a
// real answer.
struct Got {
  int32_t code = INT32_MIN;
  bool has_value = false;
  Bytes value;
};

int32_t set_data(Connection& c, const std::string& key, const Bytes& value) {
  Message m = Message::method_call(kName, kPath, kName, "set_data");
  m.append(key);
  m.append_bytes(value.data(), value.size());
  corvex::bus::Error err;
  return corvex::test::first_int32(c.call(m, 30000, err));
}

// A failed look-up is answered with the code alone. The second read then finds no array and
// has_value stays false, which keeps "no value" apart from an empty one.
Got get_data(Connection& c, const std::string& key) {
  Message m = Message::method_call(kName, kPath, kName, "get_data");
  m.append(key);
  corvex::bus::Error err;
  Message r = c.call(m, 30000, err);
  Got g;
  Reader rd(r);
  if (!rd.next_int32(g.code)) return g;
  g.has_value = rd.next_bytes(g.value);
  return g;
}

// Because 131 is odd, any 256 bytes in a row hold each byte value once, so a value cut at a zero
// byte or shifted would show. Seed 3 gives 3, 134, 9 (265 modulo 256) and so on.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + seed) % 256);  // zeros included
  return b;
}

// A file that cannot be opened reads as an empty string, so a search for expected text in it fails
// rather than throws.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Sees every message sent to the keychain (the bus daemon's monitoring interface).
class KeychainMonitor {
 public:
  // BecomeMonitor turns a connection into a pure listener that may no longer send, so the monitor
  // opens its own and leaves the test's conn() usable for calls.
  explicit KeychainMonitor(corvex::test::TestBus& bus) : conn_(bus.connect()) {
    DBusMessage* m = dbus_message_new_method_call(
        DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
    const char* rule = "destination='" KC_SERVICE_NAME "'";
    const char** rules = &rule;
    dbus_uint32_t flags = 0;
    dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &rules, 1, DBUS_TYPE_UINT32,
                             &flags, DBUS_TYPE_INVALID);
    corvex::bus::Error err;
    ok_ = bool(conn_.call(Message::adopt(m), 5000, err));
  }
  bool ok() const { return ok_; }
  // Waits for the next keychain call; false on time-out.
  bool next_call(int timeout_ms) {
    // Each pass first empties the queue, then blocks up to 100 ms for more input. A time-out of
    // 5000 therefore allows at most 51 passes, and 0 allows one.
    for (int waited = 0; waited <= timeout_ms; waited += 100) {
      while (DBusMessage* raw = dbus_connection_pop_message(conn_.get())) {
        Message m = Message::adopt(raw);
        // The rule matches by destination alone, so other messages sent to the keychain turn up
        // here too; they are dropped and do not count as calls.
        if (m.type() == DBUS_MESSAGE_TYPE_METHOD_CALL && m.interface() == KC_SERVICE_IFACE)
          return true;
      }
      // False here means the connection has been closed, so no further call can arrive.
      if (!dbus_connection_read_write(conn_.get(), 100)) return false;
    }
    return false;
  }

 private:
  Connection conn_;
  bool ok_ = false;
};

class DatastoreTest : public BusFixture {
 protected:
  // The keychain comes up first, so that it already owns its name when the datastore begins to
  // serve requests.
  void SetUp() override {
    BusFixture::SetUp();
    start_keychain();
    start_datastore();
  }
  void start_keychain() {
    keychain_ = bus().start("keychain", KC_SERVICE_NAME);
    ASSERT_GT(keychain_, 0) << bus().output_of("keychain");
  }
  void start_datastore() {
    datastore_ = bus().start("datastore", kName);
    ASSERT_GT(datastore_, 0) << bus().output_of("datastore");
  }
  // Joins the log files and the captured output of both processes, so one search covers each place
  // where a value could leak.
  std::string logs() {
    return slurp(bus().run_dir() + "/log/datastore.log") +
           slurp(bus().run_dir() + "/log/keychain.log") + bus().output_of("datastore") +
           bus().output_of("keychain");
  }
  pid_t keychain_ = -1;
  pid_t datastore_ = -1;
};

TEST_F(DatastoreTest, ValuesFromOneByteToOneMibRoundTripExactly) {
  // The sizes straddle likely limits: 255 is the largest one-byte length, 65537 is just past 16
  // bits and 1 << 20 is one MiB. The length also seeds the pattern, so 1024 starts with a zero
  // byte (its low eight bits are 0).
  const size_t sizes[] = {1, 2, 255, 1024, 65537, 1 << 20};
  for (size_t n : sizes) {
    const std::string key = "size_" + std::to_string(n);
    const Bytes v = pattern(n, uint8_t(n));
    ASSERT_EQ(set_data(conn(), key, v), ds::kCodeOk) << n;
    Got g = get_data(conn(), key);
    ASSERT_EQ(g.code, ds::kCodeOk) << n;
    ASSERT_TRUE(g.has_value) << n;
    EXPECT_EQ(g.value, v) << n;
  }
  // A later value replaces the earlier one whole, also when it is shorter.
  ASSERT_EQ(set_data(conn(), "size_1024", Bytes{0}), ds::kCodeOk);
  EXPECT_EQ(get_data(conn(), "size_1024").value, Bytes{0});

  const std::string secret = "device-secret-7f3a9c";
  ASSERT_EQ(set_data(conn(), "__VODA_DEVICE_TRINITY", Bytes(secret.begin(), secret.end())), 0);
  EXPECT_EQ(logs().find(secret), std::string::npos) << "a value reached a log";
}

TEST_F(DatastoreTest, RequestsWithoutValueOrKeyAnswerAsDocumented) {
  ASSERT_EQ(set_data(conn(), "kept", Bytes{7, 8, 9}), ds::kCodeOk);
  corvex::bus::Error err;

  Got never = get_data(conn(), "never-stored");
  EXPECT_EQ(never.code, ds::kCodeGetFailed);
  EXPECT_FALSE(never.has_value);

  // A value that is missing, empty or of another type is refused and stores and deletes
  // nothing, whatever the key's length.
  const std::string too_long(ds::CDataFileManager::kMaxNameLength, 'k');
  struct Case {
    const char* what;
    std::function<bool(Message&)> fill;
    int32_t code;
  } bad_values[] = {
      {"no value", [](Message& m) { return m.append(std::string("kept")); }, ds::kCodeNoKey},
      {"an empty value",
       [](Message& m) { return m.append(std::string("kept"), std::vector<uint8_t>{}); },
       ds::kCodeNoKey},
      {"an empty value under a key too long",
       [&](Message& m) { return m.append(too_long, std::vector<uint8_t>{}); }, ds::kCodeNoKey},
      {"text", [](Message& m) { return m.append(std::string("kept"), std::string("v")); },
       ds::kCodeInvalidValue},
      {"a number", [](Message& m) { return m.append(std::string("kept"), int32_t(5)); },
       ds::kCodeInvalidValue},
  };
  for (const Case& k : bad_values) {
    Message m = Message::method_call(kName, kPath, kName, "set_data");
    ASSERT_TRUE(k.fill(m)) << k.what;
    EXPECT_EQ(corvex::test::first_int32(conn().call(m, 5000, err)), k.code) << k.what;
    // Reading "kept" back after every refused call shows that the refusal neither overwrote nor
    // deleted the stored bytes.
    EXPECT_EQ(get_data(conn(), "kept").value, (Bytes{7, 8, 9})) << k.what;
  }

  for (const char* member : {"get_data", "set_data"}) {
    Message bare = Message::method_call(kName, kPath, kName, member);
    Message r = conn().call(bare, 5000, err);
    EXPECT_EQ(corvex::test::first_int32(r), ds::kCodeNoKey) << member;
  }

  // No row matches this member, so message_request() leaves send_reply set and the engine sends
  // its empty method return: a valid reply with no arguments, not an error.
  Message other = Message::method_call(kName, kPath, kName, "no_such_member");
  Message r = conn().call(other, 5000, err);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.signature(), "");

  Message intro = Message::method_call(kName, kPath, DBUS_INTERFACE_INTROSPECTABLE, "Introspect");
  const std::string xml = corvex::test::first_string(conn().call(intro, 5000, err));
  EXPECT_NE(xml.find("<method name=\"set_data\">"), std::string::npos);
  EXPECT_NE(xml.find("type=\"ay\""), std::string::npos);
}

TEST_F(DatastoreTest, MembersAreAnsweredWhateverInterfaceTheCallNames) {
  ASSERT_EQ(set_data(conn(), "any-iface", Bytes{4, 2}), ds::kCodeOk);
  corvex::bus::Error err;
  // The router's rows are added with an empty interface, so the right name, a foreign one and none
  // at all must reach the same handler.
  for (const char* iface : {kName, "iot.some.other", static_cast<const char*>(nullptr)}) {
    const std::string what = iface ? iface : "(none)";
    Message m = Message::method_call(kName, kPath, iface, "get_data");
    ASSERT_TRUE(m.append(std::string("any-iface"))) << what;
    Reader rd(conn().call(m, 5000, err));
    int32_t code = INT32_MIN;
    Bytes value;
    EXPECT_TRUE(rd.next_int32(code) && rd.next_bytes(value)) << what;
    EXPECT_EQ(code, ds::kCodeOk) << what;
    EXPECT_EQ(value, (Bytes{4, 2})) << what;
  }
}

TEST_F(DatastoreTest, NamesOverTwoHundredFiftySixCharactersNeverReachTheKeychain) {
  // 256 less the 18 characters of the prefix leaves 238: that key just fits, and one of 239 is
  // refused.
  const size_t room = ds::CDataFileManager::kMaxNameLength - strlen(ds::CDataFileManager::kPrefix);
  const std::string longest(room, 'k');
  const std::string too_long(room + 1, 'k');
  ASSERT_EQ(set_data(conn(), longest, Bytes{1}), ds::kCodeOk);
  EXPECT_EQ(get_data(conn(), longest).value, Bytes{1});

  // The monitor starts only after the longest key has been stored and read, so those keychain
  // calls are not among the ones it sees.
  KeychainMonitor monitor(bus());
  ASSERT_TRUE(monitor.ok());
  // save_file() and read_file() both give up in item_name(), so each handler answers its ordinary
  // failure code without calling the keychain.
  EXPECT_EQ(set_data(conn(), too_long, Bytes{1}), ds::kCodeSetFailed);
  Got g = get_data(conn(), too_long);
  EXPECT_EQ(g.code, ds::kCodeGetFailed);
  EXPECT_FALSE(g.has_value);
  // A key of normal length does reach the keychain: the first call the monitor sees is its
  // one look-up, and nothing else follows it.
  EXPECT_EQ(get_data(conn(), "absent").code, ds::kCodeGetFailed);
  EXPECT_TRUE(monitor.next_call(5000));
  EXPECT_FALSE(monitor.next_call(0));
}

TEST_F(DatastoreTest, ItemsSurviveRestartsOfKeychainAndDatastore) {
  const Bytes v = pattern(4096, 3);
  ASSERT_EQ(set_data(conn(), "persist", v), ds::kCodeOk);
  // With both processes stopped, the value can come back only from what the keychain has kept
  // outside its own memory.
  ASSERT_EQ(bus().stop(datastore_), 0);
  ASSERT_EQ(bus().stop(keychain_), 0);
  start_keychain();
  start_datastore();
  EXPECT_EQ(get_data(conn(), "persist").value, v);

  ASSERT_EQ(bus().stop(keychain_), 0);
  start_keychain();
  // The running datastore keeps using the new keychain.
  EXPECT_EQ(get_data(conn(), "persist").value, v);
}

TEST_F(DatastoreTest, AProgramReplacedOnDiskWhileRunningKeepsItsItems) {
  // An update or rebuild replaces the binary under a running datastore.
  ASSERT_EQ(bus().stop(datastore_), 0);
  const std::string copy = bus().run_dir() + "/datastore";
  std::filesystem::copy_file(corvex::test::bin_dir() + "/datastore", copy);
  pid_t pid = bus().start(copy, kName);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(set_data(conn(), "before", Bytes{1}), ds::kCodeOk);
  // Removing the file only unlinks its name; the running process keeps its image. The next
  // set_data then has to work although the program's path no longer exists.
  ASSERT_TRUE(std::filesystem::remove(copy));
  ASSERT_EQ(set_data(conn(), "after", Bytes{2}), ds::kCodeOk);
  ASSERT_EQ(bus().stop(pid), 0);

  std::filesystem::copy_file(corvex::test::bin_dir() + "/datastore", copy);
  // A fresh copy at the same path must see both items, the one stored before the removal and the
  // one stored after it.
  ASSERT_GT(bus().start(copy, kName), 0);
  EXPECT_EQ(get_data(conn(), "before").value, Bytes{1});
  EXPECT_EQ(get_data(conn(), "after").value, Bytes{2});
}

// A writer thread stores numbered values while the main thread kills the keychain. The mutex
// guards acked, failures and stop, and the condition variable tells the main thread that a count
// has moved. Only values answered with kCodeOk are checked later; a write cut off by the kill may
// or may not have been kept.
TEST_F(DatastoreTest, KillingTheKeychainMidStreamLosesNoAcknowledgedValue) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Bytes>> acked;
  int failures = 0;
  bool stop = false;

  std::thread writer([&] {
    // The writer uses a connection of its own, so its blocking calls do not share the fixture's
    // conn() with the main thread.
    Connection c = bus().connect();
    for (int i = 0;; ++i) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (stop) return;
      }
      const std::string key = "stream_" + std::to_string(i);
      const Bytes v = pattern(1024, uint8_t(i));
      const int32_t code = set_data(c, key, v);
      std::lock_guard<std::mutex> l(mu);
      if (code == ds::kCodeOk)
        acked.emplace_back(key, v);
      else
        ++failures;
      cv.notify_all();
    }
  });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return acked.size() >= 30; }));
  }
  // SIGKILL leaves the keychain no chance to flush or clean up. The helper reports death by a
  // signal as 128 plus its number, here 137.
  EXPECT_EQ(bus().stop(keychain_, SIGKILL), 128 + SIGKILL);
  {
    std::unique_lock<std::mutex> l(mu);
    // Three failures show that the datastore reports the loss instead of acknowledging writes
    // nobody stored. EXPECT lets a time-out carry on to set stop and join the thread.
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return failures >= 3; }));
    stop = true;
  }
  writer.join();

  start_keychain();
  // The writer has been joined, so acked can be read without the lock.
  for (const auto& kv : acked) {
    Got g = get_data(conn(), kv.first);
    ASSERT_EQ(g.code, ds::kCodeOk) << kv.first;
    EXPECT_EQ(g.value, kv.second) << kv.first;
  }
}

TEST_F(DatastoreTest, SigtermStopsTheServiceWithStatusZero) {
  EXPECT_EQ(bus().stop(datastore_, SIGTERM), 0);
  // The signal handler writes this line to standard output, while the stop message below goes to
  // the log, and main() logs it only when its status is 0.
  EXPECT_NE(bus().output_of("datastore").find("Caught signal: Terminated, exiting...\n"),
            std::string::npos);
  EXPECT_NE(slurp(bus().run_dir() + "/log/datastore.log").find("start, datastore service stop."),
            std::string::npos);
}

TEST_F(DatastoreTest, ANameOwnedByAnotherProcessEndsStartUpWithStatusMinusOne) {
  ASSERT_EQ(bus().stop(datastore_), 0);
  corvex::bus::Error err;
  // The test takes the name the stopped datastore gave up. DO_NOT_QUEUE makes the request succeed
  // at once or fail, so the test cannot go on while merely waiting in line.
  ASSERT_EQ(conn().request_name(kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  // This instance can never own its name, so the helper is given an empty one in place of kName.
  const pid_t pid = bus().start("datastore", "");
  ASSERT_GT(pid, 0);
  // main() returns -1, of which the parent sees only the low eight bits: 255.
  EXPECT_EQ(bus().wait_exit(pid), 255);
  EXPECT_NE(slurp(bus().run_dir() + "/log/datastore.log").find("start, data business start error."),
            std::string::npos);
}

}  // namespace
