// The device SDK's authentication step and MQTT client: the derived credentials against
// values computed independently (Python's hmac module), the argument and length checks, the
// client's limits, and the CONNACK handling against a scripted broker over plain TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "mqtt_packet.h"
#include "nexa_internal.h"
#include "nexa_sdk.h"

namespace {

// Exercises the SDK through its public calls and judges each outcome by return values, output
// fields and log text. The log hook, the device identity and the cloud profile are process-wide,
// so NexaTest resets all three around every test, and capture gathers the log lines in g_log for
// logged to search. The connection test derives credentials first, then passes them to a client
// that talks to ScriptedBroker, which runs on its own thread. What the client sent may be read
// only after the client is destroyed, because the broker collects bytes until the connection
// closes.
std::vector<std::string> g_log;
// Copies the message into a string, so the test can search it long after the hook has returned.
void capture(int, const char* message) { g_log.push_back(message); }
// Matches a substring of a line, so an expected text can leave out whatever the SDK prints before
// or after it.
bool logged(const std::string& text) {
  for (const std::string& l : g_log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class NexaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    nexa_set_log_hook(capture);
    // An identity left over from earlier would make nexa_device_info_create return -1, so every
    // test starts without one.
    nexa_device_info_destroy();
    nexa_set_cloud_profile("mqtt.example.test", nullptr);
  }
  void TearDown() override {
    nexa_device_info_destroy();
    nexa_set_cloud_profile(nullptr, nullptr);
    // The hook goes last, so lines logged by the two calls above still reach g_log.
    nexa_set_log_hook(nullptr);
  }
};

// Product key a1B2c3D4e5F and device name dev01 must give host a1B2c3D4e5F.mqtt.example.test and
// user name dev01&a1B2c3D4e5F. The identity is not destroyed between cases, so the test also
// requires nexa_setup_conn_info to succeed for several trinities in a row.
TEST_F(NexaTest, DerivesTheConnectionParametersOfATrinity) {
  struct Case {
    const char* pk;
    const char* dn;
    // The third case uses 64 characters, the longest secret accepted; the next test shows 65 being
    // refused.
    std::string secret;
    const char* password;  // hmac.new(secret, source, sha1).hexdigest()
  } cases[] = {
      {"a1B2c3D4e5F", "dev01", "secret1234567890", "6fa2c06866f47800712e436640ca94c4fa282001"},
      {"k0AbCdEfGhI", "gw@site:1.a_b-c", "x", "c9cf26fee32d472ab16b7a79f8f0a0cfa3121198"},
      {"a1B2c3D4e5F", "lamp-0042", std::string(64, 'S'),
       "ca0ebf9f095088c9b2d4c37f694c661029c94180"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dn);
    nexa_conn_info_t info;
    ASSERT_EQ(0, nexa_setup_conn_info(c.pk, c.dn, c.secret.c_str(), &info));
    const std::string pk = c.pk, dn = c.dn;
    EXPECT_EQ(1883, info.port);
    EXPECT_EQ(pk + ".mqtt.example.test", info.host);
    EXPECT_EQ(dn + "&" + pk, info.username);
    EXPECT_EQ(c.password, std::string(info.password));
    EXPECT_EQ(pk + "." + dn +
                  "|securemode=2,timestamp=2524608000000,signmethod=hmacsha1,gw=0,"
                  "partner_id=aksqiku.jnbg.nhbszoz-zm,module_id=xvnqjqv.uzlj.zkkcmf-lz|",
              info.client_id);
    EXPECT_STREQ(nexa_builtin_ca_cert(), info.pub_key);
    // The signature is the MQTT password: no log line carries it.
    EXPECT_FALSE(logged(c.password));
    EXPECT_TRUE(logged("| method: hmacsha1"));
  }
}

TEST_F(NexaTest, RefusesMissingArgumentsAndASecretLongerThanOneBlock) {
  nexa_conn_info_t info;
  // One character more than the 64-byte block of HMAC-SHA1.
  const std::string long_secret(65, 's');
  const std::string long_name(60, 'd');  // device id "<pk>.<name>" of 72 characters
  struct Case {
    const char *pk, *dn, *ds;
    nexa_conn_info_t* info;
    // For null arguments the expected text ends at the equals sign, which leaves open how a null
    // is printed.
    const char* log;
  } cases[] = {
      {"", "dev01", "s", &info, "Invalid argument, product_key = ''"},
      {"a1B2c3D4e5F", "", "s", &info, "Invalid argument, device_name = ''"},
      {"a1B2c3D4e5F", "dev01", "", &info, "Invalid argument, device_secret = ''"},
      {"a1B2c3D4e5F", "dev01", nullptr, &info, "Invalid argument, device_secret = "},
      {"a1B2c3D4e5F", "dev01", "s", nullptr, "Invalid argument, info_ptr = "},
      {"a1B2c3D4e5F", "dev01", long_secret.c_str(), &info, "key_len > size(64) of array"},
      {"a1B2c3D4e5F", long_name.c_str(), "s", &info, "set device info failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // Needed for each case: the line logged for the empty secret also contains the text expected
    // for the null secret, so an old line could satisfy the wrong case.
    g_log.clear();
    EXPECT_EQ(-1, nexa_setup_conn_info(c.pk, c.dn, c.ds, c.info));
    EXPECT_TRUE(logged(c.log));
  }
}

// A second create must fail even with a different device name, and must say why in the log.
TEST_F(NexaTest, TheIdentityIsCreatedOnceAndNeverCut) {
  EXPECT_EQ(0, nexa_device_info_create("a1B2c3D4e5F", "dev01", "s", 0));
  EXPECT_EQ(-1, nexa_device_info_create("a1B2c3D4e5F", "dev02", "s", 0));
  EXPECT_TRUE(logged("device_info already created, return!"));
  // With the identity gone, the two refusals below come from the lengths, 65 for the secret and 21
  // for the product key, and not from an existing identity.
  nexa_device_info_destroy();
  EXPECT_EQ(-1, nexa_device_info_create("a1B2c3D4e5F", "dev01", std::string(65, 's').c_str(), 0));
  EXPECT_EQ(-1, nexa_device_info_create(std::string(21, 'p').c_str(), "dev01", "s", 0));
}

// The two settings treat out-of-range values differently. Keep-alive is clamped to 60 to 180
// seconds, so 30000 ms gives 60 and 181000 ms gives 180. A request time-out outside 500 to 5000 ms
// is replaced by 2000, so both 499 and 5001 give 2000.
TEST_F(NexaTest, ClientLimitsKeepAliveAndRequestTimeOut) {
  struct {
    uint32_t requested_ms, keepalive_s;
  } keepalive[] = {{120000, 120}, {30000, 60},   {59999, 60}, {60000, 60},
                   {180000, 180}, {181000, 180}, {0, 60}};
  for (const auto& k : keepalive)
    EXPECT_EQ(k.keepalive_s, nexa_effective_keepalive_s(k.requested_ms)) << k.requested_ms;
  struct {
    uint32_t requested_ms, effective_ms;
  } timeout[] = {{5000, 5000}, {500, 500}, {499, 2000}, {5001, 2000}, {0, 2000}};
  for (const auto& t : timeout)
    EXPECT_EQ(t.effective_ms, nexa_effective_request_timeout_ms(t.requested_ms)) << t.requested_ms;
}

// A broker on a loopback port that reads the client's CONNECT and answers with `script`'s
// bytes, then keeps what else the client sends.
class ScriptedBroker {
 public:
  explicit ScriptedBroker(std::string script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it back below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 1);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the socket is listening and the other members are set. A client may
    // connect as soon as the constructor returns, since the backlog holds it until accept runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBroker() {
    // On Linux this wakes an accept that no client ever reached, so the join can finish. The
    // descriptor is closed only after the join, while serve can no longer use it.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Everything the client sent, complete once the client closed the connection.
  std::string received() {
    // Blocks until serve returns, which also makes received_ readable here without a lock. Calling
    // this while the client is still connected would wait for as long as it stays so.
    thread_.join();
    // An empty thread keeps thread_ joinable for the destructor and for another call; joining an
    // already joined thread throws.
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  // Handles a single connection. With an empty script it writes nothing but keeps the connection
  // open, so the client has to give up by itself.
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    ssize_t n = read(c, buf, sizeof buf);  // the CONNECT, sent in one write
    if (n > 0) received_.append(buf, size_t(n));
    if (!script_.empty() && write(c, script_.data(), script_.size()) < 0) {
      // The client's side of the test reports what it saw.
    }
    while ((n = read(c, buf, sizeof buf)) > 0) received_.append(buf, size_t(n));
    close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string script_;
  std::string received_;
  std::thread thread_;
};

TEST_F(NexaTest, ConnectsOnlyOnAnAcceptingConnack) {
  // The length is given because the packet contains zero bytes, at which a plain C string would
  // end. The bytes are the packet type, a remaining length of 2, the flags and return code 0.
  const std::string connack_ok("\x20\x02\x00\x00", 4);
  const std::string pingresp("\xd0\x00", 2);
  // Eleven packets are one more than the client skips while waiting. The CONNACK after them is
  // valid, so only the count can cause the refusal.
  std::string eleven_others;
  for (int i = 0; i < 11; ++i) eleven_others += pingresp;
  struct Case {
    const char* name;
    std::string script;
    bool connects;
    const char* log;
  } cases[] = {
      {"accepted", connack_ok, true, "mqtt connect success!"},
      {"after other packets", pingresp + pingresp + connack_ok, true, "mqtt connect success!"},
      {"bad user name or password", std::string("\x20\x02\x00\x04", 4), false,
       "bad user name or password (CONNACK return code 4)"},
      {"unknown code", std::string("\x20\x02\x00\x09", 4), false, "recvConnackProc error"},
      {"malformed", std::string("\x20\x03\x00\x00\x00", 5), false, "connect ack is error"},
      {"too many other packets", eleven_others + connack_ok, false,
       "wait connack exceeds maximum of 10"},
      {"no answer", "", false, "readPacket error,result = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    nexa_device_info_destroy();
    nexa_conn_info_t info;
    ASSERT_EQ(0, nexa_setup_conn_info("a1B2c3D4e5F", "dev01", "secret1234567890", &info));
    ScriptedBroker broker(c.script);
    std::vector<char> rbuf(1024), wbuf(1024);
    iotx_mqtt_param_t p{};
    p.port = broker.port();
    p.host = "127.0.0.1";
    p.client_id = info.client_id;
    p.username = info.username;
    p.password = info.password;
    p.pub_key = nullptr;  // plain TCP: the script speaks MQTT directly
    // The smallest value that nexa_effective_request_timeout_ms leaves unchanged; 499 would become
    // 2000.
    p.request_timeout_ms = 500;
    p.keepalive_interval_ms = 120000;
    p.pread_buf = rbuf.data();
    p.read_buf_size = rbuf.size();
    p.pwrite_buf = wbuf.data();
    p.write_buf_size = wbuf.size();
    void* client = IOT_MQTT_Construct(&p);
    EXPECT_EQ(c.connects, client != nullptr);
    EXPECT_TRUE(logged(c.log));
    if (client) {
      EXPECT_EQ(0, IOT_MQTT_Destroy(&client));
      EXPECT_EQ(nullptr, client);
      // Must follow IOT_MQTT_Destroy, because received waits for the client to close the
      // connection.
      const std::string sent = broker.received();
      // CONNECT, then the identity report, then DISCONNECT.
      EXPECT_NE(std::string::npos, sent.find("/sys/a1B2c3D4e5F/dev01/thing/status/update"));
      // The report repeats the two strings that the client id carries as module_id and partner_id.
      EXPECT_NE(std::string::npos,
                sent.find("{\"id\":\"a1B2c3D4e5F_dev01_mid\",\"params\":{\"_sys_device_mid\":"
                          "\"xvnqjqv.uzlj.zkkcmf-lz\",\"_sys_device_pid\":"
                          "\"aksqiku.jnbg.nhbszoz-zm\"}}"));
      // DISCONNECT is two bytes, type 0xe0 and length 0, and nothing may follow it.
      EXPECT_EQ(std::string("\xe0\x00", 2), sent.substr(sent.size() - 2));
      EXPECT_EQ(0x10, uint8_t(sent[0]));
    } else {
      EXPECT_TRUE(logged("wait connect ACK timeout, or receive a ACK indicating error!"));
    }
  }
}

TEST_F(NexaTest, ConstructionChecksItsSettings) {
  // One buffer can serve both directions here, since every construction is expected to fail.
  std::vector<char> buf(64);
  iotx_mqtt_param_t base{};
  base.host = "127.0.0.1";
  base.client_id = "c";
  base.username = "u";
  base.password = "p";
  base.pread_buf = buf.data();
  base.read_buf_size = buf.size();
  base.pwrite_buf = buf.data();
  base.write_buf_size = buf.size();
  struct Case {
    void (*spoil)(iotx_mqtt_param_t&);
    const char* log;
  } cases[] = {
      {[](iotx_mqtt_param_t& p) { p.pwrite_buf = nullptr; }, "pInitParams->pwrite_buf"},
      {[](iotx_mqtt_param_t& p) { p.pread_buf = nullptr; }, "pInitParams->pread_buf"},
      {[](iotx_mqtt_param_t& p) { p.host = ""; }, "pInitParams->host = ''"},
      {[](iotx_mqtt_param_t& p) { p.client_id = nullptr; }, "pInitParams->client_id"},
      {[](iotx_mqtt_param_t& p) { p.username = ""; }, "pInitParams->username = ''"},
      {[](iotx_mqtt_param_t& p) { p.password = ""; }, "pInitParams->password = ''"},
      // Without an identity there is no secret to seed from.
      {[](iotx_mqtt_param_t&) {}, "nexa_mc_calc_random_init failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    g_log.clear();
    // Each case spoils a fresh copy, so it has exactly one defect. The last case changes nothing
    // and fails because SetUp removed the identity.
    iotx_mqtt_param_t p = base;
    c.spoil(p);
    EXPECT_EQ(nullptr, IOT_MQTT_Construct(&p));
    EXPECT_TRUE(logged(c.log));
  }
}

}  // namespace
