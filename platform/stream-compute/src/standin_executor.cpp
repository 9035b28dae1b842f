/*
 * Runs a bus service that answers a fixed set of executor calls with default or scripted text and
 * keeps a bounded journal of what it received. The constructor fills the router, and run() then
 * joins the bus and serves. A routed executor call is journaled by record() and then answered by
 * answer(), while watched signals come in through the message hook and are only journaled. The two
 * "standin" methods script replies_ and read calls_, and are not journaled themselves.
 */
#include "standin_executor.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "slog_macros.h"

namespace standin {
namespace {

// Upper bound on the summed length of the journal's entries: 64 MiB, or 67108864 bytes. The commas
// and brackets that standinGetCalls adds are not counted.
constexpr size_t kMaxBytes = 64u << 20;

// The result includes the surrounding quotes. The size is passed explicitly, so a zero byte inside
// the text does not cut it short.
std::string quoted(const std::string& s) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
  return std::string(b.GetString(), b.GetSize());
}

// The reader's result is not checked, so a message that does not start with a string is still
// journaled.
std::string firstString(const corvex::bus::Message& m) {
  corvex::bus::Reader r(m);
  std::string s;
  r.next_string(s);
  return s;
}

}  // namespace

StandinExecutor::StandinExecutor(std::string name, std::string path,
                                 std::vector<std::string> signals)
    : name_(std::move(name)), path_(std::move(path)), signals_(std::move(signals)) {
  for (const char* member : {"deployJob", "deleteJob", "resetJobs", "initExecutor", "getJobStatus",
                             "deployConfig", "onWatchTypesFinish"}) {
    // Each handler captures its own copy of the name. It also captures `this`, so the executor
    // must stay at the same address while the router is in use.
    std::string m = member;
    router_.add("", m, [this, m](corvex::bus::Connection&, const corvex::bus::Message& call) {
      // Recording comes first, so a call that answer() leaves without a reply still shows up in
      // the journal.
      record(m, call);
      answer(call, m);
    });
  }
  router_.add("", "standinSetReply",
              [this](corvex::bus::Connection& c, const corvex::bus::Message& call) {
                corvex::bus::Reader r(call);
                std::string member, text;
                const bool ok = r.next_string(member) && r.next_string(text);
                // The member is not checked against the list above: a reply for a name no handler
                // uses is stored and has no effect. If either argument cannot be read, replies_
                // stays as it was and the answer is 100001.
                if (ok && text.empty())
                  replies_.erase(member);
                else if (ok)
                  replies_[member] = text;
                corvex::bus::Message rep = corvex::bus::Message::reply_to(call);
                if (rep.append(int32_t(ok ? 0 : 100001))) c.send(rep);
              });
  router_.add("", "standinGetCalls",
              [this](corvex::bus::Connection& c, const corvex::bus::Message& call) {
                std::string out = "[";
                // The entries are JSON objects already, so joining them with commas is enough; an
                // empty journal gives "[]".
                for (size_t i = 0; i < calls_.size(); ++i) out += (i ? "," : "") + calls_[i];
                out += "]";
                corvex::bus::Message rep = corvex::bus::Message::reply_to(call);
                if (rep.append(out)) c.send(rep);
              });
}

void StandinExecutor::record(const std::string& member, const corvex::bus::Message& m) {
  std::string entry = "{\"member\":" + quoted(member) + ",\"arg\":" + quoted(firstString(m)) + "}";
  // Counted before the move below, because a moved-from string no longer has a dependable size.
  bytes_ += entry.size();
  calls_.push_back(std::move(entry));
  // Drops the oldest entries until the total fits. The newest one stays even if it exceeds the
  // bound alone, so a call just received can always be read back.
  while (bytes_ > kMaxBytes && calls_.size() > 1) {
    bytes_ -= calls_.front().size();
    calls_.erase(calls_.begin());
  }
  SLOG_INFO("%s received %s\n", name_.c_str(), member.c_str());
}

void StandinExecutor::answer(const corvex::bus::Message& call, const std::string& member) {
  auto it = replies_.find(member);
  if (it != replies_.end() && it->second == "-") return;
  const std::string text = it != replies_.end()
                               ? it->second
                               : std::string(R"({"code":0,"message":"success","data":null})");
  bus_.connection().reply(call, text);
}

int StandinExecutor::run() {
  corvex::bus::Error err;
  corvex::bus::JoinOptions opts;
  // The bus delivers broadcast signals only to connections with a matching rule, so each watched
  // member needs one.
  for (const std::string& s : signals_)
    opts.match_rules.push_back("type='signal',interface='iot.job.manager',member='" + s + "'");
  const int joined = bus_.join(name_, err, opts);
  if (joined != corvex::bus::kServiceOk) {
    SLOG_ERROR("%s\n", corvex::bus::Service::join_failure(joined, name_, err).c_str());
    return 1;
  }
  SLOG_INFO("Serving %s at %s\n", name_.c_str(), path_.c_str());
  corvex::bus::ServeHooks hooks;
  // Returns true for every signal, watched or not, and false for other message types.
  hooks.on_message = [this](const corvex::bus::Message& m) {
    if (m.type() == DBUS_MESSAGE_TYPE_SIGNAL) {
      for (const std::string& s : signals_)
        if (m.member() == s) record(s, m);
      return true;
    }
    return false;
  };
  return bus_.serve(router_, hooks) == corvex::bus::kServiceOk ? 0 : 1;
}

}  // namespace standin
