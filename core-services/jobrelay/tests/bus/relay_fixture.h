// Bus-level test bench of jobrelay: a private bus with the real configuration service and
// cloud bridge (playing the cloud scheduler), the stream-computing stand-in as a test
// executor, an in-process object storage (content server), and jobrelay started as a child.
//
// The test watches the cloud side through the bridge: it subscribes the device's "edge" and
// "scheduler/publish" topics, so every message jobrelay publishes there comes back to it as
// a "subscribe_event" signal. Every wait is on such an event, a reply or a name owner.
#ifndef JOBRELAY_TESTS_BUS_RELAY_FIXTURE_H
#define JOBRELAY_TESTS_BUS_RELAY_FIXTURE_H

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "content_server.h"
#include "job_pack.h"

namespace jobrelay_test {

constexpr char kPk[] = "a1B2c3D4e5F";
constexpr char kDn[] = "gateway01";
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
constexpr char kPrefix[] = "/sys/a1B2c3D4e5F/gateway01";
constexpr char kRelay[] = "iot.job.manager";
constexpr char kStream[] = "iot.edge.StreamCompute";

Json::Value parse(const std::string& text);
std::string compact(const Json::Value& v);

// One message jobrelay published to the cloud.
struct CloudMessage {
  std::string topic;
  Json::Value payload;
  bool ok = false;  // False: nothing arrived in time.
};

class RelayTest : public corvex::test::BusFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts jobrelay and waits for its runner registration to be published.
  void startRelay();
  // Stops jobrelay with SIGTERM; its exit status.
  int stopRelay();

  bool setConfig(const std::string& key, const std::string& value);
  std::string getConfig(const std::string& key);

  // The next message published on a topic ending in `suffix` (others are dropped).
  CloudMessage nextPublished(const std::string& suffix, int timeout_ms = 15000);

  // A job element whose content is the deployment `deployment`: inline or by URL, encrypted
  // or plain. Returns the job id.
  int64_t queueDeployment(const Json::Value& deployment, bool download, bool encrypt);
  // Queues an element as it stands.
  bool queueElement(const Json::Value& element);
  // A deployment of one resource with content (a ZIP served by the content server) and an
  // optional text configuration, each with the MD5 of the file served now ("" when none is).
  Json::Value deploymentOf(const std::string& type, const std::string& resourceId,
                           const std::string& zipRel, const std::string& configRel = "");
  // Writes a file under the content server's root.
  void serve(const std::string& rel, const std::string& data);
  void serveZip(const std::string& rel, const std::vector<jobctl::ZipEntry>& entries);

  // Runs the job and returns the deployment reply and the job's acknowledgement.
  struct JobResult {
    CloudMessage reply;  // "/edge/deploy/post"
    CloudMessage ack;    // "/scheduler/publish/syncStatusPassive"
    int status() const;  // The acknowledged job status (attrs[1]), -1 when none.
  };
  JobResult runJob(const Json::Value& deployment, bool download = true, bool encrypt = true);

  // Calls a method of jobrelay with one string; the reply's text ("" when none came).
  std::string callRelay(const std::string& member, const std::string& arg, int timeout_ms = 5000);
  // The calls a stand-in executor recorded.
  Json::Value standinCalls(const std::string& name);
  bool standinSetReply(const std::string& name, const std::string& member, const std::string& text);

  std::string runDir() const { return bus_->run_dir(); }
  std::string downloaded(const std::string& rel) const {
    return runDir() + "/downloaded-job/" + rel;
  }

  pid_t relay_ = -1;
  pid_t stream_ = -1;
  std::unique_ptr<content::ContentServer> http_;
  std::string http_root_;
  std::unique_ptr<corvex::test::SignalWaiter> cloud_;
  int64_t next_job_ = 100;
};

// Whole content of a file, "<missing>" when it cannot be read.
std::string slurp(const std::string& path);
bool exists(const std::string& path);

}  // namespace jobrelay_test

#endif
