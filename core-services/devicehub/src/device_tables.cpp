// The registration module's tables: device trinities, device name pools and the assignment
// table in SST, and the device rows of the local database. Every SST write happens before the
// memory table changes, so a failed write leaves the tables as they were.
#include <algorithm>

#include "device_db.h"
#include "device_register.h"
#include "identifiers.h"
#include "json_util.h"
#include "main_connection_delegate.h"
#include "voda_codes.h"
#include "voda_log.h"

namespace voda {

using corvex::bus::Connection;
using corvex::bus::Message;

int VodaRegisterRecipient::sstGet(Connection& conn, const char*, const std::string& key,
                                  std::string* out) {
  if (!out) return kInvalidParam;
  std::string text;
  int rc = sst_->get(conn, key, text);
  if (rc != kOk || text.empty()) return kStorageFailed;
  *out = std::move(text);
  return kOk;
}

int VodaRegisterRecipient::getDeviceTrinity(const std::string& pk, const std::string& dn,
                                            std::string* secret) {
  if (!secret) return kInvalidParam;
  std::lock_guard<std::mutex> lk(trinityMutex_);
  auto it = trinity_.find(join_id(pk, dn));
  if (it != trinity_.end()) *secret = it->second;
  return kOk;
}

int VodaRegisterRecipient::putDeviceTrinity(Connection& conn, const std::string& pk,
                                            const std::string& dn, const std::string& secret) {
  std::lock_guard<std::mutex> lk(trinityMutex_);
  const std::string cloudId = join_id(pk, dn);
  if (!is_valid_cloud_id(cloudId)) {
    VLOG_ERROR("Invalid device trinity: not a valid product key or device name.\n");
    return kInvalidParam;
  }
  trinity_[cloudId] = secret;
  rapidjson::Document d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  for (const auto& t : trinity_)
    d.AddMember(rapidjson::Value(t.first.c_str(), a), rapidjson::Value(t.second.c_str(), a), a);
  if (sst_->set(conn, kSstDeviceTrinity, to_json(d)) != kOk) {
    VLOG_ERROR("Can't add new device triple: Error occurred when writing to SST (DataStore).\n");
    return kStorageFailed;
  }
  return kOk;
}

int VodaRegisterRecipient::fetchAvailableDeviceNameInPoolUnlocked(Connection& conn,
                                                                  const std::string& pk,
                                                                  const std::string& preferred,
                                                                  std::string& name) {
  std::string text;
  int rc = sstGet(conn, "fetchAvailableDeviceNameInPoolUnlocked", kSstPoolPrefix + pk, &text);
  if (rc != kOk) {
    VLOG_ERROR(
        "Unable to get device names of %s: Error occurred when reading from SST "
        "(Data-Store), error code: %d.\n",
        pk.c_str(), rc);
    return kStorageFailed;
  }
  rapidjson::Document d;
  if (!parse_json(text, d)) {
    VLOG_ERROR("Unable to parse stored device name pool.\n");
    return kInternal;
  }
  if (!d.IsArray()) {
    VLOG_ERROR("Device name pool should be an array.\n");
    return kInternal;
  }
  if (d.Empty()) {
    VLOG_WARN("No available device name of designated product key in pool\n");
    return kPoolEmpty;
  }
  if (!preferred.empty()) {
    for (const auto& e : d.GetArray()) {
      if (e.IsString() && json_str(e) == preferred) {
        name = preferred;
        return kOk;
      }
    }
  }
  name = json_str(d[0]);
  return kOk;
}

int VodaRegisterRecipient::removeFromAvailableDeviceNamePoolUnlocked(Connection& conn,
                                                                     const std::string& pk,
                                                                     const std::string& name) {
  const std::string key = kSstPoolPrefix + pk;
  std::string text;
  if (sstGet(conn, "removeFromAvailableDeviceNamePoolUnlocked", key, &text) != kOk)
    return kStorageFailed;
  rapidjson::Document d;
  if (!parse_json(text, d) || !d.IsArray()) return kInternal;
  for (auto it = d.Begin(); it != d.End(); ++it) {
    if (it->IsString() && json_str(*it) == name) {
      d.Erase(it);
      if (sst_->set(conn, key, to_json(d)) != kOk) {
        VLOG_ERROR("Failed to remove device name from designated product key in SST.\n");
        return kStorageFailed;
      }
      return kOk;
    }
  }
  VLOG_DEBUG("Cannot find device name %s in array, ignored.\n", name.c_str());
  return kOk;
}

int VodaRegisterRecipient::addToAvailableDeviceNamePoolUnlocked(Connection& conn,
                                                                const std::string& pk,
                                                                const std::string& name) {
  const std::string key = kSstPoolPrefix + pk;
  std::string text;
  if (sstGet(conn, "addToAvailableDeviceNamePoolUnlocked", key, &text) != kOk)
    return kStorageFailed;
  rapidjson::Document d;
  if (!parse_json(text, d) || !d.IsArray()) d.SetArray();
  for (const auto& e : d.GetArray())
    if (e.IsString() && json_str(e) == name) return kOk;
  d.PushBack(rapidjson::Value(name.c_str(), d.GetAllocator()), d.GetAllocator());
  if (sst_->set(conn, key, to_json(d)) != kOk) {
    VLOG_ERROR("Failed to remove device name from designated product key in SST.\n");
    return kStorageFailed;
  }
  return kOk;
}

int VodaRegisterRecipient::fetchUnassignedDeviceNameInPoolUnlocked(Connection& conn,
                                                                   const std::string& pk,
                                                                   const std::string& preferred,
                                                                   std::string& name) {
  // Each turn removes one entry, so the loop ends with the pool.
  for (;;) {
    int rc = fetchAvailableDeviceNameInPoolUnlocked(conn, pk, preferred, name);
    if (rc != kOk || !cloudIdAssigned(join_id(pk, name))) return rc;
    VLOG_WARN("Device name %s of %s is assigned already, removing it from the pool.", name.c_str(),
              pk.c_str());
    std::string text;
    if (sstGet(conn, "fetchUnassignedDeviceNameInPoolUnlocked", kSstPoolPrefix + pk, &text) != kOk)
      return kStorageFailed;
    rapidjson::Document d;
    if (!parse_json(text, d) || !d.IsArray()) return kInternal;
    bool found = false;
    for (auto it = d.Begin(); it != d.End(); ++it) {
      if (it->IsString() && json_str(*it) == name) {
        d.Erase(it);
        found = true;
        break;
      }
    }
    if (!found || sst_->set(conn, kSstPoolPrefix + pk, to_json(d)) != kOk) {
      VLOG_ERROR("Failed to remove device name from designated product key in SST.\n");
      return kStorageFailed;
    }
  }
}

bool VodaRegisterRecipient::cloudIdAssigned(const std::string& cloudId) {
  std::lock_guard<std::mutex> lk(assignMutex_);
  return localIdAssignmentTableReversed_.count(cloudId) != 0;
}

std::string VodaRegisterRecipient::assignmentJson(const std::string* addKey,
                                                  const std::string* addValue,
                                                  const std::string* dropKey) {
  rapidjson::Document d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  for (const auto& e : localIdAssignmentTable_) {
    if (dropKey && e.first == *dropKey) continue;
    if (addKey && e.first == *addKey) continue;
    d.AddMember(rapidjson::Value(e.first.c_str(), a), rapidjson::Value(e.second.c_str(), a), a);
  }
  if (addKey && addValue)
    d.AddMember(rapidjson::Value(addKey->c_str(), a), rapidjson::Value(addValue->c_str(), a), a);
  return to_json(d);
}

int VodaRegisterRecipient::doAuthorizeDevice(Connection& conn, const std::string& pk,
                                             const std::string& localId, const std::string& name) {
  std::lock_guard<std::mutex> lk(assignMutex_);
  const std::string localKey = join_id(pk, localId);
  const std::string cloudId = join_id(pk, name);
  if (sst_->set(conn, kSstRegisteredDict, assignmentJson(&localKey, &cloudId, nullptr)) != kOk) {
    VLOG_ERROR("Unable to store registration info into SST.\n");
    return kStorageFailed;
  }
  auto old = localIdAssignmentTable_.find(localKey);
  if (old != localIdAssignmentTable_.end()) localIdAssignmentTableReversed_.erase(old->second);
  localIdAssignmentTable_[localKey] = cloudId;
  localIdAssignmentTableReversed_[cloudId] = localKey;
  VLOG_ALWAYS("assigned localId: %s with DeviceName: %s", localKey.c_str(), name.c_str());
  return kOk;
}

int VodaRegisterRecipient::authorizeDeviceUnlocked(Connection& conn, const std::string& pk,
                                                   const std::string& localId, std::string* name) {
  std::string assigned;
  if (assignmentOf(join_id(pk, localId), &assigned)) {
    std::string apk, dn;
    split_id(assigned, apk, dn);
    if (name) *name = dn;
    return kOk;
  }
  std::string candidate;
  int rc = fetchUnassignedDeviceNameInPoolUnlocked(conn, pk, localId, candidate);
  if (rc == kOk && !is_valid_device_name(candidate)) {
    // A pool entry that is no device name would become an unusable assignment.
    VLOG_ERROR("Device name pool of %s holds an invalid device name.", pk.c_str());
    rc = kInternal;
  }
  if (rc != kOk) {
    if (dynReg_.load())
      VLOG_ALWAYS("[Authorization][Failed]: Cloud doesn't support get Device Trinity dynamically.");
    else
      VLOG_ALWAYS(
          "[Authorization][Failed]: Unable to authorize device %s with Product Key %s : "
          "No available Device Trinity.",
          localId.c_str(), pk.c_str());
    return rc;
  }
  rc = doAuthorizeDevice(conn, pk, localId, candidate);
  if (rc != kOk) {
    VLOG_ALWAYS(
        "[Authorization][Failed]: Unable to authorize device %s with Product Key %s : "
        "error code: %d.",
        localId.c_str(), pk.c_str(), rc);
    return rc;
  }
  removeFromAvailableDeviceNamePoolUnlocked(conn, pk, candidate);
  if (name) *name = candidate;
  VLOG_ALWAYS(
      "[Authorization][Succeeded]: Device %s with Product Key %s has been assigned to "
      "Device Name: %s",
      localId.c_str(), pk.c_str(), candidate.c_str());
  return kOk;
}

int VodaRegisterRecipient::authorizeDevice(Connection& conn, const std::string& pk,
                                           const std::string& localId, std::string* name) {
  std::lock_guard<std::mutex> lk(poolMutex_);
  return authorizeDeviceUnlocked(conn, pk, localId, name);
}

int VodaRegisterRecipient::unauthorizeDevice(Connection& conn, const std::string& localKey,
                                             std::string& message) {
  std::unique_lock<std::mutex> al(assignMutex_);
  auto it = localIdAssignmentTable_.find(localKey);
  if (it == localIdAssignmentTable_.end()) {
    al.unlock();
    if (!findRecord(localKey)) {
      message = "Can't find specified device.";
      return kInvalidParam;
    }
    message = "Device is unauthorized.";
    return kOk;
  }
  const std::string cloudId = it->second;
  int rc = sst_->set(conn, kSstRegisteredDict, assignmentJson(nullptr, nullptr, &localKey));
  if (rc != kOk) {
    VLOG_ERROR("Unable to store registration info into SST.\n");
    return kStorageFailed;
  }
  // The tables follow the stored value before the name is available again: a thread that
  // authorizes meanwhile must never find the name both in the pool and assigned.
  VLOG_INFO("Erasing DeviceLocalName: %s", localKey.c_str());
  if (localIdAssignmentTable_.erase(localKey))
    VLOG_INFO("%s was erased from localIdAssignmentTable", localKey.c_str());
  else
    VLOG_WARN("Failed to erase %s from localIdAssignmentTable", localKey.c_str());
  if (localIdAssignmentTableReversed_.erase(cloudId))
    VLOG_INFO("%s was erased from localIdAssignmentTableReversed", cloudId.c_str());
  else
    VLOG_WARN("Failed to erase %s from localIdAssignmentTableReversed", cloudId.c_str());
  al.unlock();

  std::string pk, dn;
  split_id(cloudId, pk, dn);
  {
    std::lock_guard<std::mutex> pl(poolMutex_);
    addToAvailableDeviceNamePoolUnlocked(conn, pk, dn);
  }

  std::lock_guard<std::recursive_mutex> dl(deviceMutex_);
  auto d = devices_.find(localKey);
  if (d == devices_.end()) {
    VLOG_WARN("Unable to find device with DeviceLocalId: %s", localKey.c_str());
    return kOk;
  }
  DevicePtr rec = d->second;
  if (rec->localOnline()) {
    rec->setLocalOnline(false);
    VLOG_ALWAYS("[LocalOffline][Succeeded]: Device cloud ID: [%s]", cloudId.c_str());
    emitStateChanged(conn, "offline", cloudId);
  }
  if (rec->cloudOnline()) {
    rec->setLoginRequested(false);
    auto copy = std::make_shared<VodaDevicePrototype>(*rec);
    delegate_->queueJob(kJobDisconnect, copy, 10000,
                        [this, rec](Connection& c, const DevicePtr& r, int result, int32_t,
                                    const std::string&, int, const std::string&) {
                          // The log-out runs on a copy that still carries the old identity;
                          // the record itself has left the cloud too. It is cleared before the
                          // signal goes out, so whoever hears "cloudOffline" reads it so.
                          if (result == kOk) {
                            std::lock_guard<std::recursive_mutex> lk(deviceMutex_);
                            rec->setCloudOnline(false);
                          }
                          logoutCallback(c, result, r);
                        });
  }
  rec->activation = 0;
  rec->authorized = 0;
  rec->deviceName.clear();
  rec->deviceSecret.clear();
  VLOG_ALWAYS("unassigned localId: %s with DeviceName: %s", localKey.c_str(), dn.c_str());
  return kOk;
}

void VodaRegisterRecipient::writeDeviceRow(const VodaDevicePrototype& rec) {
  device_db_write_row(kDevInfoTable, {{"ProductKeyLocalId", false, rec.localKey()},
                                      {"last_seen_epoch", false, std::to_string(rec.lastSeenEpoch)},
                                      {"driver_name", false, rec.driverName},
                                      {"is_local", true, rec.isLocal ? "1" : "0"}});
}

void VodaRegisterRecipient::emitStateChanged(Connection& conn, const char* state,
                                             const std::string& cloudId) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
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
  if (s && s.append_string(sb.GetString())) {
    conn.send(s);
    conn.flush();
  }
}

}  // namespace voda
