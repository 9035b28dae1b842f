#include "assignment_table.h"

#include "json_util.h"
#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

using corvex::bus::Connection;

int AssignmentTable::load(Connection& conn, std::vector<std::string>* assigned) {
  std::vector<std::pair<std::string, std::string>> entries;
  const StoredMap r = load_string_map(*store_, conn, kSstRegisteredDict, entries, nullptr);
  if (r == StoredMap::kAbsent) {
    SLOG_WARN("Unable to get reply from SST.\n");
    return kStorageFailed;
  }
  if (r != StoredMap::kOk) {
    SLOG_ERROR("Unable to parse data from SST\n");
    return kInternal;
  }
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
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
    if (localKey && e.first == *localKey) continue;
    d.AddMember(rapidjson::Value(e.first.c_str(), a), rapidjson::Value(e.second.c_str(), a), a);
  }
  if (localKey && cloudId && !drop)
    d.AddMember(rapidjson::Value(localKey->c_str(), a), rapidjson::Value(cloudId->c_str(), a), a);
  return to_json(d);
}

int AssignmentTable::assign(Connection& conn, const std::string& localKey,
                            const std::string& cloudId) {
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  if (store_->set(conn, kSstRegisteredDict, json(&localKey, &cloudId, false)) != kOk) {
    SLOG_ERROR("Unable to store registration info into SST.\n");
    return kStorageFailed;
  }
  auto old = forward_.find(localKey);
  if (old != forward_.end()) reversed_.erase(old->second);
  forward_[localKey] = cloudId;
  reversed_[cloudId] = localKey;
  return kOk;
}

int AssignmentTable::unassign(Connection& conn, const std::string& localKey, std::string& cloudId) {
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  auto it = forward_.find(localKey);
  if (it == forward_.end()) return kNotAssigned;
  cloudId = it->second;
  if (store_->set(conn, kSstRegisteredDict, json(&localKey, nullptr, true)) != kOk) {
    SLOG_ERROR("Unable to store registration info into SST.\n");
    return kStorageFailed;
  }
  SLOG_INFO("Erasing DeviceLocalName: %s", localKey.c_str());
  forward_.erase(it);
  SLOG_INFO("%s was erased from localIdAssignmentTable", localKey.c_str());
  if (reversed_.erase(cloudId))
    SLOG_INFO("%s was erased from localIdAssignmentTableReversed", cloudId.c_str());
  else
    SLOG_WARN("Failed to erase %s from localIdAssignmentTableReversed", cloudId.c_str());
  return kOk;
}

int AssignmentTable::store(Connection& conn) {
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  if (store_->set(conn, kSstRegisteredDict, json(nullptr, nullptr, false)) != kOk) {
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
