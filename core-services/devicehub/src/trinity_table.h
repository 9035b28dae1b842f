// The device trinity table: cloud identifier (product key + "_" + device name) -> device
// secret, stored whole in SST under "__VODA_DEVICE_TRINITY" as one JSON object. Secrets live
// only here and in the store, never in a log.
//
// Every member but those marked REQUIRES(this) takes the table's own lock. A deployment, which
// writes several stored keys before the new table counts, holds the lock itself (the table is
// a capability: corvex::MutexLock<TrinityTable>) around storedText() and replace().
#ifndef DEVICEHUB_TRINITY_TABLE_H
#define DEVICEHUB_TRINITY_TABLE_H

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvex/bus.h"
#include "corvex/thread_annotations.h"
#include "sst_store.h"

namespace voda {

class CAPABILITY("mutex") TrinityTable {
 public:
  // `store` is read through at every call, so replacing the store behind it takes effect.
  explicit TrinityTable(const std::unique_ptr<SstStore>& store) : store_(store) {}

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

  // Enters every member of the stored object whose value is a string; the others are
  // counted in `skipped`. What load_string_map says of the stored value.
  StoredMap load(corvex::bus::Connection& conn, size_t* skipped);
  // Copies the secret of `cloudId` into `secret` when the table has one (else leaves it).
  void secretOf(const std::string& cloudId, std::string* secret);
  bool contains(const std::string& cloudId);
  // Sets the secret of `cloudId`, then stores the whole table: the entry stays even when the
  // write fails. 0 or the store's code.
  int put(corvex::bus::Connection& conn, const std::string& cloudId, const std::string& secret);
  // Merges (cloud identifier, secret) pairs, where an empty secret never replaces a known one:
  // the merged table is stored first and counts only once stored. 0 or the store's code.
  int merge(corvex::bus::Connection& conn,
            const std::vector<std::pair<std::string, std::string>>& entries);

  // The table as it is stored.
  std::string storedText() REQUIRES(this);
  // Stores `table` as the whole table without taking it in. 0 or the store's code.
  int store(corvex::bus::Connection& conn, const std::map<std::string, std::string>& table);
  // Takes in `table` as the whole table (once it is stored).
  void replace(const std::map<std::string, std::string>& table) REQUIRES(this);

 private:
  int storeLocked(corvex::bus::Connection& conn) REQUIRES(this);

  const std::unique_ptr<SstStore>& store_;
  corvex::Mutex mutex_;
  std::unordered_map<std::string, std::string> secrets_ GUARDED_BY(this);
};

}  // namespace voda

#endif
