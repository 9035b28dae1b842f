/*
 * Keeps the tables of cloud members and signals, stores how each member is to be answered, and
 * builds the JSON reply texts. The setters check the member against the method table before
 * touching the script map, so that map holds known members only. Readers go through of(), which
 * falls back to one shared default script. The text builders keep no state and can be called in
 * any order.
 */
#include "cloud_script.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "corvex/json_parse.h"

namespace corvex::bridge {

namespace {

struct Layout {
  const char* member;
  const char* signature;
};

constexpr Layout kMethods[] = {
    {"publish", "ssi"}, {"subscribe", "ssi"}, {"getGatewayNetState", ""}, {"addTopo", "sss"},
    {"login", "sss"},   {"logout", "ss"},     {"deleteTopo", "sss"},      {"register", "ss"},
};

constexpr Layout kSignals[] = {
    {"subscribe_event", "ss"}, {"cloudConnectivityEvent", "s"}, {"proxyErrorEvent", "is"},
    {"errorEvent", "s"},       {"subChannelDown", "s"},
};

template <size_t N>
const char* find_layout(const Layout (&table)[N], const std::string& member) {
  // An empty signature is a hit too: "getGatewayNetState" yields "" while an unknown member yields
  // nullptr, so callers must test the pointer and not the text.
  for (const Layout& l : table)
    if (member == l.member) return l.signature;
  return nullptr;
}

// Returned by reference for members without an entry, so that of() can stay const and never
// inserts into the map.
const MemberScript kDefaultScript{};

}  // namespace

const char* cloud_member_signature(const std::string& member) {
  return find_layout(kMethods, member);
}

const char* cloud_signal_signature(const std::string& member) {
  return find_layout(kSignals, member);
}

bool CloudScript::set_result(const std::string& member, int outer, int cloud,
                             const std::string& message) {
  if (!cloud_member_signature(member)) return false;
  // Creates the entry on first use. A delay or silence set earlier stays in force, since only the
  // result and reply fields are written below.
  MemberScript& s = scripts_[member];
  s.kind = MemberScript::Kind::kResult;
  s.outer_code = outer;
  s.cloud_code = cloud;
  s.message = message;
  s.reply.clear();
  return true;
}

bool CloudScript::set_reply(const std::string& member, const std::string& text) {
  if (!cloud_member_signature(member)) return false;
  MemberScript& s = scripts_[member];
  // Empty text selects kDefault even when a result was scripted before; it does not bring that
  // result back.
  s.kind = text.empty() ? MemberScript::Kind::kDefault : MemberScript::Kind::kReply;
  s.reply = text;
  return true;
}

bool CloudScript::set_delay(const std::string& member, int ms) {
  // Zero is accepted and cancels an earlier delay.
  if (!cloud_member_signature(member) || ms < 0) return false;
  scripts_[member].delay_ms = ms;
  return true;
}

bool CloudScript::set_no_reply(const std::string& member, bool on) {
  if (!cloud_member_signature(member)) return false;
  scripts_[member].no_reply = on;
  return true;
}

// The reference points into the map or at the shared default. Later setter calls keep it valid,
// but reset() destroys the map entries, so it must not be held across that call.
const MemberScript& CloudScript::of(const std::string& member) const {
  auto it = scripts_.find(member);
  return it == scripts_.end() ? kDefaultScript : it->second;
}

void CloudScript::reset() {
  scripts_.clear();
  connected_ = true;
}

std::string result_text(int outer, int cloud, const std::string& message,
                        const IssuedDevice* device) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("code");
  w.Int(outer);
  w.Key("params");
  w.StartObject();
  w.Key("code");
  w.Int(cloud);
  if (!device || !message.empty()) {
    w.Key("message");
    w.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
  }
  if (device) {
    w.Key("data");
    w.StartArray();
    w.StartObject();
    w.Key("productKey");
    w.String(device->product_key.c_str());
    w.Key("deviceName");
    w.String(device->device_name.c_str());
    w.Key("deviceSecret");
    w.String(device->device_secret.c_str());
    w.EndObject();
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  return buf.GetString();
}

std::string refusal_text(int code, const std::string& message) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
  w.Key("params");
  w.StartObject();
  w.EndObject();
  w.EndObject();
  return buf.GetString();
}

bool outer_code_is_zero(const std::string& text) {
  rapidjson::Document d;
  if (!corvex::json::parse(d, text) || !d.IsObject()) return false;
  auto it = d.FindMember("code");
  // The type check comes before GetInt(), which requires an integer: {"code":0} gives true, while
  // {"code":"0"} and {} give false.
  return it != d.MemberEnd() && it->value.IsInt() && it->value.GetInt() == 0;
}

}  // namespace corvex::bridge
