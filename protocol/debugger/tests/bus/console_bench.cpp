/*
 * Carries console requests to regscope and brings its replies back for the tests. A request is
 * built as JSON text and handed to the bridge by a bus call; the reply arrives later as a signal,
 * is matched by request id and is parsed twice, because the envelope holds the inner reply as
 * text. Scripted services answer on their own threads and share their script and recorded calls
 * with the test's thread under a mutex. SetUp has to subscribe to replies and bind the log socket
 * before StartRegscope, which passes the log port on.
 */
#include "console_bench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; it hands the test's environment on to the spawned
// cloud server.
extern char** environ;

namespace regscope_test {

namespace bus = corvex::bus;
using corvex::test::bin_dir;
using corvex::test::first_int32;

namespace {

std::string compact(const rapidjson::Value& v) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return sb.GetString();
}

// Turns text into a JSON string literal, so {"a":1} becomes "{\"a\":1}" and can be nested in
// another document. The explicit length keeps embedded NULs, which the writer escapes.
std::string quoted(const std::string& s) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.String(s.c_str(), rapidjson::SizeType(s.size()));
  return sb.GetString();
}

}  // namespace

// ScriptedService

ScriptedService::ScriptedService(const std::string& name, AnswerFn default_answer)
    : default_answer_(std::move(default_answer)) {
  bus::Error err;
  bus::JoinOptions options;
  // The service lives inside the test process, so it must not react to that process's signals.
  options.stop_on_signals = false;
  // Joining happens here rather than on the thread, so ok() is final once the constructor returns.
  joined_ = service_.join(name, err, options) == bus::kServiceOk;
  if (!joined_) return;
  thread_ = std::thread([this] {
    bus::ServeHooks hooks;
    hooks.on_message = [this](const bus::Message& m) {
      if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
      on_call(m);
      return true;
    };
    service_.serve(router_, hooks);
  });
}

// The loop is stopped before the join, which would otherwise wait forever. The thread must end
// before the members it uses are destroyed. After a failed join of the bus there is no thread to
// stop.
ScriptedService::~ScriptedService() {
  if (thread_.joinable()) {
    service_.loop().stop();
    thread_.join();
  }
}

void ScriptedService::on_call(const bus::Message& m) {
  Call call;
  call.member = m.member();
  bus::Reader r(m);
  // Reading ends at the first argument that is neither a string nor an int32, and later ones are
  // not recorded: ("a", 5, true, "b") is kept as "a", "5".
  for (;;) {
    const int t = r.current_type();
    std::string s;
    int32_t i = 0;
    if (t == DBUS_TYPE_STRING && r.next_string(s)) {
      call.args.push_back(s);
    } else if (t == DBUS_TYPE_INT32 && r.next_int32(i)) {
      call.args.push_back(std::to_string(i));
    } else {
      break;
    }
  }
  AnswerFn fn;
  bool silent;
  {
    corvex::MutexLock<corvex::Mutex> lock(mu_);
    // Recorded before the reply goes out, so a test that has seen the answer also finds the call.
    // Silenced calls are recorded as well.
    calls_.push_back(call);
    silent = silent_.count(call.member) > 0;
    auto it = script_.find(call.member);
    // Copied under the lock but run after its release, so an answer function may take its time or
    // use this object's locking methods without deadlock.
    fn = it != script_.end() ? it->second : default_answer_;
  }
  if (silent || m.no_reply()) return;
  service_.connection().reply(m, fn(call));
}

void ScriptedService::answer(const std::string& member, const std::string& text) {
  answer_with(member, [text](const Call&) { return text; });
}

void ScriptedService::answer_with(const std::string& member, AnswerFn fn) {
  corvex::MutexLock<corvex::Mutex> lock(mu_);
  script_[member] = std::move(fn);
  // Scripting an answer also ends an earlier silence, which would otherwise win over the script.
  silent_.erase(member);
}

void ScriptedService::silence(const std::string& member) {
  corvex::MutexLock<corvex::Mutex> lock(mu_);
  silent_.insert(member);
}

// Returns a copy, so the caller can walk it while the service thread goes on recording.
std::vector<ScriptedService::Call> ScriptedService::calls() {
  corvex::MutexLock<corvex::Mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> ScriptedService::members() {
  std::vector<std::string> out;
  for (const Call& c : calls()) out.push_back(c.member);
  return out;
}

void ScriptedService::clear_calls() {
  corvex::MutexLock<corvex::Mutex> lock(mu_);
  calls_.clear();
}

// The message is escaped but `params_json` is inserted as it stands and must be valid JSON: (0,
// "success", "[]") gives {"code":0,"message":"success","params":[]}.
std::string driver_answer(int code, const std::string& message, const std::string& params_json) {
  std::string text = "{\"code\":" + std::to_string(code) + ",\"message\":" + quoted(message);
  if (!params_json.empty()) text += ",\"params\":" + params_json;
  return text + "}";
}

// Reply

std::string Reply::at(const char* pointer) const {
  // A reply that never arrived has a null document, so it yields "<absent>" too instead of failing
  // an assertion inside RapidJSON.
  if (!doc.IsObject() || !doc.HasMember("data")) return "<absent>";
  const rapidjson::Value* v = rapidjson::Pointer(pointer).Get(doc["data"]);
  if (!v) return "<absent>";
  if (v->IsString()) return std::string(v->GetString(), v->GetStringLength());
  return compact(*v);
}

namespace {

// Leaves `received` false when either layer cannot be parsed, though the device fields may already
// be set when the inner one fails.
void fill_reply(const std::string& payload, Reply& r) {
  rapidjson::Document outer;
  outer.Parse(payload.c_str());
  if (outer.HasParseError() || !outer.IsObject() || !outer.HasMember("data") ||
      !outer["data"].IsString())
    return;
  if (outer.HasMember("device") && outer["device"].IsObject()) {
    const auto& d = outer["device"];
    if (d.HasMember("productKey") && d["productKey"].IsString())
      r.devicePk = d["productKey"].GetString();
    if (d.HasMember("deviceName") && d["deviceName"].IsString())
      r.deviceDn = d["deviceName"].GetString();
  }
  r.doc.Parse(outer["data"].GetString());
  if (r.doc.HasParseError() || !r.doc.IsObject()) return;
  r.received = true;
  // A member that is present but not a string counts as absent, so a numeric code would read
  // "<absent>".
  auto text = [&r](const char* key, const char* absent) {
    auto it = r.doc.FindMember(key);
    return it != r.doc.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString())
                                                           : std::string(absent);
  };
  r.requestId = text("requestId", "<absent>");
  r.code = text("code", "<absent>");
  r.message = text("errorMessage", "<absent>");
  auto data = r.doc.FindMember("data");
  if (data != r.doc.MemberEnd()) r.data = compact(data->value);
}

}  // namespace

// ConsoleBench

void ConsoleBench::SetUp() {
  BusFixture::SetUp();
  ASSERT_GT(bus().start("configmanager", "iot.dmp.configmanager"), 0);
  // The gateway's identity is stored before the bridge starts, and SendOnly later addresses the
  // bridge by the same pair.
  for (const auto& kv : {std::make_pair("gw_system_productkey", kGatewayPk),
                         std::make_pair("gw_system_devicename", kGatewayDn)}) {
    bus::Message r = corvex::test::call(conn(), "iot.dmp.configmanager", "/iot/dmp/configmanager",
                                        "iot.dmp.configmanager", "set_config", 5000, nullptr,
                                        std::string(kv.first), std::string(kv.second));
    ASSERT_EQ(first_int32(r), 0);
  }
  ASSERT_GT(bus().start("cloud-bridge", "iot.bridge.mqtt"), 0);
  replies_ = std::make_unique<corvex::test::SignalWaiter>();
  ASSERT_TRUE(replies_->add_match(
      "type='signal',interface='iot.bridge.mqtt.control',member='consoleReply'"));

  log_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
  ASSERT_EQ(bind(log_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(log_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  log_port_ = ntohs(addr.sin_port);
}

void ConsoleBench::TearDown() {
  replies_.reset();
  if (log_fd_ >= 0) close(log_fd_);
  BusFixture::TearDown();
}

bool ConsoleBench::StartRegscope(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--log-port", std::to_string(log_port_)};
  all.insert(all.end(), args.begin(), args.end());
  return bus().start("regscope", kProxyName, all) > 0;
}

// The connection and the device configuration travel as JSON text inside JSON, hence the quoting.
// Both carry the same serverId, which ties the device to its connection.
std::string ConsoleBench::ConnectParams(int port, int slave_id) {
  const std::string connection =
      "{\"serverId\":\"s1\",\"name\":\"bench\",\"protocol\":\"tcp\","
      "\"ip\":\"127.0.0.1\",\"port\":" +
      std::to_string(port) + ",\"timeoutMs\":500}";
  const std::string config = "{\"slaveId\":" + std::to_string(slave_id) + ",\"serverId\":\"s1\"}";
  return "{\"connection\":" + quoted(connection) + ",\"device\":{\"productKey\":\"" + kDevicePk +
         "\",\"deviceName\":\"" + kDeviceDn + "\",\"deviceConfig\":" + quoted(config) + "}}";
}

void ConsoleBench::SendOnly(const std::string& method, const std::string& params_json,
                            const std::string& protocol, const std::string& request_id) {
  std::string request = "{\"requestId\":" + quoted(request_id) +
                        ",\"version\":\"1.0\",\"method\":" + quoted(method) +
                        ",\"protocol\":" + quoted(protocol);
  if (!request_id.empty() && request_id[0] != '-')
    request += std::string(",\"device\":{\"productKey\":\"") + kDevicePk + "\",\"deviceName\":\"" +
               kDeviceDn + "\"}";
  if (!params_json.empty()) request += ",\"params\":" + params_json;
  request += "}";
  bus::Message r = corvex::test::call(conn(), "iot.bridge.mqtt", "/iot/bridge/mqtt",
                                      "iot.bridge.mqtt.control", "consoleRequest", 5000, nullptr,
                                      std::string(kGatewayPk), std::string(kGatewayDn), request);
  // This checks just the bridge's return value; regscope's reply comes separately as a signal.
  EXPECT_EQ(first_int32(r), 0) << request;
}

Reply ConsoleBench::Request(const std::string& method, const std::string& params_json,
                            const std::string& protocol, bool with_device, int timeout_ms) {
  // A leading '-' in the id tells SendOnly to leave the device out.
  const std::string id = (with_device ? "req-" : "-req-") + std::to_string(++next_id_);
  SendOnly(method, params_json, protocol, id);
  Reply r;
  // Matching on the id skips late replies to earlier requests. On a time-out the message is empty
  // and the returned reply has `received` false.
  bus::Message m = replies_->wait(
      [&](const bus::Message& s) {
        bus::Reader rd(s);
        std::string topic, payload;
        if (!rd.next_string(topic) || !rd.next_string(payload)) return false;
        Reply candidate;
        fill_reply(payload, candidate);
        return candidate.requestId == id;
      },
      timeout_ms);
  bus::Reader rd(m);
  std::string topic, payload;
  if (m && rd.next_string(topic) && rd.next_string(payload)) fill_reply(payload, r);
  return r;
}

Reply ConsoleBench::NextReply(int timeout_ms) {
  Reply r;
  bus::Message m = replies_->wait(nullptr, timeout_ms);
  bus::Reader rd(m);
  std::string topic, payload;
  if (m && rd.next_string(topic) && rd.next_string(payload)) fill_reply(payload, r);
  return r;
}

// Bypasses the request builder, so a test can send payloads that are malformed or incomplete.
void ConsoleBench::InjectPayload(const std::string& payload) {
  const std::string topic =
      std::string("/sys/") + kGatewayPk + "/" + kGatewayDn + "/edge/driver/debug";
  bus::Message r =
      corvex::test::call(conn(), "iot.bridge.mqtt", "/iot/bridge/mqtt", "iot.bridge.mqtt.control",
                         "injectMessage", 5000, nullptr, topic, payload);
  EXPECT_EQ(first_int32(r), 0);
}

// CloudApi

CloudApi::CloudApi(const std::string& dir, const std::string& key_id, const std::string& secret,
                   const std::string& token)
    : dir_(dir) {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made on its standard
  // output stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string program = bin_dir() + "/cloud-api";
  const std::string key = key_id + ":" + secret;
  std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--dir", dir};
  if (key_id.empty()) {
    args.insert(args.end(), {"--keys-from", secret});
  } else {
    args.insert(args.end(), {"--key", key, "--token", token});
  }
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a server that dies early gives end of file below instead
  // of blocking the read forever. The port then stays -1, which the tests check for.
  close(out[1]);
  // The server prints its address once it accepts connections.
  FILE* f = fdopen(out[0], "r");
  char line[256];
  int port = -1;
  if (f && fgets(line, sizeof line, f) && sscanf(line, "listening on 127.0.0.1:%d", &port) == 1)
    port_ = port;
  if (f) fclose(f);
}

CloudApi::~CloudApi() {
  // After a failed spawn pid_ is -1, and kill with -1 would signal every process the user may
  // signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waiting reaps the child, so no zombie is left behind.
  waitpid(pid_, &status, 0);
}

}  // namespace regscope_test
