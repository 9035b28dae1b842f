// Jobs end to end: from the scheduler's heartbeat answer through download, decryption,
// unpacking, parsers and executors to the deployment reply and the job's acknowledgement.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include "relay_fixture.h"
#include "util/job_crypto.h"

namespace jobrelay_test {
namespace {

using jobctl::ZipEntry;

class DeployTest : public RelayTest {};

// A gateway with a device secret takes only sealed jobs; one without takes plain ones.
TEST_F(DeployTest, AStreamJobReachesItsExecutorInEveryFormOfContent) {
  startRelay();
  serveZip("app.zip", {{"bin/", "", 040755}, {"bin/run.sh", "echo hi\n"}, {"a.txt", "A"}});
  serve("app.json", R"({"window":5})");
  struct Case {
    bool download, encrypt;
    const char* secret;
    bool taken;
  } cases[] = {{true, true, kSecret, true},  {true, false, kSecret, false},
               {false, true, kSecret, true}, {false, false, kSecret, false},
               {true, false, "", true},      {false, false, "", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.download ? "downloaded" : "inline") +
                 (c.encrypt ? " encrypted" : " plain") + (*c.secret ? "" : ", no secret"));
    ASSERT_TRUE(setConfig("gw_system_devicesecret", c.secret));
    const std::string id = "s" + std::to_string(n++);
    JobResult r = runJob(deploymentOf("stream", id, "app.zip", "app.json"), c.download, c.encrypt);
    ASSERT_TRUE(r.reply.ok && r.ack.ok);
    if (!c.taken) {
      // Refused as content that cannot be taken: the empty deployment reply, a failed job.
      EXPECT_EQ(r.status(), 4);
      EXPECT_EQ(compact(r.reply.payload["details"]), "[null]");
      EXPECT_FALSE(exists(downloaded("configmanager/" + id)));
      continue;
    }
    EXPECT_EQ(r.status(), 3);
    const Json::Value& d = r.reply.payload["details"];
    ASSERT_EQ(d.size(), 1u) << compact(r.reply.payload);
    EXPECT_TRUE(d[0]["success"].asBool()) << compact(d);
    EXPECT_EQ(d[0]["snapshotId"].asString(), "snap-" + id);
    EXPECT_EQ(slurp(downloaded("configmanager/" + id + "/bin/run.sh")), "echo hi\n");
    EXPECT_EQ(slurp(downloaded("configmanager/" + id + "/" + id + ".config/config.json")),
              R"({"window":5})");
    EXPECT_EQ(getConfig("stream"), R"({"window":5})");
  }
  // The executor got each resource without its "data", and keeps the list it was given.
  Json::Value calls = standinCalls(kStream);
  int deploys = 0;
  for (const Json::Value& c : calls) {
    if (c["member"].asString() != "deployJob") continue;
    ++deploys;
    Json::Value list = parse(c["arg"].asString());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].isMember("data"));
    EXPECT_EQ(list[0]["content"]["origin"].asString().substr(0, 7), "http://");
  }
  EXPECT_EQ(deploys, 4);
  EXPECT_EQ(parse(getConfig("StreamCompute")).size(), 4u);
}

}  // namespace
}  // namespace jobrelay_test

namespace jobrelay_test {
namespace {

// Every file below `dir`, with its content, as one text ("path=content;...").
std::string tree(const std::string& dir) {
  std::string out;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string rel = stack.back();
    stack.pop_back();
    DIR* d = opendir((dir + rel).c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string r = rel + "/" + n;
      struct stat st;
      if (lstat((dir + r).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        stack.push_back(r);
      else
        out += r + "=" + slurp(dir + r) + ";";
    }
  }
  return out;
}

TEST_F(DeployTest, ABadArchiveFailsTheJobAndLeavesThePreviousContentIntact) {
  startRelay();
  serveZip("good.zip", {{"app/", "", 040755}, {"app/main.js", "v1"}});
  JobResult first = runJob(deploymentOf("stream", "r1", "good.zip"));
  ASSERT_EQ(first.status(), 3) << compact(first.reply.payload);
  const std::string before = tree(runDir() + "/downloaded-job");
  ASSERT_NE(before.find("/configmanager/r1/app/main.js=v1;"), std::string::npos);

  // A bomb: one entry that expands past the 1 MiB limit of this test.
  std::string big(2u << 20, 'x');
  serveZip("slip.zip", {{"app/main.js", "v2"}, {"../../escaped.txt", "x"}});
  serveZip("absolute.zip", {{"app/main.js", "v2"}, {"/tmp/escaped.txt", "x"}});
  serveZip("link.zip", {{"app/main.js", "v2"}, {"app/link", "/etc/passwd", 0120777}});
  serveZip("fifo.zip", {{"app/main.js", "v2"}, {"app/pipe", "", 010644}});
  serveZip("bomb.zip", {{"app/main.js", "v2"}, {"big.bin", big}});
  {
    // Truncated: the first half of a good archive.
    std::string whole = slurp(http_root_ + "/good.zip");
    serve("truncated.zip", whole.substr(0, whole.size() / 2));
  }
  serve("notzip.zip", "this is not an archive");
  const char* cases[] = {"slip.zip", "absolute.zip",  "link.zip",  "fifo.zip",
                         "bomb.zip", "truncated.zip", "notzip.zip"};
  for (const char* zip : cases) {
    SCOPED_TRACE(zip);
    JobResult r = runJob(deploymentOf("stream", "r1", zip));
    ASSERT_TRUE(r.reply.ok && r.ack.ok);
    EXPECT_EQ(r.status(), 4);
    const Json::Value& d = r.reply.payload["details"];
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["code"].asInt(), 101208) << compact(d);
    EXPECT_EQ(d[0]["message"].asString().rfind("ERROR_DOWNLOADFail, unzip res =", 0), 0u);
    // Nothing changed in the downloaded content, and nothing was written anywhere else.
    EXPECT_EQ(tree(runDir() + "/downloaded-job"), before);
    EXPECT_EQ(tree(runDir()).find("escaped.txt="), std::string::npos);
    EXPECT_EQ(slurp(downloaded("configmanager/r1/app/main.js")), "v1");
  }
  EXPECT_FALSE(exists("/tmp/escaped.txt"));
  EXPECT_FALSE(exists(runDir() + "/escaped.txt"));
  // The executor only ever saw the good deployment.
  int deploys = 0;
  for (const Json::Value& c : standinCalls(kStream)) deploys += c["member"] == "deployJob";
  EXPECT_EQ(deploys, 1);
}

TEST_F(DeployTest, AJobSealedWithAnotherKeyOrUnreachableIsReportedFailed) {
  startRelay();
  serveZip("good.zip", {{"a.txt", "A"}});
  Json::Value d = deploymentOf("stream", "k1", "good.zip");
  // Sealed with a wrong key: it does not decrypt to the deployment.
  {
    const std::string sealed =
        jobrelay::aesJobEncryptWithSecret(compact(d), "ffffffffffffffffffffffffffffffff");
    serve("wrongkey", sealed);
    Json::Value ack(Json::objectValue);
    ack["content"] = http_->url("wrongkey");
    ack["type"] = "oss";
    Json::Value e(Json::objectValue);
    e["id"] = 9001;
    e["ackCode"] = 10201;
    e["jobId"] = 901;
    e["executor"] = "ConfigManager";
    e["ackContent"] = compact(ack);
    ASSERT_TRUE(queueElement(e));
    CloudMessage reply = nextPublished("/edge/deploy/post");
    CloudMessage ack2 = nextPublished("/scheduler/publish/syncStatusPassive");
    ASSERT_TRUE(reply.ok && ack2.ok);
    EXPECT_EQ(ack2.payload["attrs"][1].asInt(), 4) << compact(ack2.payload);
    EXPECT_EQ(ack2.payload["attrs"][0].asInt64(), 9001);
  }
  // Content that is not on the server, or dropped or stalled half way.
  struct Case {
    const char* what;
    content::ContentServer::Fault fault;
  } cases[] = {{"dropped", content::ContentServer::Fault::kDrop},
               {"stalled", content::ContentServer::Fault::kStall}};
  // Incompressible, so that the archive is far larger than the point of the fault.
  std::string big(200000, '\0');
  uint32_t x = 12345;
  for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  serveZip("big.zip", {{"big.txt", big}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http_->set_fault(c.fault, 1000);
    // The deployment text itself is inline; the content download meets the fault.
    JobResult r = runJob(deploymentOf("stream", "k2", "big.zip"), false, true);
    http_->set_fault(content::ContentServer::Fault::kNone);
    ASSERT_TRUE(r.reply.ok && r.ack.ok);
    EXPECT_EQ(r.status(), 4);
    EXPECT_EQ(r.reply.payload["details"][0]["code"].asInt(), 101208);
    EXPECT_EQ(r.reply.payload["details"][0]["message"].asString().rfind("ERROR_DOWNLOADFail_", 0),
              0u);
  }
  JobResult missing = runJob(deploymentOf("stream", "k3", "absent.zip"), false, true);
  EXPECT_EQ(missing.reply.payload["details"][0]["message"].asString(), "ERROR_DOWNLOADFail_404");
  EXPECT_EQ(missing.status(), 4);
}

TEST_F(DeployTest, ParsersProcessConfigurationsBeforeExecutorsAreCalled) {
  // Two test parsers watching "device_config".
  ASSERT_GT(bus().start("stream-compute", "iot.test.parser1", {"--name", "iot.test.parser1"}), 0);
  ASSERT_GT(bus().start("stream-compute", "iot.test.parser2", {"--name", "iot.test.parser2"}), 0);
  startRelay();
  for (const char* n : {"1", "2"}) {
    Json::Value reg(Json::objectValue);
    reg["linkType"] = 0;
    reg["executorName"] = std::string("P") + n;
    reg["watchType"].append("device_config");
    reg["executorAddr"]["name"] = std::string("iot.test.parser") + n;
    reg["executorAddr"]["path"] = std::string("/iot/test/parser") + n;
    reg["executorAddr"]["interface"] = std::string("iot.test.parser") + n;
    EXPECT_EQ(parse(callRelay("registerParser", compact(reg)))["code"].asInt(), 0);
  }
  const std::string devices =
      R"({"devices":[{"productKey":"a1B2c3D4e5F","deviceName":"dev01","deviceSecret":"s"}]})";
  serve("devices.json", devices);
  JobResult r = runJob(deploymentOf("device_config", "dc1", "", "devices.json"));
  ASSERT_TRUE(r.reply.ok && r.ack.ok);
  EXPECT_EQ(r.status(), 3);
  ASSERT_EQ(r.reply.payload["details"].size(), 1u);
  EXPECT_EQ(r.reply.payload["details"][0]["message"].asString().rfind(
                "Last successfully processed by P", 0),
            0u)
      << compact(r.reply.payload);
  EXPECT_EQ(getConfig("device_config"), devices);
  for (const char* p : {"iot.test.parser1", "iot.test.parser2"}) {
    Json::Value calls = standinCalls(p);
    ASSERT_EQ(calls.size(), 1u) << p;
    EXPECT_EQ(calls[0]["member"].asString(), "deployConfig");
    Json::Value payload = parse(calls[0]["arg"].asString());
    EXPECT_EQ(payload["key"].asString(), "device_config");
    EXPECT_EQ(payload["snapshotId"].asString(), "snap-dc1");
    EXPECT_EQ(payload["value"]["devices"][0]["deviceName"].asString(), "dev01");
  }

  // A parser that refuses, and one that never answers: the deployment fails, after the
  // request time-out for the silent one.
  ASSERT_TRUE(standinSetReply("iot.test.parser1", "deployConfig",
                              R"({"code":100600,"message":"bad devices","data":null})"));
  ASSERT_TRUE(standinSetReply("iot.test.parser2", "deployConfig", "-"));
  JobResult f = runJob(deploymentOf("device_config", "dc2", "", "devices.json"));
  ASSERT_TRUE(f.reply.ok && f.ack.ok);
  EXPECT_EQ(f.status(), 4);
  const Json::Value& d = f.reply.payload["details"][0];
  EXPECT_FALSE(d["success"].asBool());
  EXPECT_TRUE(d["code"].asString() == "100600" || d["code"].asString() == "101205") << compact(d);
}

TEST_F(DeployTest, AnExecutorThatVanishesMidDeployFailsTheJob) {
  startRelay();
  serveZip("s.zip", {{"a.txt", "A"}});
  ASSERT_TRUE(standinSetReply(kStream, "deployJob", "-"));
  ASSERT_GE(queueDeployment(deploymentOf("stream", "v1", "s.zip"), true, true), 0);
  // The executor has the call in hand when it goes away.
  corvex::test::SignalWaiter owners;
  ASSERT_TRUE(
      owners.add_match("type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                       "arg0='iot.edge.StreamCompute'"));
  for (int i = 0; i < 200; ++i) {
    Json::Value calls = standinCalls(kStream);
    if (calls.size() > 0) break;
    CloudMessage hb = nextPublished("/scheduler/publish/heartbeat", 2000);
    (void)hb;
  }
  ASSERT_GT(standinCalls(kStream).size(), 0u);
  EXPECT_EQ(bus().stop(stream_, SIGKILL), 128 + SIGKILL);
  stream_ = -1;
  CloudMessage reply = nextPublished("/edge/deploy/post");
  CloudMessage ack = nextPublished("/scheduler/publish/syncStatusPassive");
  ASSERT_TRUE(reply.ok && ack.ok);
  EXPECT_EQ(ack.payload["attrs"][1].asInt(), 4);
  EXPECT_EQ(reply.payload["details"][0]["code"].asInt(), 101205) << compact(reply.payload);
  EXPECT_EQ(reply.payload["details"][0]["message"].asString(), "timeout without reply");
}

TEST_F(DeployTest, RemovalsResetsAndEmptyDeploymentsAreAnswered) {
  startRelay();
  serveZip("s.zip", {{"a.txt", "A"}});
  ASSERT_EQ(runJob(deploymentOf("stream", "d1", "s.zip")).status(), 3);
  ASSERT_TRUE(exists(downloaded("configmanager/d1/a.txt")));

  // Removing it twice: the second finds the folder gone and still counts as deleted.
  Json::Value del = deploymentOf("stream", "d1", "");
  del["resources"][0]["operate"] = 1;
  for (int i = 0; i < 2; ++i) {
    JobResult r = runJob(del);
    ASSERT_TRUE(r.reply.ok) << i;
    EXPECT_EQ(r.status(), 3) << compact(r.reply.payload);
    EXPECT_TRUE(r.reply.payload["details"][0]["success"].asBool());
    EXPECT_FALSE(exists(downloaded("configmanager/d1")));
  }
  Json::Value calls = standinCalls(kStream);
  EXPECT_EQ(calls[calls.size() - 1]["member"].asString(), "deleteJob");
  EXPECT_EQ(parse(getConfig("StreamCompute")).size(), 0u);

  // No resources: a failure reply at once.
  Json::Value empty(Json::objectValue);
  empty["deployId"] = "e";
  empty["deployType"] = 0;
  JobResult e = runJob(empty);
  ASSERT_TRUE(e.reply.ok);
  EXPECT_EQ(e.status(), 4);
  EXPECT_FALSE(e.reply.payload["details"][0]["success"].asBool());

  // A reset deployment resets the executors and answers with one detail.
  Json::Value reset(Json::objectValue);
  reset["deployId"] = "r";
  reset["deployType"] = 1;
  JobResult r = runJob(reset);
  ASSERT_TRUE(r.reply.ok);
  EXPECT_EQ(r.reply.payload["deployType"].asInt(), 1);
  EXPECT_TRUE(r.reply.payload["details"][0]["success"].asBool());
  calls = standinCalls(kStream);
  EXPECT_EQ(calls[calls.size() - 1]["member"].asString(), "resetJobs");
}

}  // namespace
}  // namespace jobrelay_test

namespace jobrelay_test {
namespace {

// The road of a "device_config" resource to the real device manager, which registers itself
// as parser "VODA".
TEST_F(DeployTest, ADeviceConfigJobReachesTheDeviceManager) {
  ASSERT_GT(bus().start("keychain", "iot.gateway.security.keychain"), 0);
  ASSERT_GT(bus().start("datastore", "iot.dmp.datastore"), 0);
  startRelay();
  ASSERT_GT(bus().start("devicehub", "iot.dmp.voda"), 0) << bus().output_of("devicehub");
  // The device manager registers right after taking its name; heartbeats mark the time.
  for (int i = 0; i < 50 && !parse(getConfig("gw_jobm_parsers")).isMember("VODA"); ++i)
    nextPublished("/scheduler/publish/heartbeat", 2000);
  ASSERT_TRUE(parse(getConfig("gw_jobm_parsers")).isMember("VODA"));

  const std::string devices =
      R"([{"productKey":"a1B2c3D4e5F","deviceName":"dev0001","deviceSecret":"s1"}])";
  serve("dc.json", devices);
  JobResult r = runJob(deploymentOf("device_config", "dcv", "", "dc.json"));
  ASSERT_TRUE(r.reply.ok && r.ack.ok);
  EXPECT_EQ(r.status(), 3) << compact(r.reply.payload);
  EXPECT_EQ(r.reply.payload["details"][0]["message"].asString(),
            "Last successfully processed by VODA");
  // The provisioned name waits in its product's pool of the device manager.
  corvex::bus::Message p = corvex::test::call(
      conn(), "iot.dmp.datastore", "/iot/dmp/datastore", "iot.dmp.datastore", "get_data", 5000,
      nullptr, std::string("__VODA_UnusedDeviceNamePool_a1B2c3D4e5F"));
  corvex::bus::Reader rd(p);
  int32_t code = -1;
  std::vector<uint8_t> pool;
  ASSERT_TRUE(p && rd.next_int32(code) && code == 0 && rd.next_bytes(pool));
  EXPECT_NE(std::string(pool.begin(), pool.end()).find("\"dev0001\""), std::string::npos);
}

}  // namespace
}  // namespace jobrelay_test
