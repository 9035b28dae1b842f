// The registration module's frame: start-up loading, method dispatch, switches and the
// listeners for bus names and cloud bridge signals.
#include "device_register.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "config_manager_client.h"
#include "device_db.h"
#include "identifiers.h"
#include "json_util.h"
#include "main_connection_delegate.h"
#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

using corvex::bus::Connection;
using corvex::bus::Error;
using corvex::bus::Message;

namespace {

// Filters run inside libdbus, which is C: whatever a handler throws stops at these edges (the
// method handlers answer for themselves in handleCall).
DBusHandlerResult guarded(const std::function<DBusHandlerResult()>& f) {
  // This default is what libdbus gets when `f` throws before its result is assigned, so a failed
  // filter leaves the message to the filters after it.
  DBusHandlerResult r = DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  std::string what;
  if (!corvex::bus::run_guarded([&] { r = f(); }, &what))
    SLOG_ERROR("Filter failed: %s", what.c_str());
  return r;
}

// `self` is the user data given when the filter was added. With a null module the interface's
// method calls still get an answer, while signals and other interfaces pass on untouched.
DBusHandlerResult dispatch_unguarded(VodaRegisterRecipient* self, DBusMessage* m) {
  Message msg = Message::ref(m);
  if (!self) {
    // Bound to no module: every call of the interface is answered as not ready.
    if (msg.type() == DBUS_MESSAGE_TYPE_METHOD_CALL && msg.interface() == kServiceInterface) {
      MainConnectionDelegate* frame = MainConnectionDelegate::attached();
      Connection* main = frame ? frame->main() : nullptr;
      if (main)
        send_text_reply(*main, msg,
                        standard_reply(kInternal, "Internal error: VODA is not ready."));
      // Handled even when there was no connection to answer on. Passing the call on could let
      // libdbus answer it with its own unknown-method error, on top of the text reply.
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  return self->dispatch(msg) ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult dispatcher_filter(DBusConnection*, DBusMessage* m, void* data) {
  return guarded([&] { return dispatch_unguarded(static_cast<VodaRegisterRecipient*>(data), m); });
}

DBusHandlerResult name_owner_filter(DBusConnection*, DBusMessage* m, void* data) {
  auto* self = static_cast<VodaRegisterRecipient*>(data);
  guarded([&] {
    if (self) self->handleNameOwnerChanged(Message::ref(m));
    // Later filters may want the same signal.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  });
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Unlike the name-owner filter, this one reports the signals it recognises as handled, which ends
// their way through the filter chain. Only members that handleBridgeSignal returns false for reach
// later filters.
DBusHandlerResult bridge_signal_filter(DBusConnection*, DBusMessage* m, void* data) {
  auto* self = static_cast<VodaRegisterRecipient*>(data);
  return guarded([&] {
    return self && self->handleBridgeSignal(Message::ref(m)) ? DBUS_HANDLER_RESULT_HANDLED
                                                             : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  });
}

// C callback that loadSwitches registers with the module as `user`. The value is applied first and
// logged afterwards, and the module's code goes back to the config manager unchanged.
int gConfigModifiedHandler(const char* key, const char* value, void* user) {
  auto* self = static_cast<VodaRegisterRecipient*>(user);
  if (!self) return kInvalidParam;
  int rc = self->configModifiedHandler(key, value);
  // Trinity lists carry device secrets: their values never reach the log.
  const std::string shown = key && value && strncmp(key, "gw_voda_devicetuple", 19) == 0
                                ? "<" + std::to_string(strlen(value)) + " bytes of trinities>"
                                : std::string(value ? value : "");
  // `key` can be printed without a null check here: configModifiedHandler returns kInvalidParam
  // for a null key or value, so kOk implies both were present. The failure branch has no such
  // guarantee.
  if (rc == kOk)
    SLOG_INFO("Config manager callback SUCCEEDED:  %s = %s", key, shown.c_str());
  else
    SLOG_ERROR("Config manager callback FAILED: Unable to set %s to %s", key ? key : "",
               shown.c_str());
  return rc;
}

using Handler = int (VodaRegisterRecipient::*)(const Message&, std::string&);

// Row flags: how a member appears in the introspection document.
enum : unsigned {
  kNoParams = 1,    // no "params" argument, only "return"
  kDeprecated = 2,  // annotated "org.freedesktop.DBus.Deprecated"
  kUnlisted = 4,    // answered but not listed
};

// One row drives three things: the introspection document, the router rows and the lookup in
// handleCall. A row with a null handler is skipped by the last two, and a kUnlisted row only by
// the first.
struct MethodRow {
  const char* member;
  // Null: the member is listed, but not answered by this module.
  Handler handler;
  unsigned flags = 0;
};

// Every member of "iot.dmp.voda", in the order of the introspection document, which is
// generated from this table.
const std::vector<MethodRow>& handler_table() {
  static const std::vector<MethodRow> table = {
      {"connect", &VodaRegisterRecipient::onConnect},
      {"disconnect", &VodaRegisterRecipient::onDisconnect},
      {"authorizeDevice", &VodaRegisterRecipient::onAuthorizeDevice},
      {"unauthorizeDevice", &VodaRegisterRecipient::onUnauthorizeDevice},
      {"registerDevice", &VodaRegisterRecipient::onRegisterDevice, kDeprecated},
      {"unregisterDevice", &VodaRegisterRecipient::onUnregisterDevice, kDeprecated},
      {"startupDevice", &VodaRegisterRecipient::onStartupDevice, kDeprecated},
      {"shutdownDevice", &VodaRegisterRecipient::onShutdownDevice, kDeprecated},
      {"getDeviceProfile", &VodaRegisterRecipient::onGetDeviceProfile, kDeprecated},
      {"getDeviceList", &VodaRegisterRecipient::onGetDeviceList},
      {"getLocalDeviceLastSeenTime", &VodaRegisterRecipient::onGetLocalDeviceLastSeenTime},
      {"getLocalDeviceState", &VodaRegisterRecipient::onGetLocalDeviceState},
      {"getDeviceState", &VodaRegisterRecipient::onGetDeviceState},
      {"allocateDeviceNameAndAuthorizeAsLocalId", &VodaRegisterRecipient::onAllocateDeviceName},
      {"getDeviceTags", nullptr},
      {"setDeviceTags", nullptr},
      {"appendDeviceTags", nullptr},
      {"removeDeviceTags", nullptr},
      {"registerDriver", nullptr},
      {"unregisterDriver", nullptr},
      {"getTags", nullptr, kNoParams},
      {"getDriverList", nullptr, kNoParams},
      {"getLocalDeviceList", &VodaRegisterRecipient::onGetLocalDeviceList, kUnlisted},
      {"importDeviceTrinity", &VodaRegisterRecipient::onImportDeviceTrinity, kUnlisted},
  };
  return table;
}

// Shared by the introspection document and the router, so both describe a member with the same
// signature. For example, "getTags" carries kNoParams and gets no input argument, only the string
// "return".
corvex::bus::MethodInfo info_of(const MethodRow& row) {
  corvex::bus::MethodInfo m;
  m.iface = kServiceInterface;
  m.member = row.member;
  if (!(row.flags & kNoParams)) m.in = {{"params", "s"}};
  m.out = {{"return", "s"}};
  m.deprecated = row.flags & kDeprecated;
  return m;
}

// Runs `handler` for `call`; no exception leaves it: anything unexpected becomes an
// invalid-parameter answer.
void run_handler(VodaRegisterRecipient* self, Handler handler, const Message& call,
                 std::string& reply) {
  // Cleared first because an empty reply has a meaning: the answer comes later from a job
  // callback. The handler's return code is not looked at; only the text in `reply` counts.
  reply.clear();
  std::string what;
  if (!corvex::bus::run_guarded([&] { (self->*handler)(call, reply); }, &what)) {
    SLOG_ERROR("Handler of %s failed: %s", call.member().c_str(), what.c_str());
    // Replaces whatever the handler had written before it threw, so the caller gets one complete
    // answer instead of a fragment or silence.
    reply = standard_reply(kInvalidParam, "Invalid parameter.");
  }
}

}  // namespace

// Static and built from the table alone, so the document can be produced without a module
// instance.
std::string VodaRegisterRecipient::introspectionXml() {
  std::vector<corvex::bus::MethodInfo> methods;
  for (const MethodRow& row : handler_table())
    if (!(row.flags & kUnlisted)) methods.push_back(info_of(row));
  return corvex::bus::introspection_xml(
      methods, {{kServiceInterface, "deviceStateChanged", {{"state", "s"}}}});
}

VodaRegisterRecipient::VodaRegisterRecipient()
    : sst_(new DatastoreSst), delegate_(new VodaDeviceOnlineDelegate) {
  // Done in the body and not in the initialiser list because devices_ is declared after delegate_
  // and does not exist yet while delegate_ is being initialised.
  delegate_->setRecordMutex(devices_.recordMutex());
  // The members this module answers; the others of the table belong to the tag and driver
  // modules, which have their own rows.
  for (const MethodRow& row : handler_table()) {
    if (!row.handler) continue;
    const Handler handler = row.handler;
    // The row keeps `this` and a copy of the member pointer. That holds because router_ is a
    // member and cannot outlive the module.
    router_.add(info_of(row), [this, handler](Connection& conn, const Message& call) {
      std::string reply;
      run_handler(this, handler, call, reply);
      // An empty reply is sent later, by the callback of the job the handler queued.
      if (!reply.empty()) send_text_reply(conn, call, reply);
    });
  }
}

// Members are destroyed in reverse order of declaration, so devices_ and the tables would go
// before delegate_. Leaving the stop to delegate_'s own destructor would let a running callback
// use destroyed tables. This can follow an earlier deinitial(), so the delegate's stop has to bear
// a second call.
VodaRegisterRecipient::~VodaRegisterRecipient() {
  // The workers run callbacks into this module: stop them before the tables go.
  delegate_->deinitial();
}

// libdbus finds a filter by its function and user data together, so each pair must match the one
// added in initial(). Clearing the flag makes a second call do nothing.
void VodaRegisterRecipient::releaseFilters() {
  if (filtersInstalled_ && main_ && *main_) {
    dbus_connection_remove_filter(main_->get(), dispatcher_filter, this);
    dbus_connection_remove_filter(main_->get(), name_owner_filter, this);
    dbus_connection_remove_filter(main_->get(), bridge_signal_filter, this);
  }
  filtersInstalled_ = false;
}

int VodaRegisterRecipient::deinitial() {
  delegate_->deinitial();
  return VodaModuleBase::deinitial();
}

// The base class goes first because the loading steps below use conn_. Its code is the only one
// returned: a failed load, match rule or subscription does not stop the start.
int VodaRegisterRecipient::initial(Connection& main) {
  int rc = VodaModuleBase::initial(main);
  if (main) {
    DBusConnection* c = main.get();
    // libdbus runs filters in the order they were added, so the method dispatcher sees each
    // message before the two signal listeners.
    filtersInstalled_ = dbus_connection_add_filter(c, dispatcher_filter, this, nullptr) &&
                        dbus_connection_add_filter(c, name_owner_filter, this, nullptr) &&
                        dbus_connection_add_filter(c, bridge_signal_filter, this, nullptr);
    for (const char* rule :
         {"type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
          "type='signal',interface='iot.bridge.mqtt',member='cloudConnectivityEvent'",
          "type='signal',interface='iot.bridge.mqtt',member='proxyErrorEvent'"}) {
      Error err;
      if (!main.add_match(rule, err))
        SLOG_ERROR("unable to add match rule: [ %s ] DBus error: %s, %s", rule, err.name(),
                   err.message());
    }
  }
  // The order matters. Recovery runs before any table is read, so that the loads see its result,
  // and completeDeviceInfo runs after the trinities, assignments and device records because it
  // joins all three.
  recoverInterruptedDeployment();
  loadDeviceTrinity();
  loadLocalIdAssignmentTable();
  loadDeviceInfo();
  loadProductProfile();
  loadSwitches();
  completeDeviceInfo();

  initialOwnerList();
  // The delegate starts before the bridge is asked, because askGatewayNetState may call
  // cloudConnected at once. By then the records are complete and the bus owners have been asked
  // for.
  delegate_->initial(main, 1);
  askGatewayNetState();
  return rc;
}

// Finds the row by a linear search and leaves the reply to the caller. Members listed with a null
// handler return false, just like unknown ones.
bool VodaRegisterRecipient::handleCall(const Message& call, std::string& reply) {
  if (call.type() != DBUS_MESSAGE_TYPE_METHOD_CALL || call.interface() != kServiceInterface)
    return false;
  const std::string member = call.member();
  for (const MethodRow& row : handler_table()) {
    if (row.handler && member == row.member) {
      run_handler(this, row.handler, call, reply);
      return true;
    }
  }
  return false;
}

bool VodaRegisterRecipient::dispatch(const Message& call) {
  // Only calls that name the interface are this module's.
  if (call.type() != DBUS_MESSAGE_TYPE_METHOD_CALL || call.interface() != kServiceInterface)
    return false;
  // The router sends the answer itself through the lambda set up in the constructor. Without a
  // main connection the handler still runs, with its effects, but its reply text is dropped.
  if (main_ && *main_) return router_.dispatch(*main_, call);
  std::string unsent;
  return handleCall(call, unsent);
}

// ----- loading -----

int VodaRegisterRecipient::loadDeviceTrinity() {
  size_t skipped = 0;
  const StoredMap r = trinity_.load(conn_, &skipped);
  if (r == StoredMap::kAbsent) {
    SLOG_WARN("Unable to get reply from SST.\n");
    return kStorageFailed;
  }
  if (r == StoredMap::kNotJson) {
    SLOG_ERROR("Information stored in SST is not a valid json string.\n");
    return kInternal;
  }
  // Two cases share this log line. A value that is not an object returns at once, while skipped
  // entries fall through to the final return: with `skipped` at 2 the result is kStorageFailed,
  // with 0 it is kOk.
  if (r == StoredMap::kNotObject || skipped) {
    SLOG_ERROR("Information stored in SST cannot be convert to string map.\n");
    if (r == StoredMap::kNotObject) return kStorageFailed;
  }
  return skipped ? kStorageFailed : kOk;
}

int VodaRegisterRecipient::loadLocalIdAssignmentTable() {
  std::vector<std::string> assigned;
  const int rc = assignments_.load(conn_, &assigned);
  if (rc != kOk) return rc;
  // Grouped by product key so that each pool is repaired in one call. Two assigned names "a" and
  // "b" of product "pk1" become one takeAll for "pk1" with both names. Identifiers that do not
  // split are left out.
  std::map<std::string, std::vector<std::string>> assignedNames;
  for (const std::string& cloudId : assigned) {
    std::string pk, dn;
    if (split_id(cloudId, pk, dn)) assignedNames[pk].push_back(dn);
  }
  // A name is never both assigned and available: repair pools a crash may have left behind.
  corvex::MutexLock<corvex::Mutex> lk(pool_.mutex());
  for (const auto& p : assignedNames)
    if (is_valid_product_key(p.first)) pool_.takeAll(conn_, p.first, p.second);
  return kOk;
}

int VodaRegisterRecipient::loadDeviceInfo() { return devices_.load(); }

int VodaRegisterRecipient::loadProductProfile() {
  // Created before the select so that a database without the table does not fail the read.
  if (device_db_create_profile_table() != 0) {
    SLOG_ERROR("Unable to create table %s\n", kDevProfileTable);
    return kStorageFailed;
  }
  // Rows are collected first and entered afterwards, so profileMutex_ is not held during the
  // database read and a failed read leaves profiles_ untouched.
  std::vector<std::pair<std::string, std::string>> rows;
  int rc = device_db_select(kDevProfileTable, {"profile_hash", "profile_content"},
                            [&](const std::map<std::string, std::string>& r) {
                              auto h = r.find("profile_hash");
                              auto c = r.find("profile_content");
                              if (h != r.end() && c != r.end())
                                rows.emplace_back(h->second, c->second);
                            });
  if (rc != 0) {
    SLOG_ERROR("Error occurred while loading device profile.\n");
    return kStorageFailed;
  }
  corvex::MutexLock<corvex::Mutex> lk(profileMutex_);
  for (auto& r : rows) profiles_[r.first] = r.second;
  return kOk;
}

void VodaRegisterRecipient::loadSwitches() {
  // Returns true only when the service gave a value. `out` keeps its old content otherwise, and
  // the C string handed back is freed here after copying.
  auto read = [&](const char* key, std::string& out) {
    char* v = nullptr;
    if (get_config(conn_.get(), key, &v, 1000) != 0 || !v) return false;
    out = v;
    free(v);
    return true;
  };
  std::string value;
  // Both a missing and an unusable entry lead to the default. If the stored value is "yes",
  // configModifiedHandler returns kInvalidParam, the switch is turned on and "on" is written back,
  // so the stored entry and the switch agree.
  if (!read("gw_voda_autoauth", value) ||
      configModifiedHandler("gw_voda_autoauth", value.c_str())) {
    autoAuth_.store(true);
    set_config(conn_.get(), "gw_voda_autoauth", "on", 10000);
  }
  // Same scheme with the opposite default: without a valid entry dynamic registration is off, and
  // "off" is stored.
  if (!read("gw_voda_dyreg", value) || configModifiedHandler("gw_voda_dyreg", value.c_str())) {
    dynReg_.store(false);
    set_config(conn_.get(), "gw_voda_dyreg", "off", 10000);
  }
  // No default here: without an entry there is nothing to merge. The result is not checked, so a
  // bad list does not stop the start.
  if (read("gw_voda_devicetuple", value))
    configModifiedHandler("gw_voda_devicetuple", value.c_str());

  // Notifications arrive on the main connection, while the reads above use conn_. A failed
  // subscription is only logged, and the remaining keys are still tried.
  if (main_ && *main_) {
    const struct {
      const char* key;
      int flag;
    } subs[] = {{"gw_voda_autoauth", 0},
                {"gw_voda_dyreg", 0},
                {"gw_voda_devicetuple", 1},
                {"gw_voda_devicetuple_cloud", 1}};
    for (const auto& s : subs) {
      int rc = subscribe_config(main_->get(), kServiceName, s.key, s.flag, 1000);
      if (rc != 0) SLOG_WARN("Unable to subscribe %s: %d", s.key, rc);
    }
    add_notify_config_callback(main_->get(), gConfigModifiedHandler, this);
  }
  if (read("gw_system_productkey", value)) gatewayProductKey_ = value;
  if (read("gw_system_devicename", value)) gatewayDeviceName_ = value;
}

// Joins the loaded tables in two passes: the first fills in the cloud identity of stored records,
// the second creates records for assignments that have none. Trinity lookups happen with the
// device table locked, which fits the documented mutex order.
void VodaRegisterRecipient::completeDeviceInfo() {
  const auto assigned = assignments_.snapshot();
  corvex::MutexLock<DeviceTable> dl(devices_);
  for (const auto& d : devices_.all()) {
    auto a = assigned.find(d.first);
    if (a == assigned.end()) continue;
    std::string pk, dn;
    if (!split_id(a->second, pk, dn)) continue;
    // For an assignment from "pk1_L1" to "pk1_cam", the record under "pk1_L1" gets the name "cam"
    // and the secret stored for "pk1" and "cam".
    d.second->authorized = 1;
    d.second->deviceName = dn;
    getDeviceTrinity(pk, dn, &d.second->deviceSecret);
  }
  for (const auto& a : assigned) {
    if (devices_.contains(a.first)) continue;
    auto rec = std::make_shared<VodaDevicePrototype>();
    std::string cpk, dn;
    // Both identifiers must split before the record enters the table, so a malformed assignment
    // leaves no half-filled record behind.
    if (!split_id(a.first, rec->productKey, rec->localId) || !split_id(a.second, cpk, dn)) continue;
    rec->deviceName = dn;
    rec->authorized = 1;
    // The secret is looked up under the product key of the cloud identifier, while the record
    // keeps the one from its local key.
    getDeviceTrinity(cpk, dn, &rec->deviceSecret);
    devices_.slot(a.first) = rec;
  }
  SLOG_INFO("Current known devices:");
  for (const auto& d : devices_.all()) {
    const VodaDevicePrototype& r = *d.second;
    // The device secret is deliberately absent from this listing; keep it out when adding fields.
    SLOG_INFO("\nProductKey: %s\nDeviceName: %s\nLocalId: %s\nAuthorized: %d\nLastSeenEpoch: %lld",
              r.productKey.c_str(), r.deviceName.c_str(), r.localId.c_str(), r.authorized,
              static_cast<long long>(r.lastSeenEpoch));
  }
}

// ----- switches -----

int VodaRegisterRecipient::configModifiedHandler(const char* key, const char* value) {
  // Used both for the start-up values and for later notifications, so both follow the same rules.
  if (!key || !value) return kInvalidParam;
  const std::string k = key, v = value;
  if (k == "gw_voda_autoauth" || k == "gw_voda_dyreg") {
    // Only the exact texts "on" and "off" are accepted. Something like "ON" returns kInvalidParam
    // and leaves the switch as it was. The switches are atomic, so readers need no mutex.
    std::atomic<bool>& sw = k == "gw_voda_autoauth" ? autoAuth_ : dynReg_;
    if (v == "on") {
      sw.store(true);
      return kOk;
    }
    if (v == "off") {
      sw.store(false);
      return kOk;
    }
    return kInvalidParam;
  }
  if (k == "gw_voda_devicetuple" || k == "gw_voda_devicetuple_cloud") return trinityListModified(v);
  return kInvalidParam;
}

// ----- bus names -----

bool VodaRegisterRecipient::deviceCloudIdsOnTheBus(std::vector<std::string>& cloudIds) {
  if (BusOwners::deviceCloudIds(conn_, cloudIds)) return true;
  SLOG_ERROR("Unable to list bus names, code %d.", kNameListFailed);
  return false;
}

void VodaRegisterRecipient::initialOwnerList() {
  std::string known;
  if (!busOwners_.learn(conn_, known)) {
    SLOG_ERROR("Unable to list bus names.");
    return;
  }
  SLOG_INFO("Currently known bus names: %s", known.c_str());
}

// The connectivity signal tells of changes only, so the state at start has to be asked for. A
// failed call or a reply without a string leaves the cloud state as it is.
void VodaRegisterRecipient::askGatewayNetState() {
  Message m =
      Message::method_call(kBridgeName, kBridgePath, kBridgeInterface, "getGatewayNetState");
  Error err;
  Message r = conn_.call(m, 2000, err);
  if (!r) {
    SLOG_ERROR("Unable to get getGatewayNetState from bridge: %s %s", err.name(), err.message());
    return;
  }
  std::string state;
  corvex::bus::Reader rd(r);
  if (!rd.next_string(state)) {
    SLOG_ERROR("Unable to get args from reply of getGatewayNetState: %s %s",
               "org.freedesktop.DBus.Error.InvalidArgs", "no string argument");
    return;
  }
  // Compares the first nine characters, so "connected" with text after it also counts, while
  // "disconnected" does not because it begins with "disconnec". The signal handler compares the
  // whole string instead.
  if (state.compare(0, 9, "connected") == 0) cloudConnected();
}

// The bus sends the name, the old owner and the new owner; an empty new owner means the name was
// given up. Drivers are tracked in both directions, devices and the bridge only when they lose
// their name.
bool VodaRegisterRecipient::handleNameOwnerChanged(const Message& m) {
  if (!m.is_signal("org.freedesktop.DBus", "NameOwnerChanged")) return false;
  corvex::bus::Reader rd(m);
  std::string name, oldOwner, newOwner;
  if (!rd.next_string(name) || !rd.next_string(oldOwner) || !rd.next_string(newOwner)) return true;
  const size_t driverPrefix = strlen(kDriverNamePrefix);
  const size_t devicePrefix = strlen(kDeviceNamePrefix);
  if (name.compare(0, driverPrefix, kDriverNamePrefix) == 0) {
    const std::string driver = name.substr(driverPrefix);
    // Recorded before the offline handling, so the owner table already shows the driver gone when
    // its devices are taken offline. A name that passes straight to another owner has a non-empty
    // `newOwner` and triggers no offline handling.
    busOwners_.ownerChanged(driver, newOwner);
    if (newOwner.empty()) {
      SLOG_INFO("Driver %s is offline, starting to get devices offline.", driver.c_str());
      driverOfflineHandler(driver);
    }
  } else if (name.compare(0, devicePrefix, kDeviceNamePrefix) == 0 && newOwner.empty()) {
    SLOG_INFO("Device lost name: %s, calling shutdownDeviceHandler", name.c_str());
    std::string reply;
    // No caller is waiting for an answer, hence the empty message and a reply that is thrown away.
    shutdownDevice(name.substr(devicePrefix), Message(), reply);
  } else if (name.compare(0, strlen(kBridgeName), kBridgeName) == 0 && newOwner.empty()) {
    SLOG_WARN("Proxy is down, set all devices' cloud online state = offline");
    cloudDisconnected();
  }
  return true;
}

// True means the signal was recognised, even if its arguments were unusable; such signals are
// dropped here and, mostly, logged.
bool VodaRegisterRecipient::handleBridgeSignal(const Message& m) {
  if (m.type() != DBUS_MESSAGE_TYPE_SIGNAL || m.interface() != kBridgeInterface) return false;
  const std::string member = m.member();
  corvex::bus::Reader rd(m);
  if (member == "cloudConnectivityEvent") {
    std::string state;
    if (!rd.next_string(state)) {
      SLOG_ERROR("cloudConnectivityEvent: received nullptr.");
    } else if (state == "connected") {
      SLOG_INFO("Processing cloudConnectivityEvent connected");
      cloudConnected();
    } else if (state == "disconnected") {
      cloudDisconnected();
    } else {
      SLOG_WARN("unknown cloudConnectivityEvent state: %s.", state.c_str());
    }
    return true;
  }
  if (member == "proxyErrorEvent") {
    // Preset because the read results are not checked: an event without arguments is logged with
    // code 0 and an empty text.
    int32_t code = 0;
    std::string text;
    rd.next_int32(code);
    rd.next_string(text);
    SLOG_WARN("Received proxyErrorEvent from iot.bridge.mqtt: [%d] %s", code, text.c_str());
    return true;
  }
  // Shared by "errorEvent" and "subChannelDown". A cloud identifier with no assignment or no
  // record is ignored.
  auto queueLogin = [&](const std::string& cloudId) {
    // Queued under the device-table mutex, like every other cloud job of a record.
    corvex::MutexLock<DeviceTable> lk(devices_);
    DevicePtr rec = recordByCloudIdLocked(cloudId);
    if (!rec) return;
    // Set before the job is queued, because a log-in that succeeds counts only while it is still
    // requested.
    rec->setLoginRequested(true);
    SLOG_INFO("Device cloudId: %s is offline, make it log in to the cloud.", cloudId.c_str());
    // The callback normally runs on a worker, but on this thread when the job is refused, and then
    // with the device table still locked. The recursive mutex is what allows that. It captures
    // `this`, one more reason to stop the delegate before the module goes.
    delegate_->queueJob(kJobLogin, rec, 2000, [this](Connection& c, const JobResult& job) {
      const DevicePtr& r = job.record;
      const int result = job.code;
      loginCallback(c, result, r);
    });
  };

  if (member == "errorEvent") {
    std::string text;
    if (!rd.next_string(text)) return true;
    rapidjson::Document d;
    if (!parse_json(text, d)) {
      SLOG_ERROR("iot.bridge.mqtt.errorEvent message is not a valid json: %s.", text.c_str());
      return true;
    }
    const rapidjson::Value* params = nullptr;
    // `params` and later `data` point into `d`, so they are valid only as long as this document
    // lives.
    if (d.IsObject() && d.HasMember("params") && d["params"].IsObject()) params = &d["params"];
    if (!params || !params->HasMember("code") || !(*params)["code"].IsInt()) {
      SLOG_ERROR(
          "Failed to process errorEvent message, the message did not follow the schema. "
          "The origin message is: %s",
          text.c_str());
      return true;
    }
    const int code = (*params)["code"].GetInt();
    // Only these three codes lead to a new log-in; other codes are consumed without a log entry.
    if (code != 427 && code != 520 && code != 6401) return true;
    const rapidjson::Value* data =
        params->HasMember("data") && (*params)["data"].IsObject() ? &(*params)["data"] : nullptr;
    if (!data || !data->HasMember("productKey") || !(*data)["productKey"].IsString() ||
        !data->HasMember("deviceName") || !(*data)["deviceName"].IsString()) {
      SLOG_ERROR(
          "Failed to process errorEvent message, the message did not follow the schema. "
          "The origin message is: %s",
          text.c_str());
      return true;
    }
    // With productKey "pk1" and deviceName "cam" the identifier is "pk1_cam", and the bus name
    // checked below is the device prefix followed by it.
    const std::string cloudId =
        join_id(json_str((*data)["productKey"]), json_str((*data)["deviceName"]));
    Error err;
    const std::string busName = kDeviceNamePrefix + cloudId;
    // The name is built from message text and may not be a legal bus name, which libdbus treats as
    // a caller's error, so it is validated before the owner query. A device whose name has no
    // owner is not logged in again.
    if (!dbus_validate_bus_name(busName.c_str(), nullptr) ||
        !conn_.name_has_owner(busName.c_str(), err))
      return true;
    SLOG_INFO("Device: %s has well-known name.", cloudId.c_str());
    queueLogin(cloudId);
    return true;
  }
  if (member == "subChannelDown") {
    std::string cloudId;
    if (rd.next_string(cloudId)) queueLogin(cloudId);
    return true;
  }
  return false;
}

// ----- snapshots -----

DevicePtr VodaRegisterRecipient::findRecord(const std::string& localKey) {
  return devices_.get(localKey);
}

bool VodaRegisterRecipient::assignmentOf(const std::string& localKey, std::string* cloudId) {
  return assignments_.cloudIdOf(localKey, cloudId);
}

size_t VodaRegisterRecipient::recordCount() { return devices_.count(); }

// Goes from cloud identifier to local key and from there to the record, and returns null when
// either step finds nothing. The assignment table is consulted with the device table already
// locked, in the documented order.
DevicePtr VodaRegisterRecipient::recordByCloudIdLocked(const std::string& cloudId) {
  std::string localKey;
  if (!assignments_.localKeyOf(cloudId, &localKey)) return nullptr;
  return devices_.find(localKey);
}

}  // namespace voda
