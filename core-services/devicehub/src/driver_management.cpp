/*
 * Answers bus calls that register, unregister and list drivers, and keeps the driver table in the
 * data store. A message filter on the main connection passes calls to the router, whose handlers
 * return reply text that answer() sends. The table lives in drivers_ under mutex_, is read from
 * the store by initial(), and is replaced only after a changed copy has been stored. deinitial()
 * takes the filter off again, and the destructor runs it too.
 */
#include "driver_management.h"

#include <errno.h>
#include <stdlib.h>

#include "json_util.h"
#include "main_connection_delegate.h"
#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

using corvex::bus::Connection;
using corvex::bus::Message;

namespace {

// Returning NOT_YET_HANDLED lets libdbus offer the message to the other filters and handlers on
// the connection, so calls the router does not know must not be claimed here.
DBusHandlerResult driver_filter(DBusConnection*, DBusMessage* m, void* data) {
  auto* self = static_cast<VodaDriverManagement*>(data);
  return self && self->dispatch(Message::ref(m)) ? DBUS_HANDLER_RESULT_HANDLED
                                                 : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// A decimal unsigned 64-bit number and nothing else.
bool parse_u64(const std::string& s, uint64_t& out) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. The digit check also keeps out
  // leading blanks and signs, which strtoull would accept; it would even wrap "-1" to that
  // maximum.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would fail
  // a good number. 18446744073709551616 passes the length check and is caught by ERANGE.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(s.c_str(), &end, 10);
  if (errno == ERANGE || *end) return false;
  out = v;
  return true;
}

// A stored number as an unsigned 64-bit value (stored tables may hold them as doubles).
bool number_u64(const rapidjson::Value& v, uint64_t& out) {
  if (v.IsUint64()) {
    out = v.GetUint64();
    return true;
  }
  // The upper bound is 2 to the power 64. Converting a negative or larger double to uint64_t would
  // be undefined, so the range is checked first; a fraction is cut off, and 12.0 gives 12.
  if (v.IsDouble() && v.GetDouble() >= 0 && v.GetDouble() < 18446744073709551616.0) {
    out = uint64_t(v.GetDouble());
    return true;
  }
  return false;
}

// Reads the request's {"params": {...}} object; empty with `reply` set on failure.
const rapidjson::Value* request_params(const Message& call, rapidjson::Document& d,
                                       std::string& reply) {
  std::string text, busError;
  if (!read_string_arg(call, text, &busError)) {
    SLOG_ERROR("Unable to parse request: %s", busError.c_str());
    reply = standard_reply(kInvalidParam, "Unable to parse request");
    return nullptr;
  }
  if (!parse_json(text, d)) {
    reply = standard_reply(kInvalidParam, "Request is not a valid json string");
    return nullptr;
  }
  // HasMember may only be asked of an object, so the type test has to come first.
  if (!d.IsObject() || !d.HasMember("params")) {
    reply = standard_reply(kInvalidParam, "Request should contain key 'params'");
    return nullptr;
  }
  // The result points into d, so the caller's document must outlive it. Its type is not checked
  // here; the handlers test IsObject() themselves.
  return &d["params"];
}

}  // namespace

VodaDriverManagement::VodaDriverManagement() : sst_(new DatastoreSst) { addRoutes(); }

VodaDriverManagement::~VodaDriverManagement() { deinitial(); }

int VodaDriverManagement::initial(Connection& main) {
  VodaModuleBase::initial(main);
  // The flag keeps a second initial() from adding the filter twice, in which case each call would
  // pass through it twice. If libdbus cannot add it the flag stays false, and a later initial()
  // tries again.
  if (main && !filterInstalled_)
    filterInstalled_ = dbus_connection_add_filter(main.get(), driver_filter, this, nullptr);
  // The result is that of the table load alone. It is kInternal when nothing has been stored yet,
  // although the filter may already be in place.
  return loadTable();
}

int VodaDriverManagement::deinitial() {
  // libdbus finds the filter by function and data pointer, so both must match those given to
  // add_filter. Left installed, it would be called with a pointer to a destroyed object.
  if (filterInstalled_ && main_ && *main_)
    dbus_connection_remove_filter(main_->get(), driver_filter, this);
  filterInstalled_ = false;
  return VodaModuleBase::deinitial();
}

int VodaDriverManagement::loadTable() {
  std::string text;
  if (!conn_ || sst_->get(conn_, kSstDriverTable, text) != kOk || text.empty()) return kInternal;
  rapidjson::Document d;
  if (!parse_json(text, d) || !d.IsObject()) return kInternal;
  SLOG_INFO("Loaded driver registration: %s", text.c_str());
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  for (const auto& m : d.GetObject()) {
    const rapidjson::Value& v = m.value;
    DriverRecord r;
    // An entry with a missing or mistyped field is skipped by itself, and the remaining drivers
    // still load.
    if (!v.IsObject() || !string_member(v, "LocalId", r.localId)) continue;
    auto type = v.FindMember("Type");
    auto first = v.FindMember("FirstRegisterEpoch");
    auto last = v.FindMember("LastRegisterEpoch");
    if (type == v.MemberEnd() || first == v.MemberEnd() || last == v.MemberEnd() ||
        !type->value.IsNumber() || !number_u64(first->value, r.firstRegisterEpoch) ||
        !number_u64(last->value, r.lastRegisterEpoch))
      continue;
    // A type stored as a double is cut to an integer, so 2.0 becomes 2.
    r.type = type->value.IsInt() ? type->value.GetInt() : int32_t(type->value.GetDouble());
    // The key is the member name from the stored object, not the LocalId inside it. Loaded entries
    // replace those with the same key and leave the others alone.
    drivers_[json_str(m.name)] = r;
  }
  return kOk;
}

// Returns a copy, so the caller can walk it without the mutex and sees no later changes.
std::map<std::string, DriverRecord> VodaDriverManagement::snapshot() {
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  return drivers_;
}

void VodaDriverManagement::addRoutes() {
  using corvex::bus::MethodInfo;
  const std::vector<corvex::bus::Arg> params = {{"params", "s"}};
  const std::vector<corvex::bus::Arg> ret = {{"return", "s"}};
  // An empty interface: the driver members are answered whatever interface a call names.
  router_.add(MethodInfo{"", "registerDriver", params, ret},
              [this](Connection& conn, const Message& call) {
                answer(conn, call, "registerDriver", [&] { return onRegisterDriver(call); });
              });
  router_.add(MethodInfo{"", "unregisterDriver", params, ret},
              [this](Connection& conn, const Message& call) {
                answer(conn, call, "unregisterDriver", [&] { return onUnregisterDriver(call); });
              });
  router_.add(MethodInfo{"", "getDriverList", {}, ret},
              [this](Connection& conn, const Message& call) {
                answer(conn, call, "getDriverList", [&] { return onGetDriverList(); });
              });
}

// Without a live main connection there is nowhere to send a reply, so the call is reported as not
// handled.
bool VodaDriverManagement::dispatch(const Message& call) {
  Connection* main = mainConnection();
  return main && *main && router_.dispatch(*main, call);
}

// Sends a reply whether the handler succeeds or not. When run_guarded reports a failure, the error
// text goes to the log and the caller gets only a general internal error.
void VodaDriverManagement::answer(Connection& conn, const Message& call, const char* member,
                                  const std::function<std::string()>& handler) {
  std::string reply, what;
  if (!corvex::bus::run_guarded([&] { reply = handler(); }, &what)) {
    SLOG_ERROR("Handler of %s failed: %s", member, what.c_str());
    reply = standard_reply(kInternal, "Internal error.");
  }
  send_text_reply(conn, call, reply);
}

// Writes the whole table as one object, for example
// {"drv":{"LocalId":"drv","Type":2,"FirstRegisterEpoch":100,"LastRegisterEpoch":250}}, the shape
// loadTable() reads. It takes the table as an argument so that a changed copy can be stored before
// drivers_ is touched; callers hold mutex_.
int VodaDriverManagement::storeUnlocked(const std::map<std::string, DriverRecord>& table) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  for (const auto& kv : table) {
    // The explicit length keeps an identifier with an embedded zero byte whole.
    w.Key(kv.first.c_str(), rapidjson::SizeType(kv.first.size()));
    w.StartObject();
    w.Key("LocalId");
    w.String(kv.second.localId.c_str(), rapidjson::SizeType(kv.second.localId.size()));
    w.Key("Type");
    w.Int(kv.second.type);
    w.Key("FirstRegisterEpoch");
    w.Uint64(kv.second.firstRegisterEpoch);
    w.Key("LastRegisterEpoch");
    w.Uint64(kv.second.lastRegisterEpoch);
    w.EndObject();
  }
  w.EndObject();
  if (!conn_) return kInternal;
  return sst_->set(conn_, kSstDriverTable, std::string(sb.GetString(), sb.GetSize()));
}

std::string VodaDriverManagement::onRegisterDriver(const Message& call) {
  SLOG_INFO("Handling registerDriver");
  rapidjson::Document d;
  std::string reply;
  const rapidjson::Value* p = request_params(call, d, reply);
  if (!p) return reply;
  if (!p->IsObject() || !p->HasMember("driverLocalId") || !p->HasMember("driverStartupTime"))
    return standard_reply(kInvalidParam,
                          "Key 'params' should contain keys:'driverLocalId' and "
                          "'driverStartupTime'");
  uint64_t startup = 0;
  // The startup time travels as text, so "100" is accepted and the JSON number 100 is refused. The
  // string tests come first because parse_u64() needs the text.
  if (!(*p)["driverLocalId"].IsString() || !(*p)["driverStartupTime"].IsString() ||
      !parse_u64(json_str((*p)["driverStartupTime"]), startup))
    return standard_reply(kInvalidParam,
                          "Type of value of 'driverLocalId' and 'driverStartupTime' is illegal");
  // A driver that names no type gets 2. This also applies when it registers again, so leaving out
  // driverType resets a type given earlier.
  int32_t type = 2;
  if (p->HasMember("driverType")) {
    if (!(*p)["driverType"].IsInt())
      return standard_reply(kInvalidParam, "Type of value of 'driverType' should be int");
    type = (*p)["driverType"].GetInt();
  }
  const std::string id = json_str((*p)["driverLocalId"]);

  // Held across the store as well: two registrations working from the same old table would
  // otherwise each write it without the other's driver.
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  std::map<std::string, DriverRecord> next = drivers_;
  auto it = next.find(id);
  if (it == next.end()) {
    DriverRecord r;
    r.localId = id;
    r.firstRegisterEpoch = startup;
    it = next.emplace(id, r).first;
  }
  // The first time is set only for a new entry, the last time on each registration. Registering
  // with "100" and then "250" leaves 100 and 250.
  it->second.lastRegisterEpoch = startup;
  it->second.type = type;
  const int rc = storeUnlocked(next);
  if (rc != kOk) {
    SLOG_ERROR("Unable to store driver table to SST (DataStore), error code: %d", rc);
    return standard_reply(kStorageFailed, "Unable to store driver table to SST (DataStore).");
  }
  // Reached only once the store has accepted the new table, so after a failure memory still holds
  // the old one.
  drivers_.swap(next);
  reply = standard_reply(kOk, "succeeded");
  SLOG_INFO("Reply string: %s", reply.c_str());
  return reply;
}

std::string VodaDriverManagement::onUnregisterDriver(const Message& call) {
  SLOG_INFO("Handling unregisterDriver");
  rapidjson::Document d;
  std::string reply;
  const rapidjson::Value* p = request_params(call, d, reply);
  if (!p) return reply;
  if (!p->IsObject() || !p->HasMember("driverLocalId"))
    return standard_reply(kInvalidParam, "Key 'params' should contain keys:'driverLocalId'");
  if (!(*p)["driverLocalId"].IsString())
    return standard_reply(kInvalidParam, "Type of value of 'driverLocalId' should be string.");
  const std::string id = json_str((*p)["driverLocalId"]);

  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  // An unknown driver is already in the state asked for, so the answer is success and nothing is
  // written.
  if (!drivers_.count(id)) {
    SLOG_WARN("Trying to unregister an unregistered / haven't seen driver");
    return standard_reply(kOk, "succeeded");
  }
  std::map<std::string, DriverRecord> next = drivers_;
  // The entry is erased from the copy, so a failed store leaves the driver registered in memory.
  next.erase(id);
  const int rc = storeUnlocked(next);
  if (rc != kOk) {
    SLOG_ERROR("Unable to store driver table to SST (DataStore), error code: %d", rc);
    return standard_reply(kStorageFailed, "Unable to store driver table to SST (DataStore).");
  }
  drivers_.swap(next);
  return standard_reply(kOk, "succeeded");
}

std::string VodaDriverManagement::onGetDriverList() {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  open_reply(w, kOk, "success");
  w.Key("params");
  w.StartArray();
  {
    // The mutex covers only the walk over drivers_; finishing the text needs no lock.
    corvex::MutexLock<corvex::Mutex> lk(mutex_);
    for (const auto& kv : drivers_) {
      w.StartArray();
      w.String(kv.second.localId.c_str(), rapidjson::SizeType(kv.second.localId.size()));
      w.Int(kv.second.type);
      // The time goes out as text, the same form registerDriver takes it in. An entry looks like
      // ["drv",2,"250"].
      const std::string last = std::to_string(kv.second.lastRegisterEpoch);
      w.String(last.c_str(), rapidjson::SizeType(last.size()));
      w.EndArray();
    }
  }
  w.EndArray();
  // Closes the object that open_reply() left open.
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

}  // namespace voda
