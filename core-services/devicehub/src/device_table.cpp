/*
 * Keeps the device records in memory and mirrors part of each one into database rows. load() fills
 * the map together with the stored_ and activated_ sets, and the write functions then use those
 * sets to choose between committing now, committing later and not writing. The product index is
 * derived from the map's keys when localKeysOf() is called. get(), count() and load() take the
 * table themselves; the rest rely on the caller holding it.
 */
#include "device_table.h"

#include <stdlib.h>

#include <map>

#include "device_db.h"
#include "identifiers.h"
#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

DevicePtr DeviceTable::find(const std::string& localKey) {
  auto it = devices_.find(localKey);
  return it == devices_.end() ? nullptr : it->second;
}

DevicePtr DeviceTable::obtain(const std::string& localKey) {
  auto it = devices_.find(localKey);
  if (it == devices_.end())
    it = devices_.emplace(localKey, std::make_shared<VodaDevicePrototype>()).first;
  return it->second;
}

// A caller that leaves a new slot unfilled leaves its key in the map with a null record: find()
// then returns null, yet contains() is true and localKeysOf() lists the key.
DevicePtr& DeviceTable::slot(const std::string& localKey) { return devices_[localKey]; }

const std::vector<std::string>* DeviceTable::localKeysOf(const std::string& productKey) {
  if (indexedSize_ != devices_.size()) {
    // The rebuild frees the old vectors, so a pointer returned earlier must not be kept once the
    // table has grown. A key is filed under the text before its first underscore: "pk_a_b" goes
    // under "pk".
    localKeysByProduct_.clear();
    for (const auto& e : devices_)
      localKeysByProduct_[e.first.substr(0, e.first.find('_'))].push_back(e.first);
    indexedSize_ = devices_.size();
  }
  auto keys = localKeysByProduct_.find(productKey);
  return keys == localKeysByProduct_.end() ? nullptr : &keys->second;
}

DevicePtr DeviceTable::get(const std::string& localKey) {
  corvex::MutexLock<DeviceTable> lk(*this);
  return find(localKey);
}

size_t DeviceTable::count() {
  corvex::MutexLock<DeviceTable> lk(*this);
  return devices_.size();
}

int DeviceTable::load() {
  if (device_db_create_info_table() != 0) {
    SLOG_ERROR("Unable to create table.\n");
    return kStorageFailed;
  }
  std::vector<std::map<std::string, std::string>> rows;
  int rc =
      device_db_select(kDevInfoTable,
                       {"ProductKeyLocalId", "activation_state", "last_seen_epoch", "profile_hash",
                        "driver_name", "is_local"},
                       [&](const std::map<std::string, std::string>& r) { rows.push_back(r); });
  if (rc != 0) {
    SLOG_ERROR("Error occurred while loading device information.\n");
    return kStorageFailed;
  }
  // The rows were collected without the table, so other threads do not wait for it during the
  // database read.
  corvex::MutexLock<DeviceTable> lk(*this);
  for (const auto& r : rows) {
    auto k = r.find("ProductKeyLocalId");
    if (k == r.end()) continue;
    auto rec = std::make_shared<VodaDevicePrototype>();
    if (!split_id(k->second, rec->productKey, rec->localId)) continue;
    auto get = [&](const char* col) {
      auto it = r.find(col);
      // A column the row lacks reads as empty text, which the number conversions below turn into
      // 0.
      return it == r.end() ? std::string() : it->second;
    };
    rec->lastSeenEpoch = strtoll(get("last_seen_epoch").c_str(), nullptr, 10);
    rec->activation = int32_t(strtol(get("activation_state").c_str(), nullptr, 10));
    rec->isLocal = int32_t(strtol(get("is_local").c_str(), nullptr, 10));
    rec->driverName = get("driver_name");
    devices_[k->second] = rec;
    stored_.insert(k->second);
    if (rec->activation == 1) activated_.insert(k->second);
  }
  return kOk;
}

uint64_t DeviceTable::writeRegistration(const VodaDevicePrototype& rec, bool changed) {
  // The insert has to stay on the left of ||, or a changed row would skip it. A first registration
  // gives kNow and its batch; a repeat with changed false gives kLater and 0.
  const bool due = stored_.insert(rec.localKey()).second || changed;
  uint64_t batch = 0;
  device_db_write_row(kDevInfoTable,
                      {{"ProductKeyLocalId", false, rec.localKey()},
                       {"last_seen_epoch", false, std::to_string(rec.lastSeenEpoch)},
                       {"driver_name", false, rec.driverName},
                       {"is_local", true, rec.isLocal ? "1" : "0"}},
                      due ? DbWrite::kNow : DbWrite::kLater, &batch);
  return due ? batch : 0;
}

void DeviceTable::writeActivated(const VodaDevicePrototype& rec) {
  if (!activated_.insert(rec.localKey()).second) return;
  stored_.insert(rec.localKey());
  device_db_write_row(
      kDevInfoTable,
      {{"ProductKeyLocalId", false, rec.localKey()}, {"activation_state", true, "1"}},
      DbWrite::kLater);
}

void DeviceTable::writeDriver(const VodaDevicePrototype& rec, const std::string& driver) {
  stored_.insert(rec.localKey());
  device_db_write_row(kDevInfoTable, {{"ProductKeyLocalId", false, rec.localKey()},
                                      {"driver_name", false, driver}});
}

}  // namespace voda
