// jobctl: queues deployment jobs at the cloud scheduler that the cloud-bridge stand-in plays,
// the way the cloud would, and shows what the gateway reported back.
//
//   jobctl queue <folder|file.zip|-> --type <resourceType> [--id <resourceId>] [--name <name>]
//                [--config <file>] [+ <folder|file.zip|-> --type ... ]... [--plain]
//   jobctl delete --type <resourceType> --id <resourceId>
//   jobctl reset
//   jobctl status
//
// "queue" puts the content (a folder is zipped), the configuration and the job's deployment
// text under <run dir>/content-server/files/job-<jobId>/, served by content-server; the
// deployment text is encrypted with the gateway's device secret ("gw_system_devicesecret")
// unless --plain. Each "+" starts another resource of the same job; "-" as content means a
// resource with a configuration only (a "device_config" one, say). The job reaches the gateway
// with its next heartbeat answer.
#include <errno.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config_manager_client.h"
#include "corvex/bus.h"
#include "corvex/clock.h"
#include "corvex/random.h"
#include "corvex/settings.h"
#include "job_pack.h"
#include "util/job_crypto.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: jobctl queue <folder|file.zip|-> --type <resourceType> [--id <resourceId>]\n"
          "                    [--name <name>] [--config <file>]\n"
          "                    [+ <folder|file.zip|-> --type ...]... [--plain]\n"
          "       jobctl delete --type <resourceType> --id <resourceId>\n"
          "       jobctl reset\n"
          "       jobctl status\n");
  return 2;
}

std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

bool copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  if (!in || !out) return false;
  out << in.rdbuf();
  return static_cast<bool>(out);
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

struct Tool {
  corvex::bus::Connection conn;

  bool open() {
    corvex::bus::Error err;
    conn = corvex::bus::Connection::open(err);
    if (!conn) fprintf(stderr, "jobctl: cannot reach the bus: %s\n", err.message());
    return static_cast<bool>(conn);
  }

  std::string config(const char* key) {
    char* v = nullptr;
    std::string s;
    if (get_config(conn.get(), key, &v, 5000) == 0 && v) s = v;
    free(v);
    return s;
  }

  corvex::bus::Message control(const char* member, const std::string* arg) {
    corvex::bus::Message m = corvex::bus::Message::method_call(
        "iot.bridge.mqtt", "/iot/bridge/mqtt", "iot.bridge.mqtt.control", member);
    if (arg && !m.append(*arg)) return corvex::bus::Message();
    corvex::bus::Error err;
    corvex::bus::Message r = conn.call(m, 5000, err);
    if (!r)
      fprintf(stderr, "jobctl: the cloud bridge did not answer %s: %s\n", member, err.message());
    return r;
  }

  int queueElement(int ackCode, int64_t jobId, const std::string& ackContent) {
    Json::Value e(Json::objectValue);
    e["id"] = Json::Int64(jobId + 1);
    e["ackCode"] = ackCode;
    e["jobId"] = Json::Int64(jobId);
    e["executor"] = "ConfigManager";
    e["ackContent"] = ackContent;
    const std::string text = compact(e);
    corvex::bus::Message r = control("queueJob", &text);
    corvex::bus::Reader rd(r);
    int32_t code = -1;
    if (!r || !rd.next_int32(code) || code != 0) {
      fprintf(stderr, "jobctl: the scheduler refused the job (%d)\n", code);
      return 1;
    }
    printf("queued job %lld (ack %lld)\n", static_cast<long long>(jobId),
           static_cast<long long>(jobId + 1));
    return 0;
  }

  // The job content as the cloud sends it: encrypted unless `plain`. The deployment is text, so
  // the zero padding that the gateway advertises fits it; binary content (an archive) would need
  // JobPadding::kPkcs7, as zero padding cannot carry data that ends in zero bytes.
  bool sealed(const std::string& deployment, bool plain, std::string& out) {
    if (plain) {
      out = deployment;
      return true;
    }
    const std::string secret = config("gw_system_devicesecret");
    if (secret.empty()) {
      fprintf(stderr, "jobctl: no device secret (gw_system_devicesecret) to encrypt with\n");
      return false;
    }
    out = jobrelay::aesJobEncryptWithSecret(deployment, secret);
    return true;
  }
};

// One resource of a job as given on the command line: its content and its options.
struct ResourceArgs {
  std::string source;  // folder, ZIP file, "-" (none) or "" (not given)
  std::map<std::string, std::string> opt;
};

// Reads the resources of `argv` (separated by "+") and --plain; false on a malformed line.
bool parseResources(int argc, char** argv, std::vector<ResourceArgs>& out, bool& plain) {
  out.assign(1, ResourceArgs());
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    ResourceArgs& r = out.back();
    if (a == "--plain")
      plain = true;
    else if (a == "+")
      out.emplace_back();
    else if (a.rfind("--", 0) == 0 && i + 1 < argc)
      r.opt[a.substr(2)] = argv[++i];
    else if (r.source.empty())
      r.source = a;
    else
      return false;
  }
  return true;
}

// Adds one resource of a "queue" job to `deployment`: its content and configuration go to
// `dir` (named after `n`, the resource's place in the job) and are served from `base`.
// False, with the reason printed, when a file cannot be read or written.
bool addResource(const ResourceArgs& r, size_t n, const std::string& dir, const std::string& base,
                 int64_t jobId, Json::Value& deployment) {
  const std::string suffix = n == 0 ? "" : "-" + std::to_string(n);
  const std::string type = r.opt.at("type");
  const std::string id =
      r.opt.count("id") ? r.opt.at("id") : "res-" + std::to_string(jobId) + suffix;
  Json::Value res(Json::objectValue);
  res["resourceType"] = type;
  res["resourceId"] = id;
  // The gateway keys its results by snapshot: each resource of the job has its own.
  res["snapshotId"] = "snap-" + std::to_string(jobId) + suffix;
  res["resourceName"] = r.opt.count("name") ? r.opt.at("name") : id;
  res["operate"] = 0;
  if (r.source != "-") {
    struct stat st;
    if (stat(r.source.c_str(), &st) != 0) {
      fprintf(stderr, "jobctl: no such folder or file: %s\n", r.source.c_str());
      return false;
    }
    const std::string zip = "content" + suffix + ".zip";
    const bool packed = S_ISDIR(st.st_mode) ? jobctl::packFolder(r.source, dir + "/" + zip)
                                            : copyFile(r.source, dir + "/" + zip);
    if (!packed) {
      fprintf(stderr, "jobctl: cannot pack %s\n", r.source.c_str());
      return false;
    }
    res["contentOssAddress"] = base + "/" + zip;
    res["contentFormat"] = "zip";
    res["contentMd5"] = jobctl::fileMd5(dir + "/" + zip);
  }
  if (r.opt.count("config")) {
    const std::string cfg = "config" + suffix + ".json";
    if (!copyFile(r.opt.at("config"), dir + "/" + cfg)) {
      fprintf(stderr, "jobctl: cannot read %s\n", r.opt.at("config").c_str());
      return false;
    }
    res["configOssAddress"] = base + "/" + cfg;
    res["configFormat"] = "text";
    res["configMd5"] = jobctl::fileMd5(dir + "/" + cfg);
  }
  deployment["resources"].append(res);
  return true;
}

// A job id: the wall clock in milliseconds times 1000 plus three random digits, so that jobs
// queued in the same millisecond (several jobctl at once) differ; the ack id is the job id + 1.
int64_t newJobId() {
  uint16_t r = 0;
  if (corvex_random_bytes(&r, sizeof r) != 0) r = uint16_t(getpid());
  return static_cast<int64_t>(corvex::wall_ms()) * 1000 + r % 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  std::vector<ResourceArgs> resources;
  bool plain = false;
  if (!parseResources(argc - 2, argv + 2, resources, plain)) return usage();
  Tool tool;
  if (!tool.open()) return 1;
  int64_t jobId = newJobId();

  if (cmd == "status") {
    corvex::bus::Message r = tool.control("getSchedulerRecord", nullptr);
    corvex::bus::Reader rd(r);
    std::string text;
    if (!r || !rd.next_string(text)) return 1;
    Json::Value v;
    std::istringstream in(text);
    Json::CharReaderBuilder b;
    std::string errs;
    if (!Json::parseFromStream(b, in, &v, &errs)) {
      printf("%s\n", text.c_str());
      return 0;
    }
    printf("%s\n", v.toStyledString().c_str());
    return 0;
  }
  if (cmd == "reset") return tool.queueElement(10219, jobId, "{}");

  for (const ResourceArgs& r : resources) {
    if (!r.opt.count("type") || r.opt.at("type").empty()) return usage();
  }
  Json::Value deployment(Json::objectValue);
  deployment["deployId"] = "deploy-" + std::to_string(jobId);
  deployment["taskId"] = "task-" + std::to_string(jobId);
  deployment["deployType"] = 0;

  if (cmd == "delete") {
    std::map<std::string, std::string>& opt = resources[0].opt;
    if (resources.size() != 1 || !opt.count("id")) return usage();
    Json::Value res(Json::objectValue);
    res["resourceType"] = opt["type"];
    res["resourceId"] = opt["id"];
    res["snapshotId"] = "snap-" + std::to_string(jobId);
    res["resourceName"] = opt.count("name") ? opt["name"] : opt["id"];
    res["operate"] = 1;
    deployment["resources"].append(res);
    std::string content;
    if (!tool.sealed(compact(deployment), plain, content)) return 1;
    Json::Value ack(Json::objectValue);
    ack["content"] = content;
    ack["type"] = "text";
    ack["name"] = res["resourceName"];
    return tool.queueElement(10201, jobId, compact(ack));
  }
  if (cmd != "queue") return usage();
  for (const ResourceArgs& r : resources) {
    if (r.source.empty()) return usage();
  }

  std::string port;
  std::ifstream(corvex::run_path("/corvex/run/content-server/port")) >> port;
  if (port.empty()) {
    fprintf(stderr, "jobctl: content-server is not running (no %s)\n",
            corvex::run_path("/corvex/run/content-server/port").c_str());
    return 1;
  }
  // The job's content folder is made exclusively: it also claims the job id against another
  // jobctl queueing at the same moment.
  const std::string files = corvex::run_path("/corvex/run/content-server/files");
  if (corvex::make_dirs(files) != 0) {
    fprintf(stderr, "jobctl: cannot make %s\n", files.c_str());
    return 1;
  }
  std::string rel = "job-" + std::to_string(jobId);
  while (mkdir((files + "/" + rel).c_str(), 0755) != 0) {
    if (errno != EEXIST) {
      fprintf(stderr, "jobctl: cannot make %s/%s: %s\n", files.c_str(), rel.c_str(),
              strerror(errno));
      return 1;
    }
    jobId = newJobId();
    rel = "job-" + std::to_string(jobId);
  }
  deployment["deployId"] = "deploy-" + std::to_string(jobId);
  deployment["taskId"] = "task-" + std::to_string(jobId);
  const std::string dir = files + "/" + rel;
  const std::string base = "http://127.0.0.1:" + port + "/" + rel;
  for (size_t n = 0; n < resources.size(); ++n) {
    if (!addResource(resources[n], n, dir, base, jobId, deployment)) return 1;
  }
  std::string content;
  if (!tool.sealed(compact(deployment), plain, content) || !writeFile(dir + "/index", content)) {
    return 1;
  }
  Json::Value ack(Json::objectValue);
  ack["content"] = base + "/index";
  ack["type"] = "oss";
  ack["name"] = deployment["resources"][0]["resourceName"];
  ack["context"] = "";
  return tool.queueElement(10201, jobId, compact(ack));
}
