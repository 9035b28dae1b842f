// Jobs end to end: from the scheduler's heartbeat answer through download, decryption,
// unpacking, parsers and executors to the deployment reply and the job's acknowledgement.
#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace jobrelay_test {
namespace {

using jobctl::ZipEntry;

class DeployTest : public RelayTest {};

TEST_F(DeployTest, AStreamJobReachesItsExecutorInEveryFormOfContent) {
  startRelay();
  serveZip("app.zip", {{"bin/", "", 040755}, {"bin/run.sh", "echo hi\n"}, {"a.txt", "A"}});
  serve("app.json", R"({"window":5})");
  struct Case {
    bool download, encrypt;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.download ? "downloaded" : "inline") +
                 (c.encrypt ? " encrypted" : " plain"));
    const std::string id = "s" + std::to_string(n++);
    JobResult r = runJob(deploymentOf("stream", id, "app.zip", "app.json"), c.download, c.encrypt);
    ASSERT_TRUE(r.reply.ok && r.ack.ok);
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
