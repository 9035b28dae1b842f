// The registration module's table operations by the names its callers know, as thin entries
// into the device trinities, the device name pools and the assignment table, and the
// authorization steps that join them.
#include <algorithm>

#include "device_db.h"
#include "device_register.h"
#include "identifiers.h"
#include "json_util.h"
#include "main_connection_delegate.h"
#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

using corvex::bus::Connection;
using corvex::bus::Message;

int VodaRegisterRecipient::sstGet(Connection& conn, const char*, const std::string& key,
                                  std::string* out) {
  if (!out) return kInvalidParam;
  std::string text;
  int rc = sst_->get(conn, key, text);
  // An empty stored value counts as a failure just like a read error, and in both cases the
  // caller's string is left untouched.
  if (rc != kOk || text.empty()) return kStorageFailed;
  *out = std::move(text);
  return kOk;
}

// The code says only that there was somewhere to put the secret. It does not tell whether one was
// found for the pair.
int VodaRegisterRecipient::getDeviceTrinity(const std::string& pk, const std::string& dn,
                                            std::string* secret) {
  if (!secret) return kInvalidParam;
  trinity_.secretOf(join_id(pk, dn), secret);
  return kOk;
}

int VodaRegisterRecipient::putDeviceTrinity(Connection& conn, const std::string& pk,
                                            const std::string& dn, const std::string& secret) {
  // The joined form is what gets checked and what serves as the key, so a bad product key or a bad
  // device name is refused before the store is touched.
  const std::string cloudId = join_id(pk, dn);
  if (!is_valid_cloud_id(cloudId)) {
    SLOG_ERROR("Invalid device trinity: not a valid product key or device name.\n");
    return kInvalidParam;
  }
  if (trinity_.put(conn, cloudId, secret) != kOk) {
    SLOG_ERROR("Can't add new device triple: Error occurred when writing to SST (DataStore).\n");
    return kStorageFailed;
  }
  return kOk;
}

// The Unlocked functions do not take the pool mutex themselves. The caller holds it, as
// authorizeDevice() and unauthorizeDevice() do, for as long as the name it picked must stay its
// own.
int VodaRegisterRecipient::fetchAvailableDeviceNameInPoolUnlocked(Connection& conn,
                                                                  const std::string& pk,
                                                                  const std::string& preferred,
                                                                  std::string& name) {
  return pool_.fetch(conn, pk, preferred, name);
}

int VodaRegisterRecipient::removeFromAvailableDeviceNamePoolUnlocked(Connection& conn,
                                                                     const std::string& pk,
                                                                     const std::string& name) {
  return pool_.take(conn, pk, name);
}

int VodaRegisterRecipient::addToAvailableDeviceNamePoolUnlocked(Connection& conn,
                                                                const std::string& pk,
                                                                const std::string& name) {
  return pool_.giveBack(conn, pk, name);
}

int VodaRegisterRecipient::fetchUnassignedDeviceNameInPoolUnlocked(Connection& conn,
                                                                   const std::string& pk,
                                                                   const std::string& preferred,
                                                                   std::string& name,
                                                                   DeviceNamePool::Taking* taking) {
  // The predicate lets the pool pass over names that already belong to a device. It joins each
  // name with pk first, because the assignment table knows cloud ids, not bare names. The taking
  // argument receives the pool's stored text before and after the removal, which
  // doAuthorizeDeviceTaking() needs.
  return pool_.fetchUnassigned(
      conn, pk, preferred,
      [this, &pk](const std::string& n) { return assignments_.cloudIdAssigned(join_id(pk, n)); },
      name, taking);
}

bool VodaRegisterRecipient::cloudIdAssigned(const std::string& cloudId) {
  return assignments_.cloudIdAssigned(cloudId);
}

// Stores the assignment alone and leaves the name pool as it is. A name that comes out of the pool
// goes through doAuthorizeDeviceTaking() instead, which stores both together.
int VodaRegisterRecipient::doAuthorizeDevice(Connection& conn, const std::string& pk,
                                             const std::string& localId, const std::string& name) {
  const int rc = assignments_.assign(conn, join_id(pk, localId), join_id(pk, name));
  if (rc == kOk)
    SLOG_ALWAYS("assigned localId: %s with DeviceName: %s", join_id(pk, localId).c_str(),
                name.c_str());
  return rc;
}

// Stores the assignment and the shortened pool in one call, but judges them separately: rc is the
// assignment's result, poolCode the pool's. Only rc decides what the caller gets. With rc failed
// and poolCode kOk the old pool text is written back; with rc kOk and poolCode failed the device
// still counts as authorized. The caller must hold the pool mutex from the fetch that filled
// taking until this returns, since before and after are whole pool values and would overwrite
// another writer's change.
int VodaRegisterRecipient::doAuthorizeDeviceTaking(Connection& conn, const std::string& pk,
                                                   const std::string& localId,
                                                   const std::string& name,
                                                   const DeviceNamePool::Taking& taking) {
  int poolCode = kOk;
  const int rc = assignments_.assignAlong(conn, join_id(pk, localId), join_id(pk, name),
                                          {DeviceNamePool::key(pk), taking.after}, poolCode);
  if (rc != kOk) {
    // The pool may be stored without the name while the assignment is not: the pool mutex
    // has kept every other writer out since it was read, so it is put back as it was.
    if (poolCode == kOk && sst_->set(conn, DeviceNamePool::key(pk), taking.before) != kOk)
      SLOG_ERROR("Unable to store valid device names of %s to SST.\n", pk.c_str());
    return rc;
  }
  SLOG_ALWAYS("assigned localId: %s with DeviceName: %s", join_id(pk, localId).c_str(),
              name.c_str());
  // The name stays in the stored pool; taking a name skips assigned ones, and the next start
  // removes it.
  if (poolCode != kOk)
    SLOG_ERROR("Failed to remove device name from designated product key in SST.\n");
  return kOk;
}

// Works in three steps: answer from an existing assignment, else pick a free name, else report why
// there is none. The pool mutex must be held throughout, so that no other thread can pick the same
// candidate between the fetch and the store.
int VodaRegisterRecipient::authorizeDeviceUnlocked(Connection& conn, const std::string& pk,
                                                   const std::string& localId, std::string* name) {
  std::string assigned;
  // Authorizing a device twice is harmless: the second call returns the name given by the first
  // and takes nothing from the pool.
  if (assignmentOf(join_id(pk, localId), &assigned)) {
    std::string apk, dn;
    split_id(assigned, apk, dn);
    if (name) *name = dn;
    return kOk;
  }
  std::string candidate;
  DeviceNamePool::Taking taking;
  // The local identifier is passed as the preferred name.
  int rc = fetchUnassignedDeviceNameInPoolUnlocked(conn, pk, localId, candidate, &taking);
  if (rc == kOk && !is_valid_device_name(candidate)) {
    // A pool entry that is no device name would become an unusable assignment.
    SLOG_ERROR("Device name pool of %s holds an invalid device name.", pk.c_str());
    rc = kInternal;
  }
  if (rc != kOk) {
    // The dynamic registration flag only selects the log text here; the code returned is the same
    // either way.
    if (dynReg_.load())
      SLOG_ALWAYS("[Authorization][Failed]: Cloud doesn't support get Device Trinity dynamically.");
    else
      SLOG_ALWAYS(
          "[Authorization][Failed]: Unable to authorize device %s with Product Key %s : "
          "No available Device Trinity.",
          localId.c_str(), pk.c_str());
    return rc;
  }
  rc = doAuthorizeDeviceTaking(conn, pk, localId, candidate, taking);
  if (rc != kOk) {
    SLOG_ALWAYS(
        "[Authorization][Failed]: Unable to authorize device %s with Product Key %s : "
        "error code: %d.",
        localId.c_str(), pk.c_str(), rc);
    return rc;
  }
  if (name) *name = candidate;
  SLOG_ALWAYS(
      "[Authorization][Succeeded]: Device %s with Product Key %s has been assigned to "
      "Device Name: %s",
      localId.c_str(), pk.c_str(), candidate.c_str());
  return kOk;
}

int VodaRegisterRecipient::authorizeDevice(Connection& conn, const std::string& pk,
                                           const std::string& localId, std::string* name) {
  corvex::MutexLock<corvex::Mutex> lk(pool_.mutex());
  return authorizeDeviceUnlocked(conn, pk, localId, name);
}

// Undoes an authorization in a fixed order: the assignment goes first, then the name returns to
// the pool, then the record is taken offline and stripped of its cloud identity. The message is
// set only when there was no assignment to remove; a storage failure returns its code with the
// message untouched.
int VodaRegisterRecipient::unauthorizeDevice(Connection& conn, const std::string& localKey,
                                             std::string& message) {
  std::string cloudId;
  const int rc = assignments_.unassign(conn, localKey, cloudId);
  if (rc == AssignmentTable::kNotAssigned) {
    // Without an assignment the record decides the answer: an unknown device is an invalid
    // parameter, while a known one is already in the state asked for and gives kOk.
    if (!findRecord(localKey)) {
      message = "Can't find specified device.";
      return kInvalidParam;
    }
    message = "Device is unauthorized.";
    return kOk;
  }
  // The tables follow the stored value before the name is available again: a thread that
  // authorizes meanwhile must never find the name both in the pool and assigned.
  if (rc != kOk) return rc;

  std::string pk, dn;
  split_id(cloudId, pk, dn);
  {
    // The inner block drops the pool mutex before the device table is taken below, so this
    // function does not hold the two together.
    corvex::MutexLock<corvex::Mutex> pl(pool_.mutex());
    addToAvailableDeviceNamePoolUnlocked(conn, pk, dn);
  }

  corvex::MutexLock<DeviceTable> dl(devices_);
  DevicePtr rec = devices_.find(localKey);
  // The assignment is already gone and the name given back by now, so a missing record is no
  // failure; there is merely nothing to take offline.
  if (!rec) {
    SLOG_WARN("Unable to find device with DeviceLocalId: %s", localKey.c_str());
    return kOk;
  }
  if (rec->localOnline()) {
    rec->setLocalOnline(false);
    SLOG_ALWAYS("[LocalOffline][Succeeded]: Device cloud ID: [%s]", cloudId.c_str());
    emitStateChanged(conn, "offline", cloudId);
  }
  if (rec->cloudOnline()) {
    rec->setLoginRequested(false);
    // The copy has to be made before the fields are cleared at the end of this function, because
    // the log-out still needs the device name and secret.
    auto copy = std::make_shared<VodaDevicePrototype>(*rec);
    // The callback can run at once on this thread while the table is held, which the recursive
    // mutex permits. It captures rec as a shared pointer, so the live record still exists if the
    // callback runs later.
    delegate_->queueJob(kJobDisconnect, copy, 10000,
                        [this, rec](Connection& c, const JobResult& job) {
                          const DevicePtr& r = job.record;
                          const int result = job.code;
                          // The log-out runs on a copy that still carries the old identity;
                          // the record itself has left the cloud too. It is cleared before the
                          // signal goes out, so whoever hears "cloudOffline" reads it so.
                          if (result == kOk) {
                            corvex::MutexLock<DeviceTable> lk(devices_);
                            rec->setCloudOnline(false);
                          }
                          // Runs after a failed log-out as well, but then the record still reads
                          // as online in the cloud.
                          logoutCallback(c, result, r);
                        });
  }
  // These fields are reset while the table is still held, so a reader that takes it sees the
  // identity either whole or gone.
  rec->activation = 0;
  rec->authorized = 0;
  rec->deviceName.clear();
  rec->deviceSecret.clear();
  SLOG_ALWAYS("unassigned localId: %s with DeviceName: %s", localKey.c_str(), dn.c_str());
  return kOk;
}

// Sends the state of one device as JSON text in a signal. For "offline" the params part reads
// {"state":"offline","devNum":1,"devList":["<cloudId>"]}; devNum is fixed at 1 to match the single
// list entry.
void VodaRegisterRecipient::emitStateChanged(Connection& conn, const char* state,
                                             const std::string& cloudId) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  // open_reply() leaves the outer object open for params, which is why two EndObject calls follow
  // the array.
  open_reply(w, 0, "");
  w.Key("params");
  w.StartObject();
  w.Key("state");
  w.String(state);
  w.Key("devNum");
  w.Int(1);
  w.Key("devList");
  w.StartArray();
  w.String(cloudId.c_str());
  w.EndArray();
  w.EndObject();
  w.EndObject();
  Message s = Message::signal("/iot/dmp/voda", kServiceInterface, "deviceStateChanged");
  // When the signal cannot be built or filled it is dropped silently, so callers cannot rely on it
  // having gone out.
  if (s && s.append_string(sb.GetString())) {
    conn.send(s);
    conn.flush();
  }
}

}  // namespace voda
