/*
 * Plays a job scheduler driven by published messages: on_publish() sorts a message by its topic,
 * records or counts it, then builds the answer. A job moves from jobs_ to outstanding_ when a
 * heartbeat hands it out, and leaves there when acknowledged or when its deliveries are used up.
 * With a state path, save() rewrites both job lists as one document, while record entries are
 * appended to a second file. Runner ids and the heartbeat count live in memory only. Time comes
 * from the caller, and redelivery happens only when a heartbeat arrives.
 */
#include "scheduler_sim.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fstream>

#include "state_file.h"

namespace corvex::bridge {
namespace {

std::string serialise(const rapidjson::Value& v) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  v.Accept(w);
  return std::string(b.GetString(), b.GetSize());
}

// "/sys/<pk>/<dn>" and the rest of a device topic; false for other topics.
bool split_topic(const std::string& topic, std::string& prefix, std::string& rest) {
  // The rest keeps its leading slash: "/sys/p/d/x" splits into "/sys/p/d" and "/x".
  if (topic.compare(0, 5, "/sys/") != 0) return false;
  const size_t pk_end = topic.find('/', 5);
  if (pk_end == std::string::npos) return false;
  const size_t dn_end = topic.find('/', pk_end + 1);
  if (dn_end == std::string::npos) return false;
  prefix = topic.substr(0, dn_end);
  rest = topic.substr(dn_end);
  return true;
}

}  // namespace

SchedulerSim::SchedulerSim(int64_t redeliver_after_ms, std::string state_path, int64_t now_ms)
    : redeliver_after_ms_(redeliver_after_ms), state_path_(std::move(state_path)) {
  if (state_path_.empty()) return;
  load(now_ms);
  // The record as the cloud keeps it: one entry per line, the newest kMaxRecords read back.
  std::ifstream in(state_path_ + ".records");
  std::string line;
  while (std::getline(in, line)) {
    records_.push_back(line);
    if (records_.size() > kMaxRecords) records_.pop_front();
  }
}

// {"queued":[element...],"outstanding":[{"element":element,"deliveries":n}...]}
void SchedulerSim::load(int64_t now_ms) {
  rapidjson::Document d;
  if (!load_state(state_path_, d) || !d.IsObject()) return;
  if (d.HasMember("queued") && d["queued"].IsArray())
    for (const auto& e : d["queued"].GetArray())
      if (e.IsObject()) jobs_.push_back(serialise(e));
  if (d.HasMember("outstanding") && d["outstanding"].IsArray())
    for (const auto& o : d["outstanding"].GetArray()) {
      // The id is the map key that an acknowledgement is looked up by, so an entry without an
      // integer id is skipped; the other entries still load.
      if (!o.IsObject() || !o.HasMember("element") || !o["element"].IsObject() ||
          !o["element"].HasMember("id") || !o["element"]["id"].IsInt64() ||
          !o.HasMember("deliveries") || !o["deliveries"].IsInt())
        continue;
      // The file holds no hand-out times, so the redelivery wait starts anew at now_ms, while the
      // delivery count carries on.
      outstanding_[o["element"]["id"].GetInt64()] =
          Outstanding{serialise(o["element"]), now_ms, o["deliveries"].GetInt()};
    }
}

void SchedulerSim::save() const {
  if (state_path_.empty()) return;
  // The stored elements are already serialised JSON, so they are pasted in as they are; quoting
  // them again would turn objects into strings.
  std::string out = "{\"queued\":[";
  bool first = true;
  for (const std::string& j : jobs_) {
    out += (first ? "" : ",") + j;
    first = false;
  }
  out += "],\"outstanding\":[";
  first = true;
  for (const auto& [id, o] : outstanding_) {
    out += std::string(first ? "" : ",") + "{\"element\":" + o.element +
           ",\"deliveries\":" + std::to_string(o.deliveries) + "}";
    first = false;
  }
  out += "]}\n";
  store_state(state_path_, out);
}

void SchedulerSim::record(const std::string& entry) {
  // Entries must be free of raw newlines, because the constructor reads the file back line by
  // line. Only the list in memory is trimmed here; the file is emptied by clear_record().
  if (!state_path_.empty()) append_state_line(state_path_ + ".records", entry);
  records_.push_back(entry);
  while (records_.size() > kMaxRecords) records_.pop_front();
}

// False does not mean that nothing happened: the message may have been recorded or counted and
// simply gets no answer. `answer` is set only just before returning true.
bool SchedulerSim::on_publish(const std::string& topic, const std::string& payload, Answer& answer,
                              int64_t now_ms) {
  std::string prefix, rest;
  if (!split_topic(topic, prefix, rest)) return false;
  const std::string kPublish = "/scheduler/publish/";
  std::string kind;
  if (rest.compare(0, kPublish.size(), kPublish) == 0) {
    kind = rest.substr(kPublish.size());
  } else if (rest == "/edge/deploy/post") {
    kind = "deploy";
  } else if (rest == "/edge/rule/post_log") {
    kind = "ruleLog";
  } else {
    return false;
  }

  rapidjson::Document in;
  in.Parse(payload.c_str(), payload.size());
  const bool is_json = !in.HasParseError();
  // Heartbeats are only counted; as entries they would push others out of the bounded record.
  if (kind != "heartbeat") {
    rapidjson::Document rec(rapidjson::kObjectType);
    auto& a = rec.GetAllocator();
    rec.AddMember("kind", rapidjson::Value(kind.c_str(), a), a);
    rec.AddMember("topic", rapidjson::Value(topic.c_str(), a), a);
    rapidjson::Value p;
    // A JSON payload is embedded as a value and anything else as a string, so the entry is valid
    // JSON either way and record_json() can paste it.
    if (is_json)
      p.CopyFrom(in, a);
    else
      p.SetString(payload.c_str(), static_cast<rapidjson::SizeType>(payload.size()), a);
    rec.AddMember("payload", p, a);
    record(serialise(rec));
  } else {
    ++heartbeats_;
  }

  if (kind == "deploy" || kind == "ruleLog") return false;
  // The answer repeats the request's id, so a message without an integer id gets none. A heartbeat
  // rejected here has been counted but hands out no job.
  if (!is_json || !in.IsObject() || !in.HasMember("id") || !in["id"].IsInt64()) return false;
  const int64_t id = in["id"].GetInt64();

  rapidjson::Document out(rapidjson::kObjectType);
  auto& a = out.GetAllocator();
  rapidjson::Value attr(rapidjson::kObjectType);
  rapidjson::Value data;
  int code = 200;
  if (kind == "registerRunner") {
    std::string address;
    if (in.HasMember("attrs") && in["attrs"].IsArray() && !in["attrs"].Empty() &&
        in["attrs"][0].IsObject() && in["attrs"][0].HasMember("address") &&
        in["attrs"][0]["address"].IsString()) {
      address = in["attrs"][0]["address"].GetString();
    }
    // An address keeps its id when it registers again: the first address gets 1001, the next new
    // one 1002. Requests without a usable address share the entry for "".
    auto it = runners_.find(address);
    if (it == runners_.end()) it = runners_.emplace(address, next_runner_++).first;
    data.SetInt64(it->second);
  } else if (kind == "heartbeat") {
    code = 10200;
    // Those whose acknowledgement is overdue, then the new jobs.
    std::deque<std::string> out;
    // Stays false on an idle heartbeat, which then leaves the state file alone.
    bool changed = !jobs_.empty();
    for (auto it = outstanding_.begin(); it != outstanding_.end();) {
      Outstanding& o = it->second;
      // With the default of 30000 ms, a job handed out at 5000 is left alone at 34999 and is due
      // at 35000.
      if (now_ms - o.handed_out_ms < redeliver_after_ms_) {
        ++it;
      } else if (o.deliveries >= kMaxDeliveries) {
        // The first hand-out counts as delivery 1, so nine redeliveries bring the count to 10, and
        // the next heartbeat after the wait gives the job up here.
        record("{\"kind\":\"undelivered\",\"topic\":\"\",\"payload\":" + o.element + "}");
        it = outstanding_.erase(it);
        changed = true;
      } else {
        ++o.deliveries;
        changed = true;
        o.handed_out_ms = now_ms;
        out.push_back(o.element);
        ++it;
      }
    }
    for (std::string& j : jobs_) {
      rapidjson::Document e;
      e.Parse(j.c_str(), j.size());
      // An element without an integer id could not be acknowledged, so it is handed out once and
      // not tracked. One whose id is already outstanding replaces that entry and restarts its
      // count.
      if (e.HasMember("id") && e["id"].IsInt64())
        outstanding_[e["id"].GetInt64()] = Outstanding{j, now_ms, 1};
      // The move must follow the copy into outstanding_, since it leaves j without its text.
      out.push_back(std::move(j));
    }
    jobs_.clear();
    // Saved before the answer is returned, so that a job with an id, if the process stops in
    // between, is loaded as outstanding and handed out again later.
    if (changed) save();
    if (out.empty()) {
      data.SetNull();
    } else {
      data.SetArray();
      for (const std::string& j : out) {
        rapidjson::Document e;
        e.Parse(j.c_str(), j.size());
        rapidjson::Value v;
        // A deep copy is needed because e is gone after this pass. The allocator belongs to the
        // answer document, whose name the local deque hides in this branch.
        v.CopyFrom(e, a);
        data.PushBack(v, a);
      }
    }
  } else if (kind == "syncStatusPassive" || kind == "syncStatusActive") {
    // attrs [ackId, status, result]: the acknowledgement of a job handed out.
    if (kind == "syncStatusPassive" && in.HasMember("attrs") && in["attrs"].IsArray() &&
        !in["attrs"].Empty() && in["attrs"][0].IsInt64() &&
        outstanding_.erase(in["attrs"][0].GetInt64()) > 0)
      save();
    // The same answer is given when the ack id is unknown or already erased, so a repeated
    // acknowledgement does no harm and does not rewrite the file.
    data.SetString("ACK_REQUEST_OK", a);
  } else {
    return false;
  }
  attr.AddMember("code", code, a);
  attr.AddMember("data", data, a);
  attr.AddMember("message", "success", a);
  rapidjson::Value attrs(rapidjson::kArrayType);
  attrs.PushBack(attr, a);
  out.AddMember("attrs", attrs, a);
  out.AddMember("id", rapidjson::Value(id), a);
  out.AddMember("reply", true, a);
  answer.topic = prefix + "/scheduler/sysReply";
  answer.payload = serialise(out);
  return true;
}

bool SchedulerSim::queue_job(const std::string& element) {
  rapidjson::Document d;
  d.Parse(element.c_str(), element.size());
  if (d.HasParseError() || !d.IsObject()) return false;
  // Stored in compact form rather than as received: line breaks between tokens disappear, which
  // keeps an "undelivered" record entry on one line.
  jobs_.push_back(serialise(d));
  save();
  return true;
}

std::string SchedulerSim::record_json() const {
  std::string out = "{\"runners\":{";
  bool first = true;
  for (const auto& [address, id] : runners_) {
    // Serialising the address quotes and escapes it; the surrounding text is joined by hand.
    rapidjson::Value key(address.c_str(), static_cast<rapidjson::SizeType>(address.size()));
    out += (first ? "" : ",") + serialise(key) + ":" + std::to_string(id);
    first = false;
  }
  out += "},\"heartbeats\":" + std::to_string(heartbeats_) +
         ",\"queued\":" + std::to_string(jobs_.size()) +
         ",\"outstanding\":" + std::to_string(outstanding_.size()) + ",\"records\":[";
  first = true;
  for (const std::string& r : records_) {
    out += (first ? "" : ",") + r;
    first = false;
  }
  return out + "]}";
}

// Only the record and the heartbeat count are cleared. Runner ids, queued jobs and outstanding
// jobs stay.
void SchedulerSim::clear_record() {
  if (!state_path_.empty()) store_state(state_path_ + ".records", "");
  records_.clear();
  heartbeats_ = 0;
}

}  // namespace corvex::bridge
