#include "fnhost_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvex/clock.h"
#include "fnh_b64.h"
#include "ws_client.h"

namespace fs = std::filesystem;
using corvex::bus::Message;

namespace {

// Binding with port 0 makes the kernel pick an unused loopback port, which getsockname then reads
// back. The socket is closed so that the host can bind the number itself. Returns 0 when either
// call fails.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

void reply_text(corvex::bus::Connection& conn, const Message& call, const std::string& text) {
  Message r = Message::reply_to(call);
  if (r.append(text)) conn.send(r);
}

}  // namespace

// Malformed text gives an empty holder. The two readers below accept null, so a result can go to
// them through get() without a check.
Json parse_json(const std::string& text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }

// A missing key, a value of another type and a null object all give "", the same as a string that
// is really empty.
std::string json_string(const cJSON* obj, const char* key) {
  const cJSON* v = obj ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
  return cJSON_IsString(v) ? v->valuestring : "";
}

// Here -1 means "no number", which is why deploy and invoke report -1 for a reply without a
// numeric code.
double json_number(const cJSON* obj, const char* key) {
  const cJSON* v = obj ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
  return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

// ---- Peers ----

bool Peers::start() {
  corvex::bus::Error err;
  conn_ = corvex::bus::Connection::open(err);
  if (!conn_) return false;
  const std::string device = std::string("iot.device.id") + PROBE_PK + "_" + PROBE_DN;
  // DO_NOT_QUEUE makes a name that is already taken an immediate failure instead of a place in the
  // owner's queue. All three names are held before the thread starts.
  for (const std::string& name :
       {std::string("iot.dmp.subscribe"), std::string("iot.job.manager"), device})
    if (conn_.request_name(name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, err) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      return false;
  thread_ = std::thread([this] { loop_.run(conn_, [this](const Message& m) { on_message(m); }); });
  return true;
}

void Peers::stop() {
  // Covers a start that failed before the thread existed, and the second call that the destructor
  // makes after TearDown.
  if (!thread_.joinable()) return;
  loop_.stop();
  thread_.join();
}

// Runs on the loop's thread while the test thread reads the results, hence the lock around the
// queue and the atomic counters.
void Peers::on_message(const Message& m) {
  if (m.type() == DBUS_MESSAGE_TYPE_SIGNAL && m.member() == "fc_event") {
    corvex::bus::Reader r(m);
    PublishedEvent e{m.path(), m.interface(), m.member(), ""};
    r.next_string(e.payload);
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
    return;
  }
  if (m.type() != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
  if (m.member() == "registerExecutor") {
    // Counted before the reply goes out, so a test that sees an effect of the reply also sees the
    // new count.
    registrations_++;
    reply_text(conn_, m, "{\"code\":0,\"message\":\"success\"}");
    return;
  }
  if (m.member() == "callServices") {
    device_calls_++;
    corvex::bus::Reader r(m);
    std::string service, args;
    r.next_string(service);
    r.next_string(args);
    Json a = parse_json(args);
    // The caller's "params" are echoed back as JSON text: for "set" with {"params":{"on":1}} the
    // answer carries "params":{"on":1}. Without usable params the text is the literal null, which
    // keeps the answer valid JSON.
    const cJSON* params = a ? cJSON_GetObjectItemCaseSensitive(a.get(), "params") : nullptr;
    char* p = params ? cJSON_PrintUnformatted(params) : nullptr;
    std::string ptext = p ? p : "null";
    free(p);
    // The device's answers, by service: what a driver built on the SDK replies.
    if (service == "set" || service == "get")
      reply_text(conn_, m, "{\"code\":0,\"message\":\"success\",\"params\":" + ptext + "}");
    else if (service == "reboot")
      reply_text(conn_, m,
                 "{\"code\":0,\"message\":\"success\",\"params\":{\"code\":0,\"message\":\"ok\","
                 "\"data\":{\"rebooted\":true,\"args\":" +
                     ptext + "}}}");
    else if (service == "broken")
      reply_text(conn_, m,
                 "{\"code\":0,\"message\":\"success\",\"params\":{\"code\":7,\"message\":\"inner "
                 "failure\"}}");
    else if (service == "offline")
      reply_text(conn_, m, "{\"code\":109001,\"message\":\"device offline\"}");
    // "silent": no answer at all.
    return;
  }
}

// Hands out events oldest first and each one once. An event that arrived before the call is still
// in the queue, so a test may trigger it first and wait afterwards. A null `out` drops the event.
bool Peers::wait_event(PublishedEvent* out, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [this] { return !events_.empty(); }))
    return false;
  if (out) *out = events_.front();
  events_.erase(events_.begin());
  return true;
}

// ---- FnhostTest ----

void FnhostTest::SetUp() {
  BusFixture::SetUp();
  // A host that may change users runs each function as a user of its own, which must pass
  // through the run folder to its private folder, as through the installed one.
  chmod(bus().run_dir().c_str(), 0711);
  ASSERT_TRUE(peers_.start());
  write_credentials(
      "{\"accessKeyId\":\"AKID-test\",\"accessKeySecret\":\"S3CR3T-never-logged\","
      "\"lifetimeSeconds\":60}");
  ASSERT_GT(bus().start("credential", "iot.gateway.credential"), 0);
  // Chosen once per test, so a host restarted through start_host listens on the same port.
  port_ = free_port();
  ASSERT_TRUE(start_host());
}

void FnhostTest::TearDown() {
  // A failure is easier to read with what the host said.
  if (HasFailure()) {
    std::string out = bus().output_of("fnhost"), log = host_log();
    fprintf(stderr, "--- fnhost output (tail) ---\n%s\n--- fnhost log (tail) ---\n%s\n",
            out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str(),
            log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
  }
  if (region_) fnh_region_close(region_);
  region_ = nullptr;
  // stop_host resets host_ to -1, so a host the test has already stopped is skipped. The peers
  // still answer while the host shuts down.
  if (host_ > 0) stop_host();
  peers_.stop();
  BusFixture::TearDown();
}

bool FnhostTest::start_host(const std::string& program) {
  // python3 comes first from the system folders, where python3-websockets lives.
  // Test cases run side by side: each host gets users of its own, so that one case's kill of
  // a function's user never reaches another case's functions.
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin:/usr/local/bin"},
      {"FNHOST_IDLE_TIMEOUT_S", "2"},
      {"CORVEX_FNHOST_UID_BASE", std::to_string(function_uid_base())}};
  // Applied after the defaults, so a test can replace any of them, such as the idle timeout of 2
  // seconds.
  for (const auto& e : host_env_) env[e.first] = e.second;
  std::vector<std::string> args = {"-n", "-p", std::to_string(port_)};
  args.insert(args.end(), host_args_.begin(), host_args_.end());
  host_ = bus().start(program, "iot.gateway.fnhost", args, 15000, env);
  if (host_ <= 0) return false;
  // The bus loop runs once start-up is through: Introspect answers then.
  std::string reply = call_host("Introspect", "", 15000);
  if (reply.find("iot.gateway.fnhost") == std::string::npos) return false;
  // A region attached by an earlier start in the same test is kept across a restart.
  if (!region_) region_ = fnh_region_open(FNH_REGION_ATTACH);
  // The WebSocket server opens its port on its own thread: wait until it accepts.
  bool listening = eventually([this] {
    WsClient probe;
    return probe.connect("127.0.0.1", port_, "maruvo-iot-corvex-protocol", 1000);
  });
  return region_ != nullptr && listening;
}

uint32_t FnhostTest::function_uid_base() {
  // Each process gets a block of FNH_TABLE_SIZE ids, one per function slot. Process 1234 starts at
  // 200000 + 1234 * FNH_TABLE_SIZE, and process 1235 starts right where that block ends.
  return 200000u + uint32_t(getpid() % 100000) * FNH_TABLE_SIZE;
}

int FnhostTest::stop_host(int sig) {
  int rc = bus().stop(host_, sig);
  host_ = -1;
  return rc;
}

// Reads the whole file at each call; a log that does not exist yet gives "".
std::string FnhostTest::host_log() {
  std::ifstream f(bus().run_dir() + "/log/fnhost.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string FnhostTest::code_dir(const std::string& name, const std::string& src) {
  fs::path dst = fs::path(bus().run_dir()) / "functions" / name;
  fs::create_directories(dst);
  // The target folder already exists, so the contents of `src` land directly in it. A second copy
  // under the same name overwrites matching files but leaves others in place.
  fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return dst.string();
}

// The expected texts differ in spacing because Python's JSON writer puts a space after the colon
// and JavaScript's does not. The native example takes the plain word native as its payload, not
// JSON.
std::vector<FnhostTest::HelloExample> FnhostTest::hello_examples() {
  return {
      {"python3", "index.handler", std::string(FNH_TEST_EXAMPLES_DIR) + "/python3/hello",
       "{\"name\":\"py\"}", "\"greeting\": \"hello, py\""},
      {"nodejs8", "index.handler", std::string(FNH_TEST_EXAMPLES_DIR) + "/nodejs8/hello",
       "{\"name\":\"js\"}", "\"greeting\":\"hello, js\""},
      {"c", "main.handler", "", "native", "\"greeting\":\"hello, native\""},
  };
}

std::string FnhostTest::hello_dir(const std::string& name, const HelloExample& example) {
  if (!example.src.empty()) return code_dir(name, example.src);
  fs::path dst = fs::path(bus().run_dir()) / "functions" / name;
  fs::create_directories(dst);
  fs::copy_file(FNH_TEST_EXAMPLE_C_SO, dst / "main.so", fs::copy_options::overwrite_existing);
  return dst.string();
}

// The arguments are pasted in unescaped, so they must not hold quotes or backslashes that would
// break the JSON. `item_extra` lands beside "codePath", `config_extra` at the end of "config".
std::string FnhostTest::function_item(const std::string& id, const std::string& name,
                                      const std::string& runtime, const std::string& handler,
                                      const std::string& dir, const std::string& run_mode,
                                      const std::string& config_extra,
                                      const std::string& item_extra) {
  return "{\"codePath\":\"" + dir + "\"" + item_extra + ",\"config\":{\"functionId\":\"" + id +
         "\",\"functionName\":\"" + name + "\",\"handler\":\"" + handler + "\",\"runMode\":\"" +
         run_mode + "\",\"fcRuntime\":\"" + runtime + "\"" + config_extra + "}}";
}

std::string FnhostTest::call_host(const std::string& member, const std::string& arg,
                                  int timeout_ms) {
  const char* iface =
      member == "Introspect" ? "org.freedesktop.DBus.Introspectable" : "iot.gateway.fnhost";
  Message m =
      Message::method_call("iot.gateway.fnhost", "/iot/gateway/fnhost", iface, member.c_str());
  // These three members are sent without an argument, so `arg` is ignored for them.
  if (member != "Introspect" && member != "reset" && member != "initExecutor" && !m.append(arg))
    return "";
  corvex::bus::Error err;
  Message r = conn().call(m, timeout_ms, err);
  return corvex::test::first_string(r);
}

int FnhostTest::deploy(const std::string& items, std::string* message) {
  Json r = parse_json(call_host("deployFunction", "{\"functions\":[" + items + "]}"));
  if (message) *message = json_string(r.get(), "message");
  return r ? int(json_number(r.get(), "code")) : -1;
}

// Base64 lets the payload hold quotes or any bytes without breaking the request's JSON. If the
// reply cannot be parsed, the result keeps its initial code of -1 and empty texts.
Invocation FnhostTest::invoke(const std::string& id, const std::string& payload, int timeout_ms) {
  Invocation inv;
  std::string req =
      "{\"functionId\":\"" + id + "\",\"payload\":\"" + fnh_b64_encode(payload) + "\"}";
  Json r = parse_json(call_host("invokeFunction", req, timeout_ms));
  if (!r) return inv;
  inv.code = int(json_number(r.get(), "code"));
  inv.message = json_string(r.get(), "message");
  inv.data = json_string(r.get(), "data");
  // Clears whatever a failed decode may have left behind, so `decoded` never holds partial data.
  if (!fnh_b64_decode(inv.data, inv.decoded)) inv.decoded.clear();
  return inv;
}

fc_record_t FnhostTest::record(const std::string& id) {
  fc_record_t copy;
  // The zeroed copy is also the "not found" answer, since its `deployed` is 0. The caller gets a
  // snapshot that later changes in the shared table do not touch.
  memset(&copy, 0, sizeof copy);
  if (!region_) return copy;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    const fc_record_t* fc = &region_->shm->fc_table[i];
    if (fc->deployed == 1 && id == fc->function_id) {
      memcpy(&copy, fc, sizeof copy);
      break;
    }
  }
  return copy;
}

bool FnhostTest::eventually(const std::function<bool()>& cond, int timeout_ms) {
  int64_t deadline = corvex::mono_ms() + timeout_ms;
  while (corvex::mono_ms() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition that came true during the final sleep, and means a timeout
  // of 0 still tests it once.
  return cond();
}

void FnhostTest::write_credentials(const std::string& json) {
  fs::create_directories(fs::path(bus().run_dir()) / "credential");
  std::string path = bus().run_dir() + "/credential/credential.json";
  std::string tmp = path + ".tmp";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename. Renaming within one folder replaces the target in one step, so a
  // reader finds either the old credentials or the complete new ones.
  std::ofstream(tmp) << json;
  fs::rename(tmp, path);
}
