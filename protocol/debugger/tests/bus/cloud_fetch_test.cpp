// "fetchServerTslConfig": credentials from the credential service, a signed HTTPS call to the
// cloud IoT API (the python stand-in, which checks the signature), then the driver's download.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "console_bench.h"

namespace regscope_test {
namespace {

constexpr char kKeyId[] = "STS.key-id-4711";
constexpr char kSecret[] = "s3cr3t-never-sent-9f8e7d";
constexpr char kToken[] = "token-CAIS-0815";

// The values are pasted in without JSON escaping, so they must not contain quotes or backslashes.
std::string credential(int code, const std::string& id, const std::string& secret,
                       const std::string& token) {
  return "{\"code\":" + std::to_string(code) + ",\"data\":{\"accessKeyId\":\"" + id +
         "\",\"accessKeySecret\":\"" + secret + "\",\"securityToken\":\"" + token +
         "\"},\"message\":{}}";
}

class CloudFetch : public ConsoleBench {
 protected:
  void SetUp() override {
    ConsoleBench::SetUp();
    cloud_ = std::make_unique<CloudApi>(bus().run_dir() + "/cloud-api", kKeyId, kSecret, kToken);
    ASSERT_GT(cloud_->port(), 0);
    // The empty array given for DownloadTsl is what the first test expects back as the reply's
    // data.
    driver_ = std::make_unique<ScriptedService>(kDriverName, [](const ScriptedService::Call& c) {
      if (c.member == "IsConnectionOpened") return driver_answer(0, "success", "false");
      if (c.member == "DownloadTsl") return driver_answer(0, "success", "[]");
      return driver_answer(0, "success", "");
    });
    credentials_ = std::make_unique<ScriptedService>(
        kCredentialName,
        [](const ScriptedService::Call&) { return credential(0, kKeyId, kSecret, kToken); });
    ASSERT_TRUE(driver_->ok() && credentials_->ok());
  }
  // The scripted services go first because their threads still use the bus that the base class
  // then tears down. A test may already have reset one of them; a second reset does nothing.
  void TearDown() override {
    credentials_.reset();
    driver_.reset();
    cloud_.reset();
    ConsoleBench::TearDown();
  }
  // With `with_ca` false the endpoint stays the same and just the CA option is left out, so a
  // refusal can be put down to the certificate.
  std::vector<std::string> Settings(bool with_ca = true) {
    std::vector<std::string> s = {"-v", "--endpoint-cn-daily",
                                  "https://127.0.0.1:" + std::to_string(cloud_->port())};
    if (with_ca) s.insert(s.end(), {"--api-ca", cloud_->ca_file()});
    return s;
  }
  // Every log record received so far.
  std::string LogRecords() {
    std::string all;
    char buf[8192];
    for (;;) {
      // The zero time-out takes what is already queued and never waits for more, so the logging
      // must have happened before the call. A record longer than the buffer is cut, because recv
      // drops the rest of a datagram.
      struct pollfd p = {log_fd_, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) break;
      const ssize_t n = recv(log_fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, size_t(n)).append("\n");
    }
    return all;
  }

  std::unique_ptr<CloudApi> cloud_;
  std::unique_ptr<ScriptedService> driver_;
  std::unique_ptr<ScriptedService> credentials_;
};

TEST_F(CloudFetch, ASignedCallThenTheDriversDownload) {
  ASSERT_TRUE(StartRegscope(Settings()));
  ASSERT_EQ(Request("connect", ConnectParams(1502, 1)).code, "0");
  // Connecting may call the driver too; forgetting those calls lets the count below cover the
  // fetch alone.
  driver_->clear_calls();
  Reply r = Request("fetchServerTslConfig", "");
  EXPECT_EQ(r.code, "0") << r.message;
  EXPECT_EQ(r.data, "[]");
  ASSERT_EQ(driver_->calls().size(), 1u);
  EXPECT_EQ(driver_->calls()[0].member, "DownloadTsl");
  EXPECT_EQ(driver_->calls()[0].args, std::vector<std::string>{kDevicePk});
  ASSERT_EQ(credentials_->calls().size(), 1u);
  EXPECT_EQ(credentials_->calls()[0].member, "getCredential");
  EXPECT_EQ(credentials_->calls()[0].args, std::vector<std::string>{""});

  // The answer was logged; no credential value ever is, in the records or on standard output.
  ASSERT_EQ(Request("getAllProperties", "").code, "0");
  const std::string logs = LogRecords() + bus().output_of("regscope");
  // Finding this record first proves that the log text was really captured; otherwise the searches
  // for the credential values would also pass on empty logs.
  EXPECT_NE(logs.find("ListProductCustomAbility raw reply"), std::string::npos);
  for (const char* value : {kKeyId, kSecret, kToken})
    EXPECT_EQ(logs.find(value), std::string::npos) << value;
}

TEST_F(CloudFetch, TheCloudCanTakeItsKeyFromTheCredentialSettingsFile) {
  const std::string file = bus().run_dir() + "/credential.json";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  fprintf(f, "{\"accessKeyId\":\"%s\",\"accessKeySecret\":\"%s\"}", kKeyId, kSecret);
  fclose(f);
  // With an empty key id the third argument is a file path, not a secret. The separate directory
  // keeps this server's certificate apart from that of the fixture's server, which is still
  // running.
  CloudApi from_file(bus().run_dir() + "/cloud-api-2", "", file, "");
  ASSERT_GT(from_file.port(), 0);
  ASSERT_TRUE(
      StartRegscope({"--endpoint-cn-daily", "https://127.0.0.1:" + std::to_string(from_file.port()),
                     "--api-ca", from_file.ca_file()}));
  ASSERT_EQ(Request("connect", ConnectParams(1502, 1)).code, "0");
  Reply r = Request("fetchServerTslConfig", "");
  EXPECT_EQ(r.code, "0") << r.message;
}

TEST_F(CloudFetch, FailuresOnTheWayAreAnswered) {
  ASSERT_TRUE(StartRegscope(Settings()));
  // A wrong secret or token makes the cloud answer 400 and an unknown key 404, and both surface as
  // 100009. An error from the credential service keeps its own code: 4031 comes back as "4031",
  // with its message object as text.
  const struct {
    std::string credential;  // "" : the credential service does not answer at all
    bool connected;
    std::string code;
    std::string message_start;
  } cases[] = {
      {credential(0, kKeyId, "wrong-secret", kToken), true, "100009",
       "Unable to get product info from cloud: HTTP status 400"},
      {credential(0, kKeyId, kSecret, "stale-token"), true, "100009",
       "Unable to get product info from cloud: HTTP status 400"},
      {credential(0, "unknown-key", kSecret, kToken), true, "100009",
       "Unable to get product info from cloud: HTTP status 404"},
      {R"({"code":4031,"message":{"cause":"no role"}})", true, "4031", R"({"cause":"no role"})"},
      {"not json", true, "100001", ""},
      {credential(0, kKeyId, kSecret, kToken), false, "100002",
       "ProductKey is not set, call \"connect\" first."},
  };
  // Tracks the session across cases so that connect or disconnect is sent just when a case needs
  // the other state: one connect before the first case, one disconnect before the last.
  bool connected = false;
  for (const auto& c : cases) {
    if (c.connected && !connected) {
      ASSERT_EQ(Request("connect", ConnectParams(1502, 1)).code, "0");
      connected = true;
    } else if (!c.connected && connected) {
      ASSERT_EQ(Request("disconnect", "").code, "0");
      connected = false;
    }
    credentials_->answer("getCredential", c.credential);
    // Cleared after any connect or disconnect, so an empty list below shows that the failed fetch
    // never reached the driver's download.
    driver_->clear_calls();
    Reply r = Request("fetchServerTslConfig", "");
    EXPECT_EQ(r.code, c.code) << c.credential;
    EXPECT_EQ(r.message.rfind(c.message_start, 0), 0u) << r.message;
    EXPECT_TRUE(driver_->calls().empty()) << c.credential;
  }
}

TEST_F(CloudFetch, TheServersCertificateMustBeTrusted) {
  // Without the local CA the self-signed test server is refused.
  ASSERT_TRUE(StartRegscope(Settings(false)));
  ASSERT_EQ(Request("connect", ConnectParams(1502, 1)).code, "0");
  Reply r = Request("fetchServerTslConfig", "");
  // HTTP failures share this code, so the message has to show that the certificate was the cause.
  EXPECT_EQ(r.code, "100009");
  EXPECT_NE(r.message.find("certificate"), std::string::npos) << r.message;
}

TEST_F(CloudFetch, AnAbsentCredentialServiceIsABusFailure) {
  // Dropped before regscope starts, so the credential name has no owner. No connect is needed: the
  // expected error concerns the credential call, not the unset ProductKey.
  credentials_.reset();
  ASSERT_TRUE(StartRegscope(Settings()));
  Reply r = Request("fetchServerTslConfig", "");
  EXPECT_EQ(r.code, "100009");
  EXPECT_EQ(r.message.rfind("{\"detail\":\"Unable to get reply from credential: ", 0), 0u)
      << r.message;
}

TEST_F(CloudFetch, NoEndpointMeansNoClient) {
  // No settings are passed, so there is no endpoint. The expected message shows that this is
  // reported ahead of the missing connection.
  ASSERT_TRUE(StartRegscope());
  Reply r = Request("fetchServerTslConfig", "");
  EXPECT_EQ(r.code, "100002");
  EXPECT_EQ(r.message.rfind("Unable to create SDK client: ", 0), 0u) << r.message;
}

}  // namespace
}  // namespace regscope_test
