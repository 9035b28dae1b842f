// The registration module: device records, the tables that join a device's local identity to
// its cloud identity, authorization, and online state. It answers the device methods of
// "iot.dmp.voda", follows the bus names of drivers, devices and the cloud bridge, and owns the
// online delegate that talks to the cloud.
//
// The state lives in small types that own their persistence: the registered devices
// (DeviceTable), the device name pools (DeviceNamePool), the assignment table
// (AssignmentTable), the device trinities (TrinityTable), the owners of the drivers' bus names
// (BusOwners); the method names below are thin entries into them.
//
// Mutexes and their order where nested: device table -> pool -> assignment -> trinity; the
// bus owners' mutex is never held while another is taken. The device table is itself the
// device-table mutex (MutexLock<DeviceTable>), recursive for the reason device_table.h gives.
//
// Request handlers take the incoming call and fill `reply` with the JSON text to answer; an
// empty reply means the answer is sent later by a job callback (code 100699).
#ifndef DEVICEHUB_DEVICE_REGISTER_H
#define DEVICEHUB_DEVICE_REGISTER_H

#include <rapidjson/document.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "assignment_table.h"
#include "bus_owners.h"
#include "cloud_bridge.h"
#include "corvex/bus.h"
#include "corvex/thread_annotations.h"
#include "device_prototype.h"
#include "device_table.h"
#include "name_pool.h"
#include "online_delegate.h"
#include "sst_store.h"
#include "trinity_table.h"
#include "voda_module_base.h"

namespace voda {

class VodaRegisterRecipient : public VodaModuleBase {
 public:
  VodaRegisterRecipient();
  ~VodaRegisterRecipient() override;

  // Opens the private connection, adds the method dispatcher, the "NameOwnerChanged" listener
  // and the bridge signal listener to `main`, loads the tables, reads the switches, learns the
  // bus owners, starts the online delegate and asks the bridge whether the cloud is reachable.
  int initial(corvex::bus::Connection& main) override;
  int deinitial() override;
  // Removes this module's filters from the main connection (before it closes).
  void releaseFilters();

  // Replaces the store of the SST tables (tests); the data manager by default.
  void setSst(std::unique_ptr<SstStore> sst) { sst_ = std::move(sst); }
  VodaDeviceOnlineDelegate& onlineDelegate() { return *delegate_; }

  // The introspection document of "iot.dmp.voda", generated from the method table: every
  // member the service lists, with "params" (in, s) and "return" (out, s), and the signal
  // "deviceStateChanged".
  static std::string introspectionXml();

  // Method dispatch: runs the handler of `call`'s member and fills `reply`. False when the
  // member is not one of this module's.
  bool handleCall(const corvex::bus::Message& call, std::string& reply);
  // Runs the row of `call`'s member through the router, which answers on the main connection.
  bool dispatch(const corvex::bus::Message& call);
  // Signals: "NameOwnerChanged" and the cloud bridge's. True when the message was one of them.
  bool handleNameOwnerChanged(const corvex::bus::Message& m);
  bool handleBridgeSignal(const corvex::bus::Message& m);

  // Loading at start, in this order.
  int loadDeviceTrinity();
  int loadLocalIdAssignmentTable();
  int loadDeviceInfo();
  int loadProductProfile();
  void loadSwitches();
  void completeDeviceInfo();

  // SST tables.
  int sstGet(corvex::bus::Connection& conn, const char* owner, const std::string& key,
             std::string* out);
  int getDeviceTrinity(const std::string& pk, const std::string& dn, std::string* secret);
  int putDeviceTrinity(corvex::bus::Connection& conn, const std::string& pk, const std::string& dn,
                       const std::string& secret);
  // Pool operations; the caller holds the pool mutex.
  int fetchAvailableDeviceNameInPoolUnlocked(corvex::bus::Connection& conn, const std::string& pk,
                                             const std::string& preferred, std::string& name);
  int removeFromAvailableDeviceNamePoolUnlocked(corvex::bus::Connection& conn,
                                                const std::string& pk, const std::string& name);
  int addToAvailableDeviceNamePoolUnlocked(corvex::bus::Connection& conn, const std::string& pk,
                                           const std::string& name);
  // fetchAvailableDeviceNameInPoolUnlocked that never hands out a name some local key is
  // assigned already: such a name (left in the pool by a write that failed half-way) is
  // removed from the pool and the next one is taken. The caller holds the pool mutex.
  // With `taking`, it receives the stored forms of the pool with and without the name.
  int fetchUnassignedDeviceNameInPoolUnlocked(corvex::bus::Connection& conn, const std::string& pk,
                                              const std::string& preferred, std::string& name,
                                              DeviceNamePool::Taking* taking = nullptr)
      REQUIRES(pool_.mutex());
  // True when some local key is assigned to `cloudId`.
  bool cloudIdAssigned(const std::string& cloudId);
  // Writes the assignment table with local key pk_localId -> pk_name, then enters it.
  int doAuthorizeDevice(corvex::bus::Connection& conn, const std::string& pk,
                        const std::string& localId, const std::string& name);
  // doAuthorizeDevice and the removal of the name from its pool in one step: the assignment
  // table and the pool without the name (`taking`) are sent together. When the table cannot
  // be stored the pool is as it was. The caller holds the pool mutex.
  int doAuthorizeDeviceTaking(corvex::bus::Connection& conn, const std::string& pk,
                              const std::string& localId, const std::string& name,
                              const DeviceNamePool::Taking& taking) REQUIRES(pool_.mutex());
  // The caller holds the pool mutex.
  int authorizeDeviceUnlocked(corvex::bus::Connection& conn, const std::string& pk,
                              const std::string& localId, std::string* name)
      REQUIRES(pool_.mutex());
  // authorizeDeviceUnlocked under the pool mutex.
  int authorizeDevice(corvex::bus::Connection& conn, const std::string& pk,
                      const std::string& localId, std::string* name);
  int unauthorizeDevice(corvex::bus::Connection& conn, const std::string& localKey,
                        std::string& message);

  // Switches and configuration notifications.
  int configModifiedHandler(const char* key, const char* value);
  bool autoAuthorization() const { return autoAuth_.load(); }
  bool dynamicRegistration() const { return dynReg_.load(); }

  // Cloud connectivity.
  void cloudConnected();
  void cloudDisconnected();
  void driverOfflineHandler(const std::string& driverName);

  // Snapshots for tests and queries.
  DevicePtr findRecord(const std::string& localKey);
  bool assignmentOf(const std::string& localKey, std::string* cloudId);
  size_t recordCount();

  // Request handlers.
  int onRegisterDevice(const corvex::bus::Message& call, std::string& reply);
  int onUnregisterDevice(const corvex::bus::Message& call, std::string& reply);
  int onAuthorizeDevice(const corvex::bus::Message& call, std::string& reply);
  int onUnauthorizeDevice(const corvex::bus::Message& call, std::string& reply);
  int onAllocateDeviceName(const corvex::bus::Message& call, std::string& reply);
  int onConnect(const corvex::bus::Message& call, std::string& reply);
  int onDisconnect(const corvex::bus::Message& call, std::string& reply);
  int onStartupDevice(const corvex::bus::Message& call, std::string& reply);
  int onShutdownDevice(const corvex::bus::Message& call, std::string& reply);
  int onGetDeviceState(const corvex::bus::Message& call, std::string& reply);
  int onGetLocalDeviceState(const corvex::bus::Message& call, std::string& reply);
  int onGetLocalDeviceLastSeenTime(const corvex::bus::Message& call, std::string& reply);

  // "shutdownDevice" work; `call` may be empty (a device that lost its bus name).
  int shutdownDevice(const std::string& cloudId, const corvex::bus::Message& call,
                     std::string& reply);

  // Device queries with selectors (device_query.cpp).
  int onGetDeviceList(const corvex::bus::Message& call, std::string& reply);
  int onGetLocalDeviceList(const corvex::bus::Message& call, std::string& reply);
  int onGetDeviceProfile(const corvex::bus::Message& call, std::string& reply);
  // The identifiers the selector picks: cloud identifiers, or local keys in `localMode`.
  // 0, or the code of the first rule in error with its text in `message`.
  int selectDevices(const std::string& selector, bool localMode, std::vector<std::string>& out,
                    std::string& message);
  // The product's thing model ("gw_TSL_" + product key) from the configuration service.
  int getDeviceProfile(const std::string& cloudId, std::string& profile, std::string& message);

  // Trinity provisioning (trinity_provisioning.cpp).
  int onImportDeviceTrinity(const corvex::bus::Message& call, std::string& reply);
  // "device_config" deployments: replace the provisioned set in one piece.
  int deployConfig(const std::string& text, std::string* message) override;
  // A changed "gw_voda_devicetuple" / "gw_voda_devicetuple_cloud" entry.
  int trinityListModified(const std::string& value);
  // Finishes, at start, what a deployment interrupted half-way left (before the tables load).
  int recoverInterruptedDeployment();
  // True when the device trinity table holds `cloudId`.
  bool hasDeviceTrinity(const std::string& cloudId);

 private:
  struct RegisterRequest {
    std::string productKey;
    std::string id;
    std::string driverName;
    bool byName = false;
    bool isLocal = false;
  };
  // Steps shared by "registerDevice" and "connect": parse and validate, create the record and
  // authorize it. The device-table mutex is taken only around the record itself, never across
  // a store write; the record's database row is on disk when it returns.
  int parseRegisterRequest(const corvex::bus::Message& call, RegisterRequest& r,
                           std::string& message);
  int registerAndAuthorize(const RegisterRequest& r, bool forConnect, DevicePtr& record,
                           std::string& message) EXCLUDES(devices_);
  // The authorization step of registerAndAuthorize, for a record that exists.
  int authorizeRegistered(const RegisterRequest& r, bool forConnect, const DevicePtr& record,
                          std::string& message) EXCLUDES(devices_);
  int deviceStateList(const corvex::bus::Message& call, bool byDeviceName, std::string& reply);
  static std::string cloud_id_reply_text(const std::string& cloudId);

  // Callbacks of cloud jobs (worker thread, or the pushing thread when refused).
  void registerSuccessCallback(corvex::bus::Connection& conn, const DevicePtr& rec,
                               const CloudTriple& t);
  void loginCallback(corvex::bus::Connection& conn, int result, const DevicePtr& rec);
  // Whether a log-in that succeeded may show the device online in the cloud: only while the
  // cloud is connected and the log-in is still requested. A withdrawn log-in is undone with a
  // queued log-out. Takes the device-table mutex.
  bool cloudOnlineWanted(corvex::bus::Connection& conn, const DevicePtr& rec);
  void logoutCallback(corvex::bus::Connection& conn, int result, const DevicePtr& rec);
  // Tells `dest` ("connectResultNotify", no reply) how the cloud job of its "connect" or
  // "disconnect" (`iface`) ended.
  void sendConnectResult(corvex::bus::Connection& conn, const std::string& dest, const char* iface,
                         const JobResult& job);

  void emitStateChanged(corvex::bus::Connection& conn, const char* state,
                        const std::string& cloudId);
  DevicePtr recordByCloudIdLocked(const std::string& cloudId) REQUIRES(devices_);
  // Cloud identifiers of the devices whose "iot.device.id" name has an owner; false (logged)
  // when the bus cannot list its names.
  bool deviceCloudIdsOnTheBus(std::vector<std::string>& cloudIds);
  // Learns the owners of the drivers' names at start (logged).
  void initialOwnerList();
  void askGatewayNetState();
  // Merges trinities into the table and the pools ("importDeviceTrinity" and the
  // configuration entries); see trinity_provisioning.cpp.
  int mergeTrinities(const rapidjson::Value& list, bool fromConfig, std::string& message);

  std::unique_ptr<SstStore> sst_;
  std::unique_ptr<VodaDeviceOnlineDelegate> delegate_;
  DeviceNamePool pool_{sst_};
  AssignmentTable assignments_{sst_};
  TrinityTable trinity_{sst_};

  DeviceTable devices_;
  corvex::Mutex profileMutex_;
  std::unordered_map<std::string, std::string> profiles_ GUARDED_BY(profileMutex_);
  BusOwners busOwners_;

  std::atomic<bool> autoAuth_{true};
  std::atomic<bool> dynReg_{false};
  // Register unknown devices under their local identifier: starts off, nothing turns it on.
  bool registerUnknownAsLocalId_ = false;
  std::string gatewayProductKey_;
  std::string gatewayDeviceName_;
  bool filtersInstalled_ = false;
  // The rows of the members this module answers, built from the method table.
  corvex::bus::Router router_;
};

}  // namespace voda

#endif
