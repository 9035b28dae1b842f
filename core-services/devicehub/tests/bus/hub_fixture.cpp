/*
 * Runs devicehub on a private D-Bus bus and lets a test talk to it from several sides. A Peer
 * queues what arrives on its connection, and its take functions pick messages out of that queue by
 * predicate, so replies, signals and incoming calls can be awaited in whatever order suits the
 * test. Requests are built as JSON text by small string helpers, and answers are read back through
 * Json, where a missing value becomes a default instead of an error. Order matters: the platform
 * services start first, then the job manager stub and the tester peer, and start_hub() comes last
 * because it sends its first query through the tester. The datastore, configuration and bridge
 * helpers share the tester's connection, so they need a completed SetUp().
 */
#include "hub_fixture.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace devicehub_test {

namespace bus = corvex::bus;
using corvex::test::call;
using corvex::test::first_int32;
using corvex::test::first_string;

namespace {

// Steady clock, so a change of the wall clock can neither stretch nor cut a deadline in take().
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes without white space and in stored member order; the explicit length keeps embedded zero
// characters.
std::string write(const rapidjson::Value& v) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return std::string(sb.GetString(), sb.GetSize());
}

// Text that does not parse, or is no object, gives an empty map, so callers cannot tell it from a
// key without a value. Members that are not strings are dropped, and the last of duplicate names
// wins.
std::map<std::string, std::string> string_map(const std::string& text) {
  std::map<std::string, std::string> out;
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  if (d.HasParseError() || !d.IsObject()) return out;
  for (auto it = d.MemberBegin(); it != d.MemberEnd(); ++it)
    if (it->value.IsString()) out[it->name.GetString()] = it->value.GetString();
  return out;
}

}  // namespace

// ---- JSON ----

std::string canon(const std::string& json) {
  rapidjson::Document d;
  d.Parse(json.c_str(), json.size());
  // The marker starts with '<', which no JSON text does, so it cannot equal the canonical form of
  // a valid text. The first 200 characters stay visible in the failed comparison.
  if (d.HasParseError()) return "<not JSON: " + json.substr(0, 200) + ">";
  return write(d);
}

std::string quoted(const std::string& s) {
  // This constructor refers to the characters of `s` without copying them, which holds because `s`
  // outlives the write. The writer does the escaping: a"b becomes "a\"b".
  rapidjson::Value v(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
  return write(v);
}

// Parsing copies the strings into the document, so `text` may be a temporary. Pointers returned by
// find() last only as long as this Json.
Json::Json(const std::string& text) {
  doc_.Parse(text.c_str(), text.size());
  ok_ = !doc_.HasParseError();
}

// Walks one dot-separated segment at a time. For "params.devices.0" it enters member "params",
// then member "devices", then element 0 of that array. An empty path yields the root, and a member
// whose own name contains a dot cannot be reached.
const rapidjson::Value* Json::find(const std::string& path) const {
  if (!ok_) return nullptr;
  const rapidjson::Value* v = &doc_;
  std::stringstream ss(path);
  std::string seg;
  while (!path.empty() && std::getline(ss, seg, '.')) {
    // Objects are tried first, so a segment such as "0" is a member name on an object and an index
    // on an array.
    if (v->IsObject()) {
      auto it = v->FindMember(seg.c_str());
      if (it == v->MemberEnd()) return nullptr;
      v = &it->value;
    } else if (v->IsArray() && !seg.empty() &&
               seg.find_first_not_of("0123456789") == std::string::npos) {
      const size_t i = std::stoul(seg);
      if (i >= v->Size()) return nullptr;
      v = &(*v)[static_cast<rapidjson::SizeType>(i)];
    } else {
      return nullptr;
    }
  }
  return v;
}

// A number outside the int range or a "code" sent as a string counts as absent. With the default
// of -999999 a check for code 0 therefore also fails on a reply that is no JSON.
int Json::integer(const std::string& path, int absent) const {
  const rapidjson::Value* v = find(path);
  return v && v->IsInt() ? v->GetInt() : absent;
}

std::string Json::text(const std::string& path, const std::string& absent) const {
  const rapidjson::Value* v = find(path);
  return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : absent;
}

std::string Json::raw(const std::string& path) const {
  const rapidjson::Value* v = find(path);
  return v ? write(*v) : "<absent>";
}

// Zero stands for an empty container, a scalar and a missing value alike.
size_t Json::size(const std::string& path) const {
  const rapidjson::Value* v = find(path);
  if (!v) return 0;
  if (v->IsArray()) return v->Size();
  if (v->IsObject()) return v->MemberCount();
  return 0;
}

std::vector<std::string> Json::keys(const std::string& path) const {
  std::vector<std::string> out;
  const rapidjson::Value* v = find(path);
  if (v && v->IsObject())
    for (auto it = v->MemberBegin(); it != v->MemberEnd(); ++it)
      out.push_back(it->name.GetString());
  return out;
}

// ---- Peers ----

Peer::Peer() {
  // A failed open is not reported here; callers find out through connected(), as SetUp() does.
  bus::Error err;
  conn_ = bus::Connection::open(err);
}

bool Peer::own(const std::string& name) {
  bus::Error err;
  // Without queueing, a name held by another connection is refused at once, so true means that
  // this peer owns it now. Asking again for a name it already owns gives a different reply code
  // and thus false.
  return conn_.request_name(name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, err) ==
         DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
}

bool Peer::release(const std::string& name) {
  bus::Error err;
  return dbus_bus_release_name(conn_.get(), name.c_str(), err.get()) ==
         DBUS_RELEASE_NAME_REPLY_RELEASED;
}

bool Peer::add_match(const std::string& rule) {
  bus::Error err;
  return conn_.add_match(rule, err);
}

// D-Bus never uses serial 0, so it can stand for failure, and take_reply() understands it that
// way. The flush is needed because dbus_connection_send() merely queues the message, and no main
// loop runs here to write it out.
uint32_t Peer::send(Message m) {
  if (!m || !conn_.connected()) return 0;
  dbus_uint32_t serial = 0;
  if (!dbus_connection_send(conn_.get(), m.get(), &serial)) return 0;
  conn_.flush();
  return serial;
}

// A pointer lets a call without arguments differ from a call with an empty string.
uint32_t Peer::send_hub(const std::string& member, const std::string* arg) {
  Message m = Message::method_call(kHubName, "/", kHubName, member.c_str());
  if (arg && !m.append_string(*arg)) return 0;
  return send(m);
}

// Moves messages from libdbus into the inbox, waiting for the socket at most once. It may return
// with nothing new before the time-out, so take() calls it in a loop.
void Peer::pump(int timeout_ms) {
  if (!conn_.connected()) return;
  bool got = false;
  auto drain = [&] {
    while (DBusMessage* raw = dbus_connection_pop_message(conn_.get())) {
      Message m = Message::adopt(raw);
      // libdbus itself makes up this signal when the connection drops; it never travelled over the
      // bus. Callers see the loss through connected() instead.
      if (m.type() == DBUS_MESSAGE_TYPE_SIGNAL && m.interface() == DBUS_INTERFACE_LOCAL) continue;
      inbox_.push_back(m);
      got = true;
    }
  };
  // Messages may already sit in libdbus's own queue, for instance read in during a blocking call
  // on this connection. Waiting on the socket first could sleep through the whole time-out
  // although they are there.
  drain();
  if (got) return;
  dbus_connection_read_write(conn_.get(), timeout_ms);
  drain();
}

// Removes and returns the oldest match and leaves the other messages in their order for later
// calls.
Message Peer::take(const std::function<bool(const Message&)>& pred, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (pred(*it)) {
        // The copy must come first, since erasing invalidates the iterator.
        Message m = *it;
        inbox_.erase(it);
        return m;
      }
    }
    // Checked after the scan, so a message brought in by the last pump() still counts, and a
    // time-out of 0 still searches the inbox.
    const int64_t left = deadline - now_ms();
    if (left <= 0 || !conn_.connected()) return Message();
    pump(static_cast<int>(left));
  }
}

// Matches returns and errors by the serial they answer, so several calls can be outstanding and
// their replies collected in another order. Failures without a bus error get the placeholder names
// "<not sent>" and "<time-out>", which lets test output tell them apart.
Reply Peer::take_reply(uint32_t serial, int timeout_ms) {
  Reply r;
  if (serial == 0) {
    r.error_name = "<not sent>";
    return r;
  }
  Message m = take(
      [serial](const Message& x) {
        return (x.type() == DBUS_MESSAGE_TYPE_METHOD_RETURN ||
                x.type() == DBUS_MESSAGE_TYPE_ERROR) &&
               x.reply_serial() == serial;
      },
      timeout_ms);
  if (!m) {
    r.error_name = "<time-out>";
    return r;
  }
  r.sender = m.sender();
  if (m.type() == DBUS_MESSAGE_TYPE_ERROR) {
    r.error_name = m.error_name();
    r.error_text = first_string(m);
    return r;
  }
  r.returned = true;
  r.text = first_string(m);
  return r;
}

Reply Peer::hub(const std::string& member, const std::string& arg, int timeout_ms) {
  return take_reply(send_hub(member, &arg), timeout_ms);
}

Reply Peer::hub_no_arg(const std::string& member, int timeout_ms) {
  return take_reply(send_hub(member, nullptr), timeout_ms);
}

// Expects a payload like {"params":{"state":"online","devList":["a1B2c3D4e5F_n-001"]}}; other text
// gives "<absent>".
std::string state_of(const Message& signal) {
  return Json(first_string(signal)).text("params.state");
}

std::string state_device_of(const Message& signal) {
  return Json(first_string(signal)).text("params.devList.0");
}

// Compares just the first device of the signal's list. A matching signal that arrived earlier and
// was not taken also satisfies the wait, so a test that expects a fresh one must have taken the
// old one before.
Message Peer::take_state(const std::string& state, const std::string& cloud_id, int timeout_ms) {
  return take(
      [&](const Message& m) {
        return m.is_signal(kHubName, "deviceStateChanged") && state_of(m) == state &&
               state_device_of(m) == cloud_id;
      },
      timeout_ms);
}

// Takes the call out of the inbox without answering it.
Message Peer::take_notify(int timeout_ms) {
  return take([](const Message& m) { return m.is_call(kHubName, "connectResultNotify"); },
              timeout_ms);
}

// Returns copies, so a later take() still finds these messages.
std::vector<Message> Peer::queued() {
  pump(0);
  return std::vector<Message>(inbox_.begin(), inbox_.end());
}

std::string by_local_id(const std::string& pk, const std::string& local_id) {
  return "{\"productKey\":" + quoted(pk) + ",\"deviceLocalId\":" + quoted(local_id) + "}";
}

std::string by_name(const std::string& pk, const std::string& name) {
  return "{\"productKey\":" + quoted(pk) + ",\"deviceName\":" + quoted(name) + "}";
}

// Two items ("p","a") and ("p","b") give {"params":[["p","a"],["p","b"]]}; an empty list gives
// {"params":[]}.
std::string pairs(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string s = "{\"params\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ",";
    s += "[" + quoted(items[i].first) + "," + quoted(items[i].second) + "]";
  }
  return s + "]}";
}

std::string cloud_id_arg(const std::string& cloud_id) {
  return "{\"deviceCloudId\":" + quoted(cloud_id) + "}";
}

// For kPk and "n-001" this is "a1B2c3D4e5F_n-001": 11 characters of key and the underscore put the
// name at offset 12.
std::string cloud_id(const std::string& pk, const std::string& name) { return pk + "_" + name; }

// ---- The task dispatcher's stand-in ----

JobManagerStub::JobManagerStub() {
  bus::Error err;
  conn_ = bus::Connection::open(err);
  if (!conn_) return;
  if (conn_.request_name("iot.job.manager", DBUS_NAME_FLAG_DO_NOT_QUEUE, err) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
    return;
  ok_ = true;
  thread_ = std::thread([this] { serve(); });
}

JobManagerStub::~JobManagerStub() {
  stop_ = true;
  // The thread uses conn_, which is destroyed after this body, so it has to end first. Destroying
  // a joinable std::thread would also terminate the test program.
  if (thread_.joinable()) thread_.join();
}

// Runs on its own thread so that devicehub gets its answer even while the test thread is blocked
// waiting for devicehub.
void JobManagerStub::serve() {
  while (!stop_ && conn_.connected()) {
    // The time-out only bounds how long a stop request waits.
    dbus_connection_read_write(conn_.get(), 100);
    while (DBusMessage* raw = dbus_connection_pop_message(conn_.get())) {
      Message m = Message::adopt(raw);
      // The bus also delivers signals, such as the one for the acquired name, which need no
      // answer.
      if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
      Message reply;
      if (m.member() == "registerParser") {
        reply = Message::reply_to(m);
        reply.append_string("{\"code\":0,\"message\":\"Succeeded\"}");
      } else {
        // An error reply lets the caller go on at once instead of waiting out its time-out.
        reply = Message::error_to(m, DBUS_ERROR_UNKNOWN_METHOD, "not served by the test");
      }
      conn_.send(reply);
    }
    conn_.flush();
  }
}

// ---- Fixture ----

void HubTest::SetUp() {
  BusFixture::SetUp();
  if (HasFatalFailure()) return;
  start_platform();
  if (HasFatalFailure()) return;
  jobs_ = std::make_unique<JobManagerStub>();
  ASSERT_TRUE(jobs_->ok());
  tester_ = std::make_unique<Peer>();
  ASSERT_TRUE(tester_->connected());
  // The bus delivers broadcast signals only to connections with a matching rule, so this has to be
  // in place before devicehub sends its first state change.
  ASSERT_TRUE(
      tester_->add_match("type='signal',interface='iot.dmp.voda',member='deviceStateChanged'"));
}

// Both objects hold connections to the bus of the base fixture, so they go before it is torn down;
// resetting the stub also joins its thread.
void HubTest::TearDown() {
  tester_.reset();
  jobs_.reset();
  BusFixture::TearDown();
}

// Stops at the first service that fails; those started before it remain in platform_.
// stop_platform() goes through the same services in reverse.
void HubTest::start_platform() {
  static const std::pair<const char*, const char*> kServices[] = {
      {"configmanager", "iot.dmp.configmanager"},
      {"keychain", "iot.gateway.security.keychain"},
      {"datastore", kDatastoreName},
      {"watchdog", "iot.gateway.watchdog"},
      {"cloud-bridge", kBridgeName},
  };
  for (const auto& s : kServices) {
    pid_t pid = bus().start(s.first, s.second);
    ASSERT_GT(pid, 0) << s.first << " did not take " << s.second << ":\n"
                      << bus().output_of(s.first);
    // Kept by program name so that a test can stop a single service.
    platform_[s.first] = pid;
  }
}

void HubTest::stop_platform() {
  for (const char* p : {"cloud-bridge", "watchdog", "datastore", "keychain", "configmanager"}) {
    auto it = platform_.find(p);
    // A test that has ended a service itself erases its entry, so its old process id is not used
    // again here.
    if (it == platform_.end()) continue;
    bus().stop(it->second);
    platform_.erase(it);
  }
}

// Records failures with ADD_FAILURE because ASSERT cannot be used in a function that returns a
// value.
bool HubTest::start_hub() {
  hub_pid_ = bus().start("devicehub", kHubName);
  if (hub_pid_ <= 0) {
    ADD_FAILURE() << "devicehub did not take its name:\n" << bus().output_of("devicehub");
    return false;
  }
  // The name is taken before the modules load; the first answer shows the main loop runs.
  Reply r = tester().hub_no_arg("getLocalDeviceState", 20000);
  if (!r.returned) {
    ADD_FAILURE() << "devicehub does not answer: " << r.error_name << " " << r.error_text;
    return false;
  }
  return true;
}

int HubTest::stop_hub(int sig) {
  const int status = bus().stop(hub_pid_, sig);
  // Makes hub_alive() answer false without probing a process id that may since belong to another
  // process.
  hub_pid_ = -1;
  // A stop is no crash: the output shows no backtrace.
  if (sig == SIGTERM || sig == SIGINT) {
    EXPECT_EQ(bus().output_of("devicehub").find("backtrace() returned"), std::string::npos)
        << bus().output_of("devicehub");
  }
  return status;
}

// The signal probe alone would also succeed for a hung process or for a child that has exited but
// was not reaped, so a query must be answered too. The check for a positive id comes first because
// kill() with -1 addresses every process it may signal.
bool HubTest::hub_alive() {
  return hub_pid_ > 0 && kill(hub_pid_, 0) == 0 &&
         tester().hub_no_arg("getDeviceState", 10000).returned;
}

// When the name is not obtained, the failure is recorded but the peer is still returned, so the
// pointer is never null.
std::unique_ptr<Peer> HubTest::driver(const std::string& name) {
  auto p = std::make_unique<Peer>();
  EXPECT_TRUE(p->own("iot.driver." + name)) << name;
  return p;
}

bool HubTest::sst_set(const std::string& key, const std::string& text) {
  Message m =
      Message::method_call(kDatastoreName, "/iot/dmp/datastore", kDatastoreName, "set_data");
  // Values are stored with their terminating zero, as devicehub writes them.
  if (!m.append_string(key) || !m.append_bytes(text.c_str(), text.size() + 1)) return false;
  bus::Error err;
  Message r = tester().conn().call(m, 5000, err);
  return r && first_int32(r) == 0;
}

std::string HubTest::sst_get(const std::string& key, bool* present) {
  if (present) *present = false;
  std::string err;
  Message r = call(tester().conn(), kDatastoreName, "/iot/dmp/datastore", kDatastoreName,
                   "get_data", 5000, &err, key);
  bus::Reader rd(r);
  int32_t code = -1;
  std::vector<uint8_t> bytes;
  // No reply, a non-zero code and a missing byte array all end here, with `present` still false.
  if (!r || !rd.next_int32(code) || code != 0 || !rd.next_bytes(bytes)) return std::string();
  std::string s(bytes.begin(), bytes.end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  // A stored empty text, which is a lone zero byte, is reported as not present too.
  if (present) *present = !s.empty();
  return s;
}

// The pool is one JSON array per product key, so for kPk and two names the value is
// ["n-001","n-002"]. pool() reads the same key back.
bool HubTest::seed_pool(const std::string& pk, const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? "," : "") + quoted(names[i]);
  return sst_set("__VODA_UnusedDeviceNamePool_" + pk, s + "]");
}

static std::string object_of(const std::map<std::string, std::string>& m) {
  std::string s = "{";
  // The length is 1 while just the opening brace is there, so the first member gets no comma.
  // Members come out sorted by key, as the map holds them.
  for (const auto& kv : m)
    s += (s.size() > 1 ? "," : "") + quoted(kv.first) + ":" + quoted(kv.second);
  return s + "}";
}

bool HubTest::seed_trinity(const std::map<std::string, std::string>& cloud_id_to_secret) {
  return sst_set("__VODA_DEVICE_TRINITY", object_of(cloud_id_to_secret));
}

bool HubTest::seed_assignments(const std::map<std::string, std::string>& local_key_to_cloud_id) {
  return sst_set("__VODA_registered_dict", object_of(local_key_to_cloud_id));
}

// Keeps the stored order. An entry that is no string is shown by a marker, so the count still fits
// the stored array.
std::vector<std::string> HubTest::pool(const std::string& pk) {
  std::vector<std::string> out;
  const std::string text = sst_get("__VODA_UnusedDeviceNamePool_" + pk);
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  if (d.HasParseError() || !d.IsArray()) return out;
  for (const auto& v : d.GetArray()) out.push_back(v.IsString() ? v.GetString() : "<not a string>");
  return out;
}

std::map<std::string, std::string> HubTest::assignments() {
  return string_map(sst_get("__VODA_registered_dict"));
}

std::map<std::string, std::string> HubTest::trinities() {
  return string_map(sst_get("__VODA_DEVICE_TRINITY"));
}

bool HubTest::set_config(const std::string& key, const std::string& value) {
  std::string err;
  Message r = call(tester().conn(), "iot.dmp.configmanager", "/iot/dmp/configmanager",
                   "iot.dmp.configmanager", "set_config", 5000, &err, key, value);
  return r && first_int32(r) == 0;
}

// As in the other bridge controls, the error text is not passed on, so a failed call shows only in
// the code that is returned.
int HubTest::bridge_result(const std::string& member, int outer, int cloud,
                           const std::string& msg) {
  std::string err;
  return first_int32(call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl, "setResult",
                          5000, &err, member, int32_t(outer), int32_t(cloud), msg));
}

int HubTest::bridge_reply(const std::string& member, const std::string& json) {
  std::string err;
  return first_int32(call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl, "setReply",
                          5000, &err, member, json));
}

int HubTest::bridge_delay(const std::string& member, int ms) {
  std::string err;
  return first_int32(call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl, "setDelay",
                          5000, &err, member, int32_t(ms)));
}

int HubTest::bridge_no_reply(const std::string& member, bool on) {
  std::string err;
  // The flag travels as a 32-bit integer, 1 or 0, not as a D-Bus boolean.
  return first_int32(call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl, "setNoReply",
                          5000, &err, member, int32_t(on ? 1 : 0)));
}

int HubTest::bridge_connected(bool on) {
  std::string err;
  return first_int32(call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl, "setConnected",
                          5000, &err, int32_t(on ? 1 : 0)));
}

int HubTest::bridge_reset() {
  std::string err;
  return first_int32(
      call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl, "reset", 5000, &err));
}

int HubTest::bridge_clear_calls() {
  std::string err;
  return first_int32(
      call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl, "clearCalls", 5000, &err));
}

int HubTest::bridge_set_secret(const std::string& pk, const std::string& dn,
                               const std::string& secret) {
  std::string err;
  return first_int32(call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl, "setSecret",
                          5000, &err, pk, dn, secret));
}

std::string HubTest::bridge_secret(const std::string& pk, const std::string& dn) {
  std::string err;
  return first_string(call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl, "getSecret",
                           5000, &err, pk, dn));
}

// An entry {"member":"login","args":["p","n"]} becomes the line "login p n"; an argument that is
// no string appears as its JSON text.
std::vector<std::string> HubTest::cloud_calls() {
  std::string err;
  const std::string text = first_string(
      call(tester().conn(), kBridgeName, kBridgePath, kBridgeControl, "getCalls", 5000, &err));
  std::vector<std::string> out;
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  if (d.HasParseError() || !d.IsArray()) {
    // A marker line rather than an empty list, so that a check for "no calls" does not pass on an
    // unreadable answer.
    out.push_back("<getCalls unreadable: " + text + ">");
    return out;
  }
  for (const auto& c : d.GetArray()) {
    if (!c.IsObject() || !c.HasMember("member") || !c["member"].IsString()) continue;
    const std::string member = c["member"].GetString();
    // Other recorded calls are left out, so positions and counts in the result refer to these five
    // members.
    if (member != "register" && member != "addTopo" && member != "login" && member != "logout" &&
        member != "deleteTopo")
      continue;
    std::string line = member;
    if (c.HasMember("args") && c["args"].IsArray())
      for (const auto& a : c["args"].GetArray())
        line += " " + (a.IsString() ? a.GetString() : write(a));
    out.push_back(line);
  }
  return out;
}

// Waits in turn for the reply to the driver, the signal at the tester and the notification to the
// driver. The latter two are taken out of their inboxes, so later waits for the same device see
// new events.
std::string HubTest::connect_online(Peer& drv, const std::string& request) {
  Reply r = drv.hub("connect", request);
  Json j = r.json();
  // A time-out or an error leaves the text empty, which does not parse and gives the default, so
  // this check covers those cases as well.
  if (j.integer("code") != 0) {
    ADD_FAILURE() << "connect " << request << " answered " << r.text << r.error_name;
    return std::string();
  }
  const std::string id = j.text("params.deviceCloudId");
  if (!tester().take_state("cloudOnline", id)) {
    ADD_FAILURE() << "no cloudOnline for " << id;
    return std::string();
  }
  Message n = drv.take_notify();
  if (!n || Json(first_string(n)).integer("code") != 0) {
    ADD_FAILURE() << "connectResultNotify for " << id << ": " << first_string(n);
    return std::string();
  }
  return id;
}

// For a device that is not listed, raw() gives "<absent>", which is no JSON, so text look-ups on
// the result give "<absent>" too.
Json HubTest::local_state(const std::string& pk, const std::string& local_id) {
  Reply r = tester().hub("getLocalDeviceState", pairs({{pk, local_id}}));
  return Json(r.json().raw("params.devices.0"));
}

// The error_code overloads keep the walk from throwing when running services remove or replace
// files meanwhile. A file that cannot be opened reads as empty text, and an error in the walk ends
// the search of that directory.
std::vector<std::string> HubTest::files_containing(const std::string& needle) {
  namespace fs = std::filesystem;
  std::vector<std::string> hits;
  for (const char* sub : {"/log", "/voda"}) {
    std::error_code ec;
    const fs::path root = bus().run_dir() + sub;
    if (!fs::exists(root, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream f(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      if (ss.str().find(needle) != std::string::npos) hits.push_back(it->path().string());
    }
  }
  return hits;
}

}  // namespace devicehub_test
