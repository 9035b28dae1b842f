/*
 * Keeps the tags of devices, answers the bus calls that query or change them, and reports them to
 * the cloud. Calls enter through tag_filter and the router and get a text reply on the spot;
 * syncTag instead hands its call to a worker thread, which replies when the sync is over.
 * deviceTags_ holds the tags and index_ the reverse lookup from tag to devices, both under
 * tagMutex_, and a change reaches the config store before memory. A removed tag stays as an empty
 * value until a sync has told the cloud, and then clearEmptyTagUnlocked drops it.
 */
#include "tag_system.h"

#include <ctype.h>
#include <stdlib.h>

#include "config_manager_client.h"
#include "identifiers.h"
#include "json_util.h"
#include "main_connection_delegate.h"
#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

using corvex::bus::Connection;
using corvex::bus::Error;
using corvex::bus::Message;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

namespace {

constexpr int kCloudReportTimeoutMs = 10000;
constexpr int kTagWriteTimeoutMs = 10000;

// The data pointer is the module itself, as passed to dbus_connection_add_filter. A message the
// router does not take is left to the filters after this one.
DBusHandlerResult tag_filter(DBusConnection*, DBusMessage* m, void* data) {
  auto* self = static_cast<VodaTagSystem*>(data);
  return self && self->handleCall(Message::ref(m)) ? DBUS_HANDLER_RESULT_HANDLED
                                                   : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void write_str(Writer& w, const std::string& s) {
  w.String(s.c_str(), rapidjson::SizeType(s.size()));
}

// A message on the gateway's own device information: {"id", "version", "params", "method"},
// each parameter an "attrKey" with its "attrValue" when `with_values`.
std::string deviceinfo_message(const std::string& id, const char* method,
                               const std::vector<std::pair<std::string, std::string>>& attrs,
                               bool with_values) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.StartObject();
  w.Key("id");
  write_str(w, id);
  w.Key("version");
  w.String("1.0");
  w.Key("params");
  w.StartArray();
  for (const auto& kv : attrs) {
    w.StartObject();
    w.Key("attrKey");
    write_str(w, kv.first);
    // A delete names the attributes without values, an update carries both.
    if (with_values) {
      w.Key("attrValue");
      write_str(w, kv.second);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("method");
  w.String(method);
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

std::string dict_json(const VodaTagSystem::TagDict& d) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.StartObject();
  // Empty values are written too: they mark removals the cloud has not heard of, and leaving them
  // out would lose those removals at a restart.
  for (const auto& kv : d) {
    write_str(w, kv.first);
    write_str(w, kv.second);
  }
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// A "tags" object as a TagDict: every value a string (a JSON null counts as "" when
// `nullAsEmpty`), every name and value within the limits. A later name overwrites an earlier.
bool create_tag_dict(const rapidjson::Value& tags, bool nullAsEmpty, VodaTagSystem::TagDict& out) {
  // On false, out may already hold the members that came before the bad one, so callers must drop
  // it.
  if (!tags.IsObject()) return false;
  for (const auto& m : tags.GetObject()) {
    std::string value;
    if (m.value.IsString())
      value = json_str(m.value);
    else if (!(nullAsEmpty && m.value.IsNull()))
      return false;
    const std::string name = json_str(m.name);
    if (!VodaTagSystem::validTagName(name) || !VodaTagSystem::validTagValue(value)) return false;
    out[name] = value;
  }
  return true;
}

// The request's "params"; null with `reply` set when the request is refused.
const rapidjson::Value* get_param(const Message& call, rapidjson::Document& d, std::string& reply) {
  std::string text;
  if (!read_string_arg(call, text, nullptr)) {
    reply = standard_reply(kInvalidParam, "Unable to get argument from DBus message");
    return nullptr;
  }
  if (!parse_json(text, d)) {
    reply = standard_reply(kInvalidParam, "Unable to parse incoming json parameter.");
    return nullptr;
  }
  if (!d.IsObject()) {
    reply = standard_reply(kInvalidParam, "Argument should be a JSon object.");
    return nullptr;
  }
  if (!d.HasMember("params")) {
    reply = standard_reply(kInvalidParam, "Json object should contain key 'params'.");
    return nullptr;
  }
  // The result points into the caller's document, which has to outlive every use of it.
  return &d["params"];
}

// The C call hands over an allocated string, which is copied and freed here. On false, out keeps
// its old content.
bool read_config(Connection& conn, const char* key, std::string& out) {
  char* v = nullptr;
  if (get_config(conn.get(), key, &v, 1000) != 0 || !v) return false;
  out = v;
  free(v);
  return true;
}

int write_tags(Connection& conn, const std::string& cloudId, const std::string& text) {
  return set_config_with_ts(conn.get(), (kTagKeyPrefix + cloudId).c_str(), text.c_str(), 0,
                            kTagWriteTimeoutMs);
}

// The structural checks of a "device_config" deployment; 0 or 100001 with the message.
int check_deployment(const std::string& text, rapidjson::Document& d, std::string& message) {
  // The order of the tests matters, because each one relies on those before it: HasMember needs an
  // object, and d["key"] needs the member to exist. On success d holds the parsed text for the
  // caller.
  if (!parse_json(text, d))
    message = "Invalid device config, expecting a JSON string.";
  else if (!d.IsObject())
    message = "Deploy message should be an object.";
  else if (!d.HasMember("key"))
    message = "Deploy message object should contain key \"key\".";
  else if (!d["key"].IsString() || json_str(d["key"]) != "device_config")
    message = "value of \"key\" in Deploy message object should be \"device_config\".";
  else if (!d.HasMember("value"))
    message = "Deploy message object should contain key \"value\".";
  else if (!d["value"].IsArray())
    message = "value of \"value\" in Deploy message object should be JSON array.";
  else
    return kOk;
  return kInvalidParam;
}

}  // namespace

bool VodaTagSystem::validTagName(const std::string& name) {
  if (name.empty() || name.size() > kMaxTagNameLength) return false;
  for (char c : name)
    if (!isalnum((unsigned char)c)) return false;
  return true;
}

bool VodaTagSystem::validTagValue(const std::string& value) {
  // Characters, not bytes: UTF-8 continuation bytes do not count.
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character. "é" is 0xC3 0xA9: 0xC3 & 0xC0 is 0xC0 and
  // counts, 0xA9 & 0xC0 is 0x80 and does not, so the length is 1.
  for (char c : value)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  return chars <= kMaxTagValueLength;
}

// The routes are added here and not in initial, so initialising the module again does not register
// them twice.
VodaTagSystem::VodaTagSystem() { addRoutes(); }

// Runs after an explicit deinitial as well; the filter flag, the joinable test and cloudSync_ make
// the steps of the second pass do nothing.
VodaTagSystem::~VodaTagSystem() { deinitial(); }

int VodaTagSystem::initial(Connection& main) {
  // The base goes first, because the steps below test and use its connections. Its code is what
  // initial returns, however the cloud set-up, the sync thread and the loading of tags turn out.
  const int rc = VodaModuleBase::initial(main);
  {
    // A former deinitial leaves syncStop_ set; without this reset a new sync thread would leave
    // its loop at once.
    corvex::MutexLock<corvex::Mutex> lk(syncMutex_);
    syncing_ = false;
    syncStop_ = false;
  }
  stopping_ = false;
  messageCounter_ = 0;
  if (main && !filterInstalled_)
    filterInstalled_ = dbus_connection_add_filter(main.get(), tag_filter, this, nullptr);

  // Both parts of the gateway's identity are needed, since they form the topics and let reportTags
  // recognise the gateway's own entry. Without them cloud synchronisation is not set up.
  if (conn_ && read_config(conn_, "gw_system_productkey", gatewayProductKey_) &&
      read_config(conn_, "gw_system_devicename", gatewayDeviceName_)) {
    cloud_sync_param_t p{kServiceName, 0};
    if (cloud_sync_init(&p) == 0) {
      // With product key P and device name D the tag topic is "/sys/P/D/thing/tag/post", and its
      // replies are awaited on "/sys/P/D/thing/tag/post_reply".
      const std::string prefix = "/sys/" + gatewayProductKey_ + "/" + gatewayDeviceName_;
      const std::string post = prefix + "/thing/tag/post";
      const std::string update = prefix + "/thing/deviceinfo/update";
      const std::string del = prefix + "/thing/deviceinfo/delete";
      postHandle_ = cloud_sync_init_topic_sub(post.c_str(), (post + "_reply").c_str(), 0, 0);
      updateHandle_ = cloud_sync_init_topic_sub(update.c_str(), (update + "_reply").c_str(), 0, 0);
      deleteHandle_ = cloud_sync_init_topic_sub(del.c_str(), (del + "_reply").c_str(), 0, 0);
      if (cloud_sync_init_finish() != 0)
        SLOG_WARN("Unable to subscribe the tag reply topics; they are tried again at the sync.");
      // Records that cloud_sync_init succeeded, so deinitial owes a cloud_sync_deinit even when
      // subscribing the topics failed.
      cloudSync_ = true;
    } else {
      SLOG_ERROR("Unable to initialise cloud synchronisation.");
    }
  }

  Error err;
  // The sync thread gets a connection of its own, since it blocks on the config store while the
  // main loop goes on dispatching. If it cannot be opened no thread starts, and startSync notices
  // that by the thread not being joinable.
  syncConn_ = Connection::open(err);
  if (syncConn_)
    syncThread_ = std::thread([this] { syncLoop(); });
  else
    SLOG_ERROR("Unable to open the tag sync connection: %s, %s", err.name(), err.message());
  loadTags();
  return rc;
}

int VodaTagSystem::deinitial() {
  // The filter is removed only from a connection that is still open. It carries a bare pointer to
  // this object and must not be called once the object is gone.
  if (filterInstalled_ && main_ && *main_)
    dbus_connection_remove_filter(main_->get(), tag_filter, this);
  filterInstalled_ = false;
  // Set before the join, so that a running sync gives up at its next sendToCloud. A report already
  // on its way is still waited for, up to its timeout of 10000 ms.
  stopping_ = true;
  {
    corvex::MutexLock<corvex::Mutex> lk(syncMutex_);
    syncStop_ = true;
  }
  syncCv_.notify_all();
  // The thread uses syncConn_ and the cloud handles, so both may be torn down only after it has
  // ended.
  if (syncThread_.joinable()) syncThread_.join();
  syncConn_.close();
  if (cloudSync_) cloud_sync_deinit();
  cloudSync_ = false;
  postHandle_ = updateHandle_ = deleteHandle_ = nullptr;
  return VodaModuleBase::deinitial();
}

// Fills memory and index from the config store. The texts are parsed into a local map first, so
// tagMutex_ is held just for the merge. Devices the store does not list keep what memory has for
// them.
int VodaTagSystem::loadTags() {
  char* raw = nullptr;
  const std::string pattern = std::string(kTagKeyPrefix) + ".*";
  if (!conn_ || get_config_batch(conn_.get(), pattern.c_str(), &raw, 1000) != 0 || !raw)
    return kInternal;
  const std::string text = raw;
  free(raw);
  rapidjson::Document d;
  if (!parse_json(text, d)) {
    SLOG_ERROR("String is not a valid json string.");
    return kInternal;
  }
  if (!d.IsArray()) {
    SLOG_ERROR("JSon root object should be an array.");
    return kInternal;
  }
  std::unordered_map<std::string, TagDict> loaded;
  for (const auto& e : d.GetArray()) {
    // One broken entry loses only its own tags, never the other devices'.
    if (!e.IsObject()) {
      SLOG_ERROR("JSon dev object should be an object.");
      continue;
    }
    if (!e.HasMember("key") || !e.HasMember("value")) {
      SLOG_ERROR("JSon dev object should contain \"key\" and \"value\".");
      continue;
    }
    if (!e["key"].IsString() || !e["value"].IsString()) {
      SLOG_ERROR("JSon dev object \"key\" and \"value\" should be string.");
      continue;
    }
    const std::string key = json_str(e["key"]);
    rapidjson::Document v;
    // The first 7 characters of the key are cut off as the prefix, so a key of 10 characters gives
    // an id of 3, and one of 7 or fewer has no id left.
    if (key.size() <= 7 || !parse_json(json_str(e["value"]), v) || !v.IsObject()) {
      SLOG_ERROR("JSon dev object[\"value\"] should be a json object.");
      continue;
    }
    const std::string dev = key.substr(7);
    TagDict dict;
    for (const auto& t : v.GetObject()) {
      if (!t.value.IsString()) {
        SLOG_ERROR("JSon dev object[\"value\"][tag] should be string.");
        continue;
      }
      const std::string name = json_str(t.name), value = json_str(t.value);
      if (!validTagName(name) || !validTagValue(value)) {
        SLOG_ERROR("tag of dev: %s has invalid tag %s=%s", dev.c_str(), name.c_str(),
                   value.c_str());
        continue;
      }
      // An empty value is kept: it is a removal still to be reported, and it has to survive the
      // restart.
      dict[name] = value;
    }
    loaded[dev] = std::move(dict);
  }
  corvex::MutexLock<corvex::Mutex> lk(tagMutex_);
  for (auto& kv : loaded) {
    // The index is updated first, while deviceTags_ still holds the old tags that have to be taken
    // out of it.
    reindexUnlocked(kv.first, deviceTags_[kv.first], kv.second);
    deviceTags_[kv.first] = std::move(kv.second);
  }
  return kOk;
}

// Returns a copy, so the caller can use it without the lock. Removed tags that await a sync are in
// it, with empty values.
VodaTagSystem::TagDict VodaTagSystem::tagsOf(const std::string& cloudId) {
  corvex::MutexLock<corvex::Mutex> lk(tagMutex_);
  auto it = deviceTags_.find(cloudId);
  return it == deviceTags_.end() ? TagDict() : it->second;
}

// Moves one device in the index from its old tags to its new ones; the caller holds tagMutex_. If
// "room" goes from "a" to "b", the first loop takes the id out of index_["room"]["a"] and the
// second puts it into index_["room"]["b"]. Empty values are passed over in both loops, so a
// removed tag cannot be found by a query.
void VodaTagSystem::reindexUnlocked(const std::string& cloudId, const TagDict& before,
                                    const TagDict& after) {
  for (const auto& kv : before) {
    if (kv.second.empty()) continue;
    auto now = after.find(kv.first);
    if (now != after.end() && now->second == kv.second) continue;
    auto name = index_.find(kv.first);
    if (name == index_.end()) continue;
    auto value = name->second.find(kv.second);
    if (value == name->second.end()) continue;
    value->second.erase(cloudId);
    // Values and names left without devices are dropped, because onGetTags lists the names in the
    // index as the tags in use.
    if (value->second.empty()) name->second.erase(value);
    if (name->second.empty()) index_.erase(name);
  }
  for (const auto& kv : after) {
    if (kv.second.empty()) continue;
    index_[kv.first][kv.second].insert(cloudId);
  }
}

// Stores the new tags of one device and then takes them over into memory and index. If the write
// fails, both stay as they were and still agree with each other. The caller holds tagMutex_,
// through the write as well, so that no other change slips in between.
int VodaTagSystem::commitUnlocked(Connection& conn, const std::string& cloudId,
                                  const TagDict& dict) {
  const std::string text = dict_json(dict);
  const int rc = write_tags(conn, cloudId, text);
  if (rc != 0) {
    SLOG_ERROR("Unable to store device: %s with tags: %s.", cloudId.c_str(), text.c_str());
    return rc;
  }
  TagDict& current = deviceTags_[cloudId];
  // Has to come before the assignment, since it compares the old tags with the new ones.
  reindexUnlocked(cloudId, current, dict);
  current = dict;
  return kOk;
}

void VodaTagSystem::addRoutes() {
  using corvex::bus::MethodInfo;
  const std::vector<corvex::bus::Arg> params = {{"params", "s"}};
  const std::vector<corvex::bus::Arg> ret = {{"return", "s"}};
  // getTags takes no argument, so it bypasses get_param, which would refuse a call without a text.
  router_.add(MethodInfo{kServiceInterface, "getTags", {}, ret},
              [this](Connection& conn, const Message& call) {
                answer(conn, call, "getTags", [this](const Message&) { return onGetTags(); });
              });
  // The methods in this table share one path: get_param checks the text, the handler gets "params"
  // and returns the reply. A new method of that shape needs just a row here.
  const struct {
    const char* member;
    std::string (VodaTagSystem::*handler)(const rapidjson::Value& params);
  } withParams[] = {
      {"getDeviceTags", &VodaTagSystem::onGetDeviceTags},
      {"getDeviceByTag", &VodaTagSystem::onGetDeviceByTag},
      {"setDeviceTags", &VodaTagSystem::onSetDeviceTags},
      {"appendDeviceTags", &VodaTagSystem::onAppendDeviceTags},
      {"removeDeviceTags", &VodaTagSystem::onRemoveDeviceTags},
  };
  for (const auto& row : withParams) {
    const std::string member = row.member;
    const auto handler = row.handler;
    // Member and handler are captured by value, because the table is gone by the time a call
    // arrives.
    router_.add(MethodInfo{kServiceInterface, member, params, ret},
                [this, member, handler](Connection& conn, const Message& call) {
                  answer(conn, call, member, [this, handler](const Message& c) {
                    std::string reply;
                    rapidjson::Document d;
                    // When get_param returns null it has already put the refusal into reply, which
                    // then goes out as it is.
                    if (const rapidjson::Value* p = get_param(c, d, reply))
                      reply = (this->*handler)(*p);
                    return reply;
                  });
                });
  }
  // syncTag does not go through answer: its reply has other arguments and comes later, from the
  // sync thread.
  router_.add(MethodInfo{kServiceInterface, "syncTag", {}, {{"code", "i"}, {"message", "s"}}},
              [this](Connection& conn, const Message& call) { startSync(conn, call); });
}

// False leaves the message to other filters. That is also the result without an open main
// connection, on which the replies would have to go.
bool VodaTagSystem::handleCall(const Message& call) {
  // Calls without an interface are the tag module's too.
  if (!main_ || !*main_) return false;
  return router_.dispatch(*main_, call);
}

void VodaTagSystem::answer(Connection& conn, const Message& call, const std::string& member,
                           const std::function<std::string(const Message&)>& handler) {
  std::string reply, what;
  // A handler that fails is turned into an error reply here, so the caller is not left waiting and
  // the failure does not reach the dispatch loop.
  if (!corvex::bus::run_guarded([&] { reply = handler(call); }, &what)) {
    SLOG_ERROR("Handler of %s failed: %s", member.c_str(), what.c_str());
    reply = member == "getTags"
                ? standard_reply(kInternal, "Unknown error occurred while getting tag list")
                : standard_reply(kInternal, "Internal error.");
  }
  send_text_reply(conn, call, reply);
}

void VodaTagSystem::startSync(Connection& conn, const Message& call) {
  corvex::MutexLock<corvex::Mutex> lk(syncMutex_);
  // syncing_ stays set from the acceptance of a call until its sync is done. syncCall_ would not
  // do for this test, because the thread empties it before the work starts.
  if (syncing_ || !syncThread_.joinable()) {
    // A sync is running (or cannot run): answered at once, with no arguments.
    conn.reply(call);
    return;
  }
  // Both are set under syncMutex_ before the wake-up, so the thread finds the call whether it was
  // already waiting or is just about to.
  syncing_ = true;
  syncCall_ = call;
  syncCv_.notify_one();
}

// Set, append and remove differ only in the modifier; the checks, the locking, the storing and the
// reply are shared in modifyDeviceTags.
std::string VodaTagSystem::onSetDeviceTags(const rapidjson::Value& params) {
  return modifyDeviceTags(params, &VodaTagSystem::doSetDeviceTagsUnlocked);
}

std::string VodaTagSystem::onAppendDeviceTags(const rapidjson::Value& params) {
  return modifyDeviceTags(params, &VodaTagSystem::doAppendDeviceTagsUnlocked);
}

std::string VodaTagSystem::onRemoveDeviceTags(const rapidjson::Value& params) {
  return modifyDeviceTags(params, &VodaTagSystem::doRemoveDeviceTagsUnlocked);
}

std::string VodaTagSystem::onGetTags() {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  open_reply(w, kOk, "Succeeded");
  w.Key("params");
  w.StartObject();
  w.Key("tags");
  w.StartArray();
  {
    corvex::MutexLock<corvex::Mutex> lk(tagMutex_);
    // The index holds no empty values and no names without devices, so a tag that has been removed
    // everywhere is not listed.
    for (const auto& kv : index_) write_str(w, kv.first);
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// Builds one member per requested id, in the order of the request. An unknown device is no error
// but gets an empty object, and an element that is not a string is left out.
std::string VodaTagSystem::onGetDeviceTags(const rapidjson::Value& params) {
  if (!params.IsArray())
    return standard_reply(kInvalidParam,
                          "Json object should contain key 'params' and it should be array.");
  if (params.Empty()) return standard_reply(kInvalidParam, "Size of device array shouldn't be 0.");
  rapidjson::StringBuffer sb;
  Writer w(sb);
  open_reply(w, kOk, "Succeeded");
  w.Key("params");
  w.StartObject();
  std::set<std::string> seen;
  {
    corvex::MutexLock<corvex::Mutex> lk(tagMutex_);
    for (const auto& e : params.GetArray()) {
      if (!e.IsString()) continue;
      const std::string id = json_str(e);
      // A repeated id is answered once, since a second member of the same name would make the JSON
      // object ambiguous.
      if (!seen.insert(id).second) continue;
      write_str(w, id);
      w.StartObject();
      auto it = deviceTags_.find(id);
      if (it != deviceTags_.end()) {
        for (const auto& kv : it->second) {
          // An empty value is a removal awaiting the sync; to callers the tag is already gone.
          if (kv.second.empty()) continue;
          write_str(w, kv.first);
          write_str(w, kv.second);
        }
      }
      w.EndObject();
    }
  }
  w.EndObject();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// Finds devices by counting, for each, how many of the wanted tags it has. Without an "operation"
// a device must have them all, as with "and".
std::string VodaTagSystem::onGetDeviceByTag(const rapidjson::Value& params) {
  if (!params.IsObject()) return standard_reply(kInvalidParam, "Key 'params' should be an object.");
  bool any = false;
  auto op = params.FindMember("operation");
  if (op != params.MemberEnd()) {
    if (!op->value.IsString())
      return standard_reply(kInvalidParam,
                            "Format of key 'operation' in 'params' should be string.");
    std::string o = json_str(op->value);
    // Lowered first, so "AND" or "Or" is accepted too.
    for (char& c : o) c = char(tolower((unsigned char)c));
    if (o != "and" && o != "or")
      return standard_reply(kInvalidParam, "Supported 'operation' are 'and' and 'or'.");
    any = o == "or";
  }
  auto tags = params.FindMember("tags");
  if (tags == params.MemberEnd() || !tags->value.IsObject())
    return standard_reply(kInvalidParam,
                          "Key 'tags' in 'params' should be json object (a.k.a. dictionary).");
  TagDict wanted;
  // Null is refused here, unlike in the modifying calls. An empty string passes the check but
  // matches nothing, because empty values are not in the index.
  if (!create_tag_dict(tags->value, false, wanted))
    return standard_reply(kInvalidParam,
                          "Format of key 'tags' in 'params' is not a acceptable json object.");

  std::set<std::string> found;
  {
    corvex::MutexLock<corvex::Mutex> lk(tagMutex_);
    // For {"a":"1","b":"2"}, a device with both tags counts 2 and one with just "a" counts 1.
    // "and" asks for 2 and takes the first, "or" takes both. A device without a match gets no
    // count, so an empty "tags" finds nothing under either operation.
    std::unordered_map<std::string, size_t> count;
    for (const auto& kv : wanted) {
      auto name = index_.find(kv.first);
      if (name == index_.end()) continue;
      auto value = name->second.find(kv.second);
      if (value == name->second.end()) continue;
      for (const auto& id : value->second) ++count[id];
    }
    for (const auto& c : count)
      if (any || c.second == wanted.size()) found.insert(c.first);
  }
  rapidjson::StringBuffer sb;
  Writer w(sb);
  open_reply(w, kOk, "Succeeded");
  w.Key("params");
  w.StartArray();
  // The set gives the ids in sorted order, independent of the hash order of the counts.
  for (const auto& id : found) write_str(w, id);
  w.EndArray();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// Replaces the tags of a device: {"a":"1","b":"2"} set to {"b":"3"} becomes {"a":"","b":"3"}. The
// limit applies to the new tags alone, not to old ones left as empty values, and it is tested
// before dict is touched.
int VodaTagSystem::doSetDeviceTagsUnlocked(TagDict& dict, const TagDict& tags, std::string& msg) {
  if (tags.size() > kMaxTagsPerDevice) {
    msg = "Number of keys of tags should below or equal to " + std::to_string(kMaxTagsPerDevice);
    return kInvalidParam;
  }
  // Tags that go stay as empty values, so that the next sync reports their removal.
  for (auto& kv : dict) kv.second.clear();
  for (const auto& kv : tags) dict[kv.first] = kv.second;
  return kOk;
}

// Adds or overwrites tags and leaves the others alone. An empty value is refused, because it would
// stand for a removal. The checks come before the first change, so a refusal leaves dict as it
// was.
int VodaTagSystem::doAppendDeviceTagsUnlocked(TagDict& dict, const TagDict& tags,
                                              std::string& msg) {
  if (tags.empty()) return kOk;
  std::set<std::string> names;
  for (const auto& kv : tags) {
    if (kv.first.empty() || kv.second.empty()) {
      msg = "Name and value of appended tags shouldn't be empty.";
      return kInvalidParam;
    }
    names.insert(kv.first);
  }
  // The set joins new names with those in use, so overwriting a tag does not count twice: a full
  // device can still change its values. Names with empty values are free and do not count.
  for (const auto& kv : dict)
    if (!kv.second.empty()) names.insert(kv.first);
  if (names.size() > kMaxTagsPerDevice) {
    msg = "Can't append tags to device: maximum number of tags reached.";
    return kInvalidParam;
  }
  for (const auto& kv : tags) dict[kv.first] = kv.second;
  return kOk;
}

// Only the names matter, so a request may give null as the value. A name the device lacks is
// ignored. The value is cleared and the entry kept, so that the next sync can report the removal.
int VodaTagSystem::doRemoveDeviceTagsUnlocked(TagDict& dict, const TagDict& tags, std::string&) {
  for (const auto& kv : tags) {
    auto it = dict.find(kv.first);
    if (it != dict.end()) it->second.clear();
  }
  return kOk;
}

// Common body of the three changing calls. Faults in the request itself refuse it as a whole
// before a device is touched; after that each device stands alone, so some may be changed while
// others end up in the failure list.
std::string VodaTagSystem::modifyDeviceTags(const rapidjson::Value& params, Modifier modifier) {
  if (!params.IsObject()) return standard_reply(kInvalidParam, "Key 'params' should be an object.");
  auto devices = params.FindMember("devices");
  if (devices == params.MemberEnd() || !devices->value.IsArray())
    return standard_reply(kInvalidParam,
                          "Key 'params' should contain key 'devices' and it should be array.");
  if (devices->value.Empty())
    return standard_reply(kInvalidParam, "Device list shouldn't be empty.");
  auto tags = params.FindMember("tags");
  if (tags == params.MemberEnd() || !tags->value.IsObject())
    return standard_reply(kInvalidParam,
                          "Key 'params' should contain key 'tags' and it should be object.");
  // Checked for the whole list beforehand, so a wrong element at its end cannot leave the devices
  // before it already changed.
  for (const auto& d : devices->value.GetArray())
    if (!d.IsString())
      return standard_reply(kInvalidParam,
                            "Key 'params' should contain key 'devices' and it should be string.");
  TagDict wanted;
  // Null counts as an empty value here, which suits a removal, where the value does not matter.
  if (!create_tag_dict(tags->value, true, wanted))
    return standard_reply(kInvalidParam,
                          "Format of key 'tags' in 'params' is not a acceptable json object.");

  std::vector<Failure> failures;
  std::set<std::string> failed;
  {
    // Held over the whole loop, so that reading, modifying and storing a device's tags is one step
    // to other threads, such as the clean-up after a sync.
    corvex::MutexLock<corvex::Mutex> lk(tagMutex_);
    for (const auto& d : devices->value.GetArray()) {
      const std::string id = json_str(d);
      auto fail = [&](int code, const std::string& m) {
        failures.push_back(Failure{id, code, m});
        failed.insert(id);
      };
      if (!is_valid_cloud_id(id)) {
        fail(kInvalidParam, id + " is not a valid Cloud ID.");
        continue;
      }
      // Without a lookup set through setDeviceExists no device counts as existing, and the request
      // fails for each one.
      if (!deviceExists_ || !deviceExists_(id)) {
        fail(kInvalidParam, "Device " + id + " does not exist.");
        continue;
      }
      auto cur = deviceTags_.find(id);
      // The modifier works on a copy; memory changes only in commitUnlocked, once the store has
      // taken the new text.
      TagDict dict = cur == deviceTags_.end() ? TagDict() : cur->second;
      std::string msg;
      const int rc = (this->*modifier)(dict, wanted, msg);
      if (rc != kOk) {
        SLOG_ERROR("Modifier returned error: %d: %s", rc, msg.c_str());
        fail(rc, msg);
        continue;
      }
      // Saves a write to the config store. It applies to known devices only: one without an entry
      // gets stored even when its dict is empty.
      if (cur != deviceTags_.end() && cur->second == dict) continue;  // nothing changed
      if (commitUnlocked(conn_, id, dict) != kOk)
        fail(kStorageFailed,
             "Unable to store device: " + id + " with tags: " + dict_json(dict) + ".");
    }
  }
  if (failures.empty()) return standard_reply(kOk);

  rapidjson::StringBuffer sb;
  Writer w(sb);
  // The outer code is the same for whatever reasons the devices failed; the code of each failure
  // stands in its "failed_message" entry.
  open_reply(w, kInvalidParam,
             "Unable to append tags to some devices, examine devices in returned "
             "structure['params']['failed_devices'].");
  w.Key("params");
  w.StartObject();
  w.Key("failed_devices");
  w.StartArray();
  // The ids come from a set, the messages from a list: a bad id given twice appears once in
  // "failed_devices" but twice in "failed_message". The two arrays therefore cannot be matched by
  // position.
  for (const auto& id : failed) write_str(w, id);
  w.EndArray();
  w.Key("failed_message");
  w.StartArray();
  for (const auto& f : failures) {
    open_reply(w, f.code, f.message);
    w.Key("params");
    w.StartObject();
    w.Key("device");
    write_str(w, f.device);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// Applies a deployment device by device and stops at the first one that fails. Devices before it
// keep their new tags, in the store and in memory. The caller gets the code and, if it passed a
// pointer, the text of that failure.
int VodaTagSystem::deployConfig(const std::string& text, std::string* message) {
  SLOG_INFO("VODA tag subsystem starts to process deployConfig.");
  std::string msg;
  rapidjson::Document d;
  int rc = check_deployment(text, d, msg);
  if (rc != kOk) {
    SLOG_ERROR("%s", msg.c_str());
    if (message) *message = msg;
    return rc;
  }
  corvex::MutexLock<corvex::Mutex> lk(tagMutex_);
  for (const auto& e : d["value"].GetArray()) {
    std::string pk, dn;
    // An entry that lacks one of its parts is passed over without failing the deployment.
    if (!string_member(e, "productKey", pk) || !string_member(e, "deviceName", dn) ||
        !e.HasMember("tags") || !e["tags"].IsArray())
      continue;
    TagDict tags;
    for (const auto& t : e["tags"].GetArray()) {
      std::string k, v;
      // An element without string "key" and "value" is skipped, and a key given twice keeps its
      // later value.
      if (string_member(t, "key", k) && string_member(t, "value", v)) tags[k] = v;
    }
    const std::string id = join_id(pk, dn);
    auto cur = deviceTags_.find(id);
    TagDict dict = cur == deviceTags_.end() ? TagDict() : cur->second;
    // A deployment replaces: tags the device had and the entry does not name turn into empty
    // values, to be reported as removed.
    rc = doSetDeviceTagsUnlocked(dict, tags, msg);
    if (rc != kOk) {
      // The old msg, the modifier's reason, is read into the new text before the assignment
      // replaces it.
      msg = "Unable to set tags for device with ProductKey " + pk + " and DeviceName " + dn +
            ", error code is: " + std::to_string(rc) + ", error message is: " + msg;
    } else {
      rc = commitUnlocked(conn_, id, dict);
      if (rc != kOk)
        msg = "Unable to store tags to ConfigManager for device with ProductKey " + pk +
              " and DeviceName " + dn + ", error code is: " + std::to_string(rc) +
              " tags are: " + dict_json(tags);
    }
    if (rc != kOk) {
      SLOG_ERROR("%s", msg.c_str());
      if (message) *message = msg;
      return rc;
    }
  }
  SLOG_ALWAYS("VODA tag subsystem successfully finished deployConfig.");
  return kOk;
}

// ----- synchronisation with the cloud -----

void VodaTagSystem::syncLoop() {
  // Locked and unlocked by hand, because the mutex must be free while a sync runs and held again
  // for the next wait. Each pass of the loop begins with it held.
  syncMutex_.lock();
  for (;;) {
    while (!syncStop_ && !syncCall_) syncCv_.wait(syncMutex_);
    // A stop takes precedence over a call that is waiting.
    if (syncStop_) break;
    Message call = std::move(syncCall_);
    // Leaves syncCall_ empty for certain, so the next wait does not find the same call again.
    syncCall_.reset();
    syncMutex_.unlock();
    std::string message;
    // Runs without syncMutex_, so that startSync can turn away further calls at once instead of
    // blocking the main loop until the cloud has answered.
    const int code = syncTagHandler(message);
    SLOG_INFO("%s", message.c_str());
    // The sync is over before its answer leaves: a caller that syncs again on receiving it is
    // not turned away.
    {
      corvex::MutexLock<corvex::Mutex> done(syncMutex_);
      syncing_ = false;
    }
    if (!call.no_reply()) {
      Message r = Message::reply_to(call);
      if (!r || !r.append(int32_t(code), message) || delegateSendMessage(syncConn_, r) != 0)
        SLOG_ERROR("Unable to send the reply of syncTag.");
    }
    syncMutex_.lock();
  }
  syncMutex_.unlock();
}

// Counts up before use, so the first message after initial has the id "1".
std::string VodaTagSystem::nextId() { return std::to_string(++messageCounter_); }

// Sends one request and waits for its answer, up to 10000 ms. True means that the cloud answered
// with code 200; everything else is logged and reads as not delivered, so the caller keeps its
// removals for another sync.
bool VodaTagSystem::sendToCloud(cloud_sync_handle_t handle, const std::string& request) {
  if (stopping_) return false;
  // The handles are null when the cloud set-up was not done or has been undone.
  if (!handle) {
    SLOG_ERROR("Cloud synchronisation is not set up; unable to send: %s", request.c_str());
    return false;
  }
  char* raw = nullptr;
  const int rc = cloud_sync_msg_report(handle, request.c_str(), &raw, kCloudReportTimeoutMs);
  if (rc != 0 || !raw) {
    SLOG_ERROR("Unable to report to cloud, error code: %d, origin request: %s", rc,
               request.c_str());
    return false;
  }
  const std::string reply = raw;
  free(raw);
  rapidjson::Document d;
  if (!parse_json(reply, d) || !d.IsObject()) {
    SLOG_ERROR("Unable to parse reply from cloud: %s", reply.c_str());
    return false;
  }
  if (!d.HasMember("code")) {
    SLOG_ERROR("Tag sync reply from cloud didn't contain \"code\": %s", reply.c_str());
    return false;
  }
  // GetInt on a value of another type would trip a RapidJSON assertion, so the type is tested
  // first.
  if (!d["code"].IsInt()) {
    SLOG_ERROR("\"code\" in cloud reply is not an int. origin reply: %s", reply.c_str());
    return false;
  }
  if (d["code"].GetInt() != 200) {
    SLOG_ERROR("Unable to sync with cloud, cloud replies code: %d", d["code"].GetInt());
    SLOG_ERROR("origin reply: %s origin request: %s", reply.c_str(), request.c_str());
    return false;
  }
  SLOG_INFO("Successfully sync tags with cloud.");
  return true;
}

namespace {

// One "thing.tag.post" message being filled: {"params": [tag entries], "id", "method"}.
class TagPost {
 public:
  TagPost() { start(); }

  void add(const std::string& name, const std::string& value, const std::string& modifyTime,
           const std::string& pk, const std::string& dn) {
    w_.StartObject();
    w_.Key("tagName");
    write_str(w_, name);
    w_.Key("tagValue");
    write_str(w_, value);
    w_.Key("status");
    // An empty value goes out as status 1, a tag with a value as status 0. This is how the cloud
    // hears of a removal.
    w_.Int(value.empty() ? 1 : 0);
    w_.Key("modifyTime");
    write_str(w_, modifyTime);
    w_.Key("productKey");
    write_str(w_, pk);
    w_.Key("deviceName");
    write_str(w_, dn);
    w_.EndObject();
    ++pending_;
  }
  size_t pending() const { return pending_; }
  // Closes the message under `id` and returns it; the next one starts empty.
  std::string take(const std::string& id) {
    w_.EndArray();
    w_.Key("id");
    write_str(w_, id);
    w_.Key("method");
    w_.String("thing.tag.post");
    w_.EndObject();
    // Copied out before the buffer is cleared for the next message.
    std::string text(sb_.GetString(), sb_.GetSize());
    sb_.Clear();
    // A writer that has finished its root value takes no second one until it is reset.
    w_.Reset(sb_);
    pending_ = 0;
    start();
    return text;
  }

 private:
  void start() {
    w_.StartObject();
    w_.Key("params");
    w_.StartArray();
  }

  rapidjson::StringBuffer sb_;
  // Has to stay below sb_: members are built in the order of their declaration, and the writer is
  // bound to the buffer.
  Writer w_{sb_};
  size_t pending_ = 0;
};

}  // namespace

// Reads all stored tags with their time stamps for one sync. Unlike loadTags it gives up at the
// first broken entry, so nothing is sent to the cloud from a list that could not be read in full.
int VodaTagSystem::readStoredTags(std::vector<StoredTags>& entries, std::string& message) {
  char* raw = nullptr;
  const std::string pattern = std::string(kTagKeyPrefix) + ".*";
  // A read that gives no list counts as nothing to sync: kOk with no entries, which ends the sync
  // early with this message.
  if (get_config_batch_with_ts(syncConn_.get(), pattern.c_str(), &raw, 1000) != 0 || !raw) {
    message = "Succeeded, but no tags in system.";
    return kOk;
  }
  const std::string text = raw;
  free(raw);
  rapidjson::Document d;
  if (!parse_json(text, d) || !d.IsArray()) {
    message = "Tag list in config-manager is not legal.";
    return kStorageFailed;
  }
  if (d.Empty()) {
    message = "Empty tag list, nothing to sync.";
    return kOk;
  }
  for (const auto& e : d.GetArray()) {
    StoredTags entry;
    const int rc = readStoredEntry(e, entry, message);
    if (rc != kOk) return rc;
    entries.push_back(std::move(entry));
  }
  return kOk;
}

// Turns one element of the store's answer into an entry. The checks run from the outside in,
// members first, then their types, then the tags inside the value text, since each needs the one
// before. On failure the entry may be half filled, and readStoredTags drops it.
int VodaTagSystem::readStoredEntry(const rapidjson::Value& e, StoredTags& entry,
                                   std::string& message) {
  if (!e.IsObject() || !e.HasMember("key") || !e.HasMember("value") || !e.HasMember("ts")) {
    message = "Illegal reply from config-manager, expecting keys: key, value, ts.";
    return kStorageFailed;
  }
  if (!e["key"].IsString() || !e["value"].IsString() || !e["ts"].IsUint64()) {
    message =
        "Illegal reply from config-manager, unexpected value type: key:string value:string "
        "ts:uint64_t.";
    return kStorageFailed;
  }
  const std::string key = json_str(e["key"]);
  rapidjson::Document v;
  if (!parse_json(json_str(e["value"]), v) || !v.IsObject()) {
    message = "Illegal reply from config-manager, unexpected key \"" + key +
              "\" should be a JSon string that represents a JSon object.";
    return kStorageFailed;
  }
  // The same 7 characters as in loadTags are cut off, so the ids match the keys of deviceTags_.
  entry.cloudId = key.size() > 7 ? key.substr(7) : std::string();
  entry.ts = e["ts"].GetUint64();
  for (const auto& t : v.GetObject()) {
    if (!t.value.IsString()) {
      message = "Illegal reply from config-manager, value of tag should be string.";
      return kStorageFailed;
    }
    const std::string name = json_str(t.name), value = json_str(t.value);
    if (!validTagName(name) || !validTagValue(value)) {
      message = "Illegal reply from config-manager, illegal format of key or value of tags.";
      return kStorageFailed;
    }
    entry.tags[name] = value;
  }
  return kOk;
}

// Sends the gateway's tags as one update for those with a value and one delete for the empty ones.
// {"room":"a","floor":""} gives an update with room = a and a delete that names floor. If one kind
// is missing, its message is not sent.
bool VodaTagSystem::reportGatewayTags(const StoredTags& e, Reported& reported) {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::pair<std::string, std::string>> removed;
  for (const auto& kv : e.tags) {
    if (kv.second.empty())
      removed.emplace_back(kv.first, std::string());
    else
      set.emplace_back(kv.first, kv.second);
  }
  if (!set.empty() &&
      !sendToCloud(updateHandle_,
                   deviceinfo_message(nextId(), "thing.deviceinfo.update", set, true)))
    return false;
  if (removed.empty()) return true;
  if (!sendToCloud(deleteHandle_,
                   deviceinfo_message(nextId(), "thing.deviceinfo.delete", removed, false)))
    return false;
  // Noted only after the cloud has accepted the delete, because clearEmptyTagUnlocked erases what
  // stands here.
  for (const auto& n : removed) reported[e.cloudId].insert(n.first);
  return true;
}

// Gathers the tags of many devices into posts and sends them. reported is filled as the tags are
// queued, before they are sent, so its content counts only when the result is true.
bool VodaTagSystem::reportTags(const std::vector<StoredTags>& entries, Reported& reported) {
  // Every message sent must succeed for the sync to count: a failed one keeps all removals
  // for the next sync instead of dropping the ones it carried.
  bool ok = true;
  TagPost post;
  for (const StoredTags& e : entries) {
    // Entries with time stamp 0 are not reported, and their empty values are not put into
    // reported, so these stay in place.
    if (e.ts != 0) {
      std::string pk, dn;
      // An id that cannot be split is sent whole as the product key.
      if (!split_id(e.cloudId, pk, dn)) pk = e.cloudId;
      if (pk == gatewayProductKey_ && dn == gatewayDeviceName_) {
        // The gateway's own tags are its device information, never tag posts.
        if (!reportGatewayTags(e, reported)) {
          ok = false;
          break;
        }
      } else {
        // The store has one time stamp per device, so all its tags carry the same modifyTime.
        const std::string ts = std::to_string(e.ts);
        for (const auto& kv : e.tags) {
          post.add(kv.first, kv.second, ts, pk, dn);
          if (kv.second.empty()) reported[e.cloudId].insert(kv.first);
        }
      }
    }
    // Tested after a whole entry, so the tags of a device are not spread over two posts and a post
    // can exceed the threshold by what the last device added. After a failure the loop goes on,
    // but the result stays false.
    if (post.pending() > kTagPostFlushAbove && !sendToCloud(postHandle_, post.take(nextId())))
      ok = false;
  }
  // The rest is held back once something has failed, since the next sync reads and reports
  // everything again.
  if (post.pending() > 0 && ok && !sendToCloud(postHandle_, post.take(nextId()))) ok = false;
  return ok;
}

// One complete sync: read the store, report to the cloud, then drop the reported removals. It
// works from the stored texts, not from deviceTags_, so tagMutex_ is free during the slow reports
// and tags can be queried and changed meanwhile.
int VodaTagSystem::syncTagHandler(std::string& message) {
  std::vector<StoredTags> entries;
  const int rc = readStoredTags(entries, message);
  // With no entries rc is kOk, and message already says why there was nothing to do.
  if (rc != kOk || entries.empty()) return rc;
  Reported reported;
  if (!reportTags(entries, reported)) {
    message = "Error occurred while updating device tags.";
    return kBridgeReplyUnreadable;
  }
  corvex::MutexLock<corvex::Mutex> lk(tagMutex_);
  clearEmptyTagUnlocked(reported);
  message = "Successfully synchronized tags with cloud.";
  return kOk;
}

// Erases reported removals from store and memory; the caller holds tagMutex_. The index needs no
// update, because it holds no empty values.
void VodaTagSystem::clearEmptyTagUnlocked(const Reported& reported) {
  // Only removals the cloud has been told of go: a tag removed while the sync ran stays
  // until the next one.
  for (const auto& r : reported) {
    auto it = deviceTags_.find(r.first);
    if (it == deviceTags_.end()) continue;
    TagDict dict = it->second;
    for (const auto& name : r.second) {
      auto t = dict.find(name);
      // The value is looked at again: if "room" was reported as removed but set to "b" during the
      // sync, it is no longer empty and stays.
      if (t != dict.end() && t->second.empty()) dict.erase(t);
    }
    if (dict == it->second) continue;
    const std::string text = dict_json(dict);
    // Runs on the sync thread and so uses its connection. Memory follows only after a successful
    // write; otherwise the empty values remain in both places and are reported again by the next
    // sync.
    if (write_tags(syncConn_, r.first, text) != 0) {
      SLOG_ERROR("Unable to store device: %s with tags: %s.", r.first.c_str(), text.c_str());
      continue;
    }
    it->second = std::move(dict);
  }
}

}  // namespace voda
