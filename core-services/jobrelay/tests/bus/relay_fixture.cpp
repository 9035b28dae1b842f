/*
 * Carries a job from its description to its observed outcome: a deployment is built as JSON,
 * optionally encrypted, placed inline or in a served file, queued through the bridge, and its
 * result read back from bus signals. SetUp has to come first, because it creates the bus peers,
 * the object folder and the signal waiter that the other methods share. Published messages are
 * consumed strictly forward, so a test must wait for them in the order in which they are sent.
 */
#include "relay_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "bridge_control.h"
#include "util/job_content.h"
#include "util/job_crypto.h"

namespace jobrelay_test {

using corvex::bus::Message;

// Malformed or empty text gives a null value instead of an error. That is how a test recognises an
// unanswered callRelay, whose "" parses to null.
Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::istringstream in(text);
  if (!Json::parseFromStream(b, in, &v, &errs)) return Json::Value();
  return v;
}

std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  // Without indentation the result is a single line, so tests can compare it literally, as with
  // "[null]".
  b["indentation"] = "";
  return Json::writeString(b, v);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  std::ostringstream s;
  // For an empty file this insertion sets the failbit of s, but str() still gives "", which stays
  // distinct from the marker above.
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing and is noticed as
  // a leftover.
  return lstat(path.c_str(), &st) == 0;
}

void RelayTest::SetUp() {
  BusFixture::SetUp();
  ASSERT_GT(bus().start("configmanager", "iot.dmp.configmanager"), 0);
  ASSERT_GT(bus().start("cloud-bridge", "iot.bridge.mqtt"), 0);
  stream_ = bus().start("stream-compute", kStream);
  ASSERT_GT(stream_, 0);
  ASSERT_TRUE(setConfig("gw_system_productkey", kPk));
  ASSERT_TRUE(setConfig("gw_system_devicename", kDn));
  ASSERT_TRUE(setConfig("gw_system_devicesecret", kSecret));
  // SetUp does not start jobrelay, so a test can still override these values before it calls
  // startRelay.
  ASSERT_TRUE(setConfig("gw_jobm_heartbeat_ms", "200"));
  ASSERT_TRUE(setConfig("gw_jobm_request_timeout_ms", "3000"));
  ASSERT_TRUE(setConfig("gw_jobm_stall_timeout_s", "1"));
  ASSERT_TRUE(setConfig("gw_jobm_unzip_max_mb", "1"));

  http_root_ = runDir() + "/objects";
  mkdir(http_root_.c_str(), 0755);
  http_ = std::make_unique<content::ContentServer>(http_root_);
  ASSERT_TRUE(http_->start(0));

  // The match is in place before the subscription and before jobrelay starts, so its first
  // messages are not missed.
  cloud_ = std::make_unique<corvex::test::SignalWaiter>();
  ASSERT_TRUE(
      cloud_->add_match("type='signal',interface='iot.bridge.mqtt',member='subscribe_event'"));
  // In a filter "+" stands for one topic level and "#" for the rest, so these cover whatever
  // product key and device name are configured.
  for (const char* filter : {"/sys/+/+/edge/#", "/sys/+/+/scheduler/publish/#"}) {
    std::string err;
    Message r = corvex::test::call(conn(), "iot.bridge.mqtt", "/iot/bridge/mqtt", "iot.bridge.mqtt",
                                   "subscribe", 5000, &err, std::string(filter),
                                   std::string("test"), int32_t(1));
    ASSERT_TRUE(r) << err;
  }
}

void RelayTest::TearDown() {
  // gtest runs TearDown even when an ASSERT in SetUp has failed; relay_ may then still be -1 and
  // http_ null.
  if (relay_ > 0) stopRelay();
  if (http_) http_->stop();
  cloud_.reset();
  BusFixture::TearDown();
}

void RelayTest::startRelay() {
  relay_ = bus().start("jobrelay", kRelay);
  ASSERT_GT(relay_, 0) << bus().output_of("jobrelay");
  // Registration must be awaited before the heartbeat: a wait for the heartbeat would drop the
  // registration signal.
  CloudMessage reg = nextPublished("/scheduler/publish/registerRunner");
  ASSERT_TRUE(reg.ok) << "no runner registration";
  // The first heartbeat shows that the runner id arrived.
  ASSERT_TRUE(nextPublished("/scheduler/publish/heartbeat").ok)
      << slurp(runDir() + "/log/jobrelay.log");
}

int RelayTest::stopRelay() {
  const int rc = bus().stop(relay_);
  // Marks the child as gone, so TearDown does not stop it twice and a test may call startRelay
  // again.
  relay_ = -1;
  return rc;
}

bool RelayTest::setConfig(const std::string& key, const std::string& value) {
  std::string err;
  Message r = corvex::test::call(conn(), "iot.dmp.configmanager", "/iot/dmp/configmanager",
                                 "iot.dmp.configmanager", "set_config", 5000, &err, key, value);
  return r && corvex::test::first_int32(r) == 0;
}

std::string RelayTest::getConfig(const std::string& key) {
  std::string err;
  Message r = corvex::test::call(conn(), "iot.dmp.configmanager", "/iot/dmp/configmanager",
                                 "iot.dmp.configmanager", "get_config", 5000, &err, key);
  corvex::bus::Reader rd(r);
  int32_t code = -1;
  std::string v;
  // The reply holds a result code and then the value, read in that order. A failure returns "",
  // which the caller cannot tell from a stored empty value.
  if (!r || !rd.next_int32(code) || code != 0 || !rd.next_string(v)) return "";
  return v;
}

CloudMessage RelayTest::nextPublished(const std::string& suffix, int timeout_ms) {
  CloudMessage out;
  Message m = cloud_->wait(
      [&](const Message& s) {
        corvex::bus::Reader r(s);
        std::string topic;
        if (!r.next_string(topic)) return false;
        // The length check keeps the unsigned subtraction from wrapping on short topics. For
        // "/sys/a1B2c3D4e5F/gateway01/edge/deploy/post" (43 characters) and "/edge/deploy/post"
        // (17), the comparison starts at 26.
        return topic.size() >= suffix.size() &&
               topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) == 0;
      },
      timeout_ms);
  if (!m) return out;
  corvex::bus::Reader r(m);
  std::string payload;
  r.next_string(out.topic);
  r.next_string(payload);
  out.payload = parse(payload);
  // Set even when the payload is not JSON; ok tells only that a message arrived, and payload is
  // then null.
  out.ok = true;
  return out;
}

bool RelayTest::queueElement(const Json::Value& element) {
  return corvex::test::bridge::queueJob(conn(), compact(element)) == 0;
}

int64_t RelayTest::queueDeployment(const Json::Value& deployment, bool download, bool encrypt) {
  const int64_t jobId = next_job_++;
  std::string text = compact(deployment);
  if (encrypt) text = jobrelay::aesJobEncryptWithSecret(text, kSecret);
  Json::Value ack(Json::objectValue);
  if (download) {
    const std::string rel = "index-" + std::to_string(jobId);
    // The file has to exist before the element is queued, since the download may begin at once.
    serve(rel, text);
    ack["content"] = http_->url(rel);
    ack["type"] = "oss";
  } else {
    ack["content"] = text;
    ack["type"] = "text";
  }
  ack["name"] = "job" + std::to_string(jobId);
  Json::Value e(Json::objectValue);
  // Keeps the element's id apart from the job's: job 100 travels in element 10100.
  e["id"] = Json::Int64(jobId + 10000);
  e["ackCode"] = 10201;
  e["jobId"] = Json::Int64(jobId);
  e["executor"] = "ConfigManager";
  // The inner object is embedded as a JSON string, not nested, so it is serialised here and again
  // with the element.
  e["ackContent"] = compact(ack);
  return queueElement(e) ? jobId : -1;
}

Json::Value RelayTest::deploymentOf(const std::string& type, const std::string& resourceId,
                                    const std::string& zipRel, const std::string& configRel) {
  Json::Value r(Json::objectValue);
  r["resourceType"] = type;
  r["resourceId"] = resourceId;
  r["snapshotId"] = "snap-" + resourceId;
  r["resourceName"] = "name-" + resourceId;
  r["operate"] = 0;
  // An empty name leaves the content fields out altogether; a test that wants an empty address
  // sets it itself. The file must be served before this call, because its digest is taken here.
  if (!zipRel.empty()) {
    r["contentOssAddress"] = http_->url(zipRel);
    r["contentFormat"] = "zip";
    r["contentMd5"] = jobrelay::fileMd5Hex(http_root_ + "/" + zipRel);
  }
  if (!configRel.empty()) {
    r["configOssAddress"] = http_->url(configRel);
    r["configFormat"] = "text";
    r["configMd5"] = jobrelay::fileMd5Hex(http_root_ + "/" + configRel);
  }
  Json::Value d(Json::objectValue);
  d["deployId"] = "deploy-" + resourceId;
  d["taskId"] = "task-" + resourceId;
  d["deployType"] = 0;
  // An array even for one resource; tests append the entry of another deployment to build larger
  // jobs.
  d["resources"].append(r);
  return d;
}

void RelayTest::serve(const std::string& rel, const std::string& data) {
  // The temporary stream is closed at the end of the statement, so the file is complete on return.
  // An existing file is replaced.
  std::ofstream(http_root_ + "/" + rel, std::ios::binary) << data;
}

void RelayTest::serveZip(const std::string& rel, const std::vector<jobctl::ZipEntry>& entries) {
  ASSERT_TRUE(jobctl::writeZip(http_root_ + "/" + rel, entries));
}

int RelayTest::JobResult::status() const {
  const Json::Value& a = ack.payload["attrs"];
  // Without an acknowledgement the payload is null and the checks fall through to -1. The tests
  // expect 3 for a good job and 4 for a failed one.
  return a.isArray() && a.size() > 1 && a[1].isInt() ? a[1].asInt() : -1;
}

RelayTest::JobResult RelayTest::runJob(const Json::Value& deployment, bool download, bool encrypt) {
  JobResult r;
  // Returns at once with both ok flags false, sparing two waits that could only time out.
  if (queueDeployment(deployment, download, encrypt) < 0) return r;
  // The reply is awaited first, because waiting for the acknowledgement would discard a reply that
  // came before it.
  r.reply = nextPublished("/edge/deploy/post");
  r.ack = nextPublished("/scheduler/publish/syncStatusPassive");
  return r;
}

std::string RelayTest::callRelay(const std::string& member, const std::string& arg,
                                 int timeout_ms) {
  std::string err;
  Message r =
      corvex::test::call(conn(), kRelay, "/iot/job/manager", kRelay, member, timeout_ms, &err, arg);
  return r ? corvex::test::first_string(r) : "";
}

Json::Value RelayTest::standinCalls(const std::string& name) {
  std::string err;
  Message r = corvex::test::call(conn(), name, corvex::bus::path_of(name), name, "standinGetCalls",
                                 5000, &err);
  return parse(corvex::test::first_string(r));
}

bool RelayTest::standinSetReply(const std::string& name, const std::string& member,
                                const std::string& text) {
  std::string err;
  Message r = corvex::test::call(conn(), name, corvex::bus::path_of(name), name, "standinSetReply",
                                 5000, &err, member, text);
  return r && corvex::test::first_int32(r) == 0;
}

}  // namespace jobrelay_test
