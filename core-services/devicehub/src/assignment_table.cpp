/*
 * Keeps the local-key-to-cloud-identity map and its reverse in memory, with the whole table saved
 * in the store as one JSON object. A change takes the write mutex, builds the new JSON under the
 * map mutex, releases that mutex for the bus write, and touches the maps once the store has
 * accepted the text. Because the write mutex is held throughout, no other writer can slip in
 * between the text and the maps. Lookups take the map mutex alone and see the old table until the
 * write has succeeded.
 */
#include "assignment_table.h"

#include "json_util.h"
#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

using corvex::bus::Connection;

int AssignmentTable::load(Connection& conn, std::vector<std::string>* assigned) {
  std::vector<std::pair<std::string, std::string>> entries;
  // The store is read before either mutex is taken, so lookups go on during the bus call.
  const StoredMap r = load_string_map(*store_, conn, kSstRegisteredDict, entries, nullptr);
  if (r == StoredMap::kAbsent) {
    SLOG_WARN("Unable to get reply from SST.\n");
    return kStorageFailed;
  }
  if (r != StoredMap::kOk) {
    SLOG_ERROR("Unable to parse data from SST\n");
    return kInternal;
  }
  corvex::MutexLock<corvex::Mutex> wl(writeMutex_);
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  // Stored entries are laid over what the maps already hold; nothing is cleared first. An entry
  // with a known key replaces its cloud identity in the forward map.
  for (const auto& e : entries) {
    forward_[e.first] = e.second;
    reversed_[e.second] = e.first;
    if (assigned) assigned->push_back(e.second);
  }
  return kOk;
}

std::string AssignmentTable::json(const std::string* localKey, const std::string* cloudId,
                                  bool drop) const {
  rapidjson::Document d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  for (const auto& e : forward_) {
    // The changed key is left out here and added back below with its new value, since AddMember()
    // does not look for duplicates. With {k1:c1, k2:c2}, setting k1 to c9 gives {k2:c2, k1:c9},
    // dropping k1 gives {k2:c2}, and a null key gives the table as it is.
    if (localKey && e.first == *localKey) continue;
    d.AddMember(rapidjson::Value(e.first.c_str(), a), rapidjson::Value(e.second.c_str(), a), a);
  }
  if (localKey && cloudId && !drop)
    d.AddMember(rapidjson::Value(localKey->c_str(), a), rapidjson::Value(cloudId->c_str(), a), a);
  return to_json(d);
}

int AssignmentTable::assign(Connection& conn, const std::string& localKey,
                            const std::string& cloudId) {
  corvex::MutexLock<corvex::Mutex> wl(writeMutex_);
  std::string text;
  {
    // The scope ends the map lock before the bus write, and enter() takes that mutex again itself.
    corvex::MutexLock<corvex::Mutex> lk(mutex_);
    text = json(&localKey, &cloudId, false);
  }
  if (store_->set(conn, kSstRegisteredDict, text) != kOk) {
    SLOG_ERROR("Unable to store registration info into SST.\n");
    return kStorageFailed;
  }
  enter(localKey, cloudId);
  return kOk;
}

int AssignmentTable::assignAlong(Connection& conn, const std::string& localKey,
                                 const std::string& cloudId,
                                 const std::pair<std::string, std::string>& along, int& alongCode) {
  corvex::MutexLock<corvex::Mutex> wl(writeMutex_);
  std::string text;
  {
    corvex::MutexLock<corvex::Mutex> lk(mutex_);
    text = json(&localKey, &cloudId, false);
  }
  // The table is sent first: the data manager stores in the order it receives.
  const std::vector<int> codes = store_->setMany(conn, {{kSstRegisteredDict, text}, along});
  // A missing second answer counts as a failed write of `along`. It is reported through alongCode
  // and does not stop the assignment.
  alongCode = codes.size() > 1 ? codes[1] : kStorageFailed;
  if (codes.empty() || codes[0] != kOk) {
    SLOG_ERROR("Unable to store registration info into SST.\n");
    return kStorageFailed;
  }
  enter(localKey, cloudId);
  return kOk;
}

void AssignmentTable::enter(const std::string& localKey, const std::string& cloudId) {
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  auto old = forward_.find(localKey);
  // Removes the reverse entry of the identity the key had before. Without this, moving k1 from c1
  // to c2 would leave c1 looking assigned to k1.
  if (old != forward_.end()) reversed_.erase(old->second);
  forward_[localKey] = cloudId;
  reversed_[cloudId] = localKey;
}

int AssignmentTable::unassign(Connection& conn, const std::string& localKey, std::string& cloudId) {
  corvex::MutexLock<corvex::Mutex> wl(writeMutex_);
  std::string text;
  {
    corvex::MutexLock<corvex::Mutex> lk(mutex_);
    auto it = forward_.find(localKey);
    // Leaves before anything is written, with cloudId untouched.
    if (it == forward_.end()) return kNotAssigned;
    cloudId = it->second;
    text = json(&localKey, nullptr, true);
  }
  if (store_->set(conn, kSstRegisteredDict, text) != kOk) {
    SLOG_ERROR("Unable to store registration info into SST.\n");
    return kStorageFailed;
  }
  SLOG_INFO("Erasing DeviceLocalName: %s", localKey.c_str());
  // The entry found above is still there, because the write mutex has kept other writers out
  // during the bus write.
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  forward_.erase(localKey);
  SLOG_INFO("%s was erased from localIdAssignmentTable", localKey.c_str());
  if (reversed_.erase(cloudId))
    SLOG_INFO("%s was erased from localIdAssignmentTableReversed", cloudId.c_str());
  else
    SLOG_WARN("Failed to erase %s from localIdAssignmentTableReversed", cloudId.c_str());
  return kOk;
}

int AssignmentTable::store(Connection& conn) {
  corvex::MutexLock<corvex::Mutex> wl(writeMutex_);
  std::string text;
  {
    corvex::MutexLock<corvex::Mutex> lk(mutex_);
    // With no key to change, json() writes out every entry of the forward map.
    text = json(nullptr, nullptr, false);
  }
  if (store_->set(conn, kSstRegisteredDict, text) != kOk) {
    SLOG_ERROR("unable to store registration info into SST");
    return kStorageFailed;
  }
  return kOk;
}

bool AssignmentTable::cloudIdOf(const std::string& localKey, std::string* cloudId) const {
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  auto it = forward_.find(localKey);
  if (it == forward_.end()) return false;
  if (cloudId) *cloudId = it->second;
  return true;
}

bool AssignmentTable::localKeyOf(const std::string& cloudId, std::string* localKey) const {
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  auto it = reversed_.find(cloudId);
  if (it == reversed_.end()) return false;
  // Copied while the lock is held, so the caller keeps no reference into the map.
  if (localKey) *localKey = it->second;
  return true;
}

bool AssignmentTable::cloudIdAssigned(const std::string& cloudId) const {
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  return reversed_.count(cloudId) != 0;
}

std::unordered_map<std::string, std::string> AssignmentTable::snapshot() const {
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  return forward_;
}

}  // namespace voda
