/*
 * Keeps the secrets in a hash map and writes them to the store only as one whole JSON object, so
 * changing a single entry rewrites them all. The order differs by method: put() changes memory
 * first, merge() stores first, and store() and replace() split the two steps so that a caller can
 * do other work in between.
 */
#include "trinity_table.h"

#include "json_util.h"
#include "voda_codes.h"

namespace voda {

using corvex::bus::Connection;

StoredMap TrinityTable::load(Connection& conn, size_t* skipped) {
  std::vector<std::pair<std::string, std::string>> entries;
  const StoredMap r = load_string_map(*store_, conn, kSstDeviceTrinity, entries, skipped);
  // Taken only after the store has been read, so lookups are not held up by that read. Entries the
  // table already has and the stored object lacks stay in place.
  corvex::MutexLock<TrinityTable> lk(*this);
  for (auto& e : entries) secrets_[e.first] = std::move(e.second);
  return r;
}

void TrinityTable::secretOf(const std::string& cloudId, std::string* secret) {
  corvex::MutexLock<TrinityTable> lk(*this);
  auto it = secrets_.find(cloudId);
  if (it != secrets_.end()) *secret = it->second;
}

bool TrinityTable::contains(const std::string& cloudId) {
  corvex::MutexLock<TrinityTable> lk(*this);
  return secrets_.count(cloudId) != 0;
}

int TrinityTable::put(Connection& conn, const std::string& cloudId, const std::string& secret) {
  corvex::MutexLock<TrinityTable> lk(*this);
  secrets_[cloudId] = secret;
  return storeLocked(conn);
}

int TrinityTable::merge(Connection& conn,
                        const std::vector<std::pair<std::string, std::string>>& entries) {
  corvex::MutexLock<TrinityTable> lk(*this);
  // The merge works on a copy, so a failed write leaves secrets_ as it was. The lock is held
  // through the write, so no put() can land in between and be undone by the swap.
  std::unordered_map<std::string, std::string> table = secrets_;
  for (const auto& e : entries) {
    auto it = table.find(e.first);
    if (it == table.end())
      table.emplace(e.first, e.second);
    else if (!e.second.empty())
      it->second = e.second;
  }
  const int rc = store_->set(conn, kSstDeviceTrinity, string_map_json(table));
  if (rc == kOk) secrets_.swap(table);
  return rc;
}

std::string TrinityTable::storedText() { return string_map_json(secrets_); }

int TrinityTable::store(Connection& conn, const std::map<std::string, std::string>& table) {
  return store_->set(conn, kSstDeviceTrinity, string_map_json(table));
}

void TrinityTable::replace(const std::map<std::string, std::string>& table) {
  secrets_.clear();
  for (const auto& t : table) secrets_.emplace(t.first, t.second);
}

int TrinityTable::storeLocked(Connection& conn) {
  return store_->set(conn, kSstDeviceTrinity, string_map_json(secrets_));
}

}  // namespace voda
