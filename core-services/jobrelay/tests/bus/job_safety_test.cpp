// What a job cannot do to the dispatcher: hold up its bus with a slow download, slip in content
// that is not what the job's digests say, overwrite configuration that is not a job resource's,
// leave folders behind, or be of unbounded size; and what every one of its bus connections
// answers to a member it does not serve.
#include <gtest/gtest.h>

#include "dbus_wrap/d_proxy.h"
#include "relay_fixture.h"
#include "util/job_content.h"

namespace jobrelay_test {
namespace {

class JobSafetyTest : public RelayTest {
 protected:
  // A stream deployment whose encrypted text is long enough that a drip of it outlasts any
  // test.
  Json::Value longDeployment(const std::string& id) {
    Json::Value d = deploymentOf("stream", id, "app.zip");
    d["padding"] = std::string(4000, 'x');
    return d;
  }
  // The acknowledgement's result detail.
  static std::string ackDetail(const CloudMessage& ack) {
    return parse(ack.payload["attrs"][2].asString())["detail"].asString();
  }
};

TEST_F(JobSafetyTest, TheBusIsAnsweredWhileADownloadDripsAndADripBelowTheLimitFails) {
  // A low-speed window far longer than the test: only the server ends this transfer.
  ASSERT_TRUE(setConfig("gw_jobm_stall_timeout_s", "600"));
  startRelay();
  serveZip("app.zip", {{"a.txt", "A"}});
  http_->set_fault(content::ContentServer::Fault::kDrip, 10);
  ASSERT_GE(queueDeployment(longDeployment("drip1"), true, true), 0);
  ASSERT_TRUE(http_->wait_dripping(15000));
  int answered = 0;
  for (int i = 0; i < 9; ++i) answered += !parse(callRelay("getSelfDescribing", "")).isNull();
  EXPECT_EQ(answered, 9);
  // The calls were answered while the job's download was still under way.
  EXPECT_TRUE(http_->dripping());
  http_->set_fault(content::ContentServer::Fault::kNone);  // Cuts the transfer short.
  CloudMessage reply = nextPublished("/edge/deploy/post");
  CloudMessage ack = nextPublished("/scheduler/publish/syncStatusPassive");
  ASSERT_TRUE(reply.ok && ack.ok);
  EXPECT_EQ(ack.payload["attrs"][1].asInt(), 4);
  EXPECT_EQ(compact(reply.payload["details"]), "[null]");

  // With the fixture's one-second window, a drip far below the default limit of 1024 bytes per
  // second ends as a failed download (libcurl's time-out, 28) while the server still drips.
  ASSERT_EQ(stopRelay(), 0);
  ASSERT_TRUE(setConfig("gw_jobm_stall_timeout_s", "1"));
  startRelay();
  http_->set_fault(content::ContentServer::Fault::kDrip, 10);
  ASSERT_GE(queueDeployment(longDeployment("drip2"), true, true), 0);
  ASSERT_TRUE(http_->wait_dripping(15000));
  reply = nextPublished("/edge/deploy/post");
  ack = nextPublished("/scheduler/publish/syncStatusPassive");
  http_->set_fault(content::ContentServer::Fault::kNone);
  ASSERT_TRUE(reply.ok && ack.ok);
  EXPECT_EQ(ack.payload["attrs"][1].asInt(), 4);
  EXPECT_EQ(ackDetail(ack), "ERROR_DOWNLOADFail_28");
}

TEST_F(JobSafetyTest, AResourceThatFailsItsChecksFailsTheJobAndLeavesNoFolder) {
  startRelay();
  serveZip("s.zip", {{"a.txt", "A"}});
  serveZip("other.zip", {{"b.txt", "B"}});
  serve("c.json", R"({"k":1})");
  const std::string otherMd5 = jobrelay::fileMd5Hex(http_root_ + "/other.zip");
  const std::string executorList = getConfig("StreamCompute");
  auto withType = [this](const std::string& type, const std::string& id) {
    Json::Value d = deploymentOf("stream", id, "s.zip", "c.json");
    d["resources"][0]["resourceType"] = type;
    return d;
  };
  struct Case {
    const char* what;
    Json::Value deployment;
    int code;
    std::string message;
    std::string key, keyValue;  // A configuration key the job must leave as it was.
  } cases[] = {
      {"content digest differs",
       [&] {
         Json::Value d = deploymentOf("stream", "m1", "s.zip");
         d["resources"][0]["contentMd5"] = otherMd5;
         return d;
       }(),
       101208, "ERROR_DOWNLOADFail, contentMd5 mismatch", "", ""},
      {"configuration digest differs",
       [&] {
         Json::Value d = deploymentOf("stream", "m2", "s.zip", "c.json");
         d["resources"][0]["configMd5"] = otherMd5;
         return d;
       }(),
       101208, "ERROR_DOWNLOADFail, configMd5 mismatch", "stream", getConfig("stream")},
      {"content not found", deploymentOf("stream", "m3", "absent.zip"), 101208,
       "ERROR_DOWNLOADFail_404", "", ""},
      {"empty content address",
       [&] {
         Json::Value d = deploymentOf("stream", "m4", "s.zip");
         d["resources"][0]["contentOssAddress"] = "";
         return d;
       }(),
       101208, "ERROR_DOWNLOADFail, empty contentOssAddress", "", ""},
      {"empty content address alone",
       [&] {
         Json::Value d = deploymentOf("stream", "m5", "");
         d["resources"][0]["contentOssAddress"] = "";
         return d;
       }(),
       101208, "ERROR_DOWNLOADFail, empty contentOssAddress", "", ""},
      {"type names a gateway setting", withType("gw_system_productkey", "m6"), 101203,
       "SetConfigManager_Fail_KeyNotAllowed", "gw_system_productkey", kPk},
      {"type names the dispatcher's own setting", withType("gw_jobm_executors", "m7"), 101203,
       "SetConfigManager_Fail_KeyNotAllowed", "gw_jobm_executors", getConfig("gw_jobm_executors")},
      {"type names an executor's resource list", withType("StreamCompute", "m8"), 101203,
       "SetConfigManager_Fail_KeyNotAllowed", "StreamCompute", executorList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = c.deployment["resources"][0]["resourceId"].asString();
    JobResult r = runJob(c.deployment);
    ASSERT_TRUE(r.reply.ok && r.ack.ok);
    EXPECT_EQ(r.status(), 4);
    const Json::Value& d = r.reply.payload["details"];
    ASSERT_EQ(d.size(), 1u) << compact(r.reply.payload);
    EXPECT_EQ(d[0]["code"], Json::Value(c.code)) << compact(d);
    EXPECT_EQ(d[0]["message"].asString(), c.message);
    EXPECT_FALSE(exists(downloaded("configmanager/" + id)));
    if (!c.key.empty()) {
      EXPECT_EQ(getConfig(c.key), c.keyValue) << c.key;
    }
  }

  // A deployment whose second resource fails leaves the first one's folder behind neither.
  Json::Value two = deploymentOf("stream", "t1", "s.zip");
  two["resources"].append(deploymentOf("stream", "t2", "absent.zip")["resources"][0]);
  JobResult r = runJob(two);
  ASSERT_TRUE(r.reply.ok && r.ack.ok);
  EXPECT_EQ(r.status(), 4);
  EXPECT_EQ(r.reply.payload["details"][1]["message"].asString(), "ERROR_DOWNLOADFail_404");
  EXPECT_FALSE(exists(downloaded("configmanager/t1")));
  EXPECT_FALSE(exists(downloaded("configmanager/t2")));

  // More resources than a job may carry (64 by default): refused before any download.
  Json::Value many = deploymentOf("stream", "n0", "s.zip");
  for (int i = 1; i <= 64; ++i)
    many["resources"].append(
        deploymentOf("stream", "n" + std::to_string(i), "s.zip")["resources"][0]);
  const uint64_t requests = http_->requests();
  r = runJob(many, false, true);
  ASSERT_TRUE(r.reply.ok && r.ack.ok);
  EXPECT_EQ(r.status(), 4);
  EXPECT_EQ(compact(r.reply.payload["details"]), "[null]");
  EXPECT_EQ(http_->requests(), requests);
  EXPECT_FALSE(exists(downloaded("configmanager/n0")));

  // None of this stood in the way of a good job.
  EXPECT_EQ(runJob(deploymentOf("stream", "ok", "s.zip", "c.json")).status(), 3);
}

TEST_F(JobSafetyTest, EveryConnectionAnswersUnknownMembersAndIntrospect) {
  startRelay();
  std::string err;
  corvex::bus::Message doc =
      corvex::test::call(conn(), kRelay, "/iot/job/manager", "org.freedesktop.DBus.Introspectable",
                         "Introspect", 5000, &err);
  ASSERT_TRUE(doc) << err;
  EXPECT_NE(corvex::test::first_string(doc).find("<method name=\"registerExecutor\">"),
            std::string::npos);
  for (const char* iface : {kRelay, "org.example.Other"}) {
    SCOPED_TRACE(iface);
    EXPECT_FALSE(corvex::test::call(conn(), kRelay, "/iot/job/manager", iface, "noSuchMember", 5000,
                                    &err, std::string("{}")));
    EXPECT_EQ(err, "org.freedesktop.DBus.Error.UnknownMethod");
  }

  // A client connection of the dispatcher (the one its replies come in on) serves no object.
  auto proxy =
      jobrelay::DProxy::create("iot.example.none", "/iot/example/none", "iot.example.none");
  ASSERT_TRUE(proxy->connected());
  const std::string client = proxy->uniqueName();
  doc = corvex::test::call(conn(), client, "/", "org.freedesktop.DBus.Introspectable", "Introspect",
                           5000, &err);
  ASSERT_TRUE(doc) << err;
  EXPECT_NE(corvex::test::first_string(doc).find("org.freedesktop.DBus.Introspectable"),
            std::string::npos);
  EXPECT_FALSE(
      corvex::test::call(conn(), client, "/", "iot.example.none", "noSuchMember", 5000, &err));
  EXPECT_EQ(err, "org.freedesktop.DBus.Error.UnknownMethod");
}

}  // namespace
}  // namespace jobrelay_test
