// The assignment table: which cloud identity (product key + "_" + device name) each local key
// (product key + "_" + local identifier) is assigned, stored in SST under
// "__VODA_registered_dict" as one JSON object. The table keeps the forward and the reversed
// map in step and stores the whole object before either map changes, so a failed write
// leaves the table as it was.
//
// Two mutexes: the maps' mutex, held only in memory, and the write mutex, held by a writer
// from the moment it builds the stored value until the maps follow it, so that writes of the
// whole table land in the order the maps change. Lookups never wait for the bus.
#ifndef DEVICEHUB_ASSIGNMENT_TABLE_H
#define DEVICEHUB_ASSIGNMENT_TABLE_H

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvex/bus.h"
#include "corvex/thread_annotations.h"
#include "sst_store.h"

namespace voda {

class AssignmentTable {
 public:
  // `store` is read through at every call, so replacing the store behind it takes effect.
  explicit AssignmentTable(const std::unique_ptr<SstStore>& store) : store_(store) {}

  // Enters the stored table (entries whose value is no string are skipped) and returns the
  // cloud identities now assigned in `assigned`. 0; 100605 when nothing is stored; 100000
  // when the stored value is not a JSON object.
  int load(corvex::bus::Connection& conn, std::vector<std::string>* assigned);

  // Assigns `cloudId` to `localKey` (replacing an earlier assignment of that key): stored
  // first, then entered. 0 or 100605.
  int assign(corvex::bus::Connection& conn, const std::string& localKey,
             const std::string& cloudId);
  // assign() that stores `along` (key, value) together with the table, both sent before
  // either answer is awaited; `alongCode` receives the code of that write. The assignment
  // is entered when the table was stored, whatever became of `along`. 0 or 100605.
  int assignAlong(corvex::bus::Connection& conn, const std::string& localKey,
                  const std::string& cloudId, const std::pair<std::string, std::string>& along,
                  int& alongCode) EXCLUDES(writeMutex_, mutex_);
  // What unassign() returns for a key that is not assigned (nothing changes).
  static constexpr int kNotAssigned = -1;
  // Drops the assignment of `localKey`: stored first, then erased from both maps. 0 with the
  // cloud identity it had in `cloudId`; kNotAssigned; 100605 when the write fails.
  int unassign(corvex::bus::Connection& conn, const std::string& localKey, std::string& cloudId);
  // Stores the table as it is. 0 or 100605.
  int store(corvex::bus::Connection& conn);

  // Lookups: false when there is no such entry; the out pointer may be null.
  bool cloudIdOf(const std::string& localKey, std::string* cloudId) const;
  bool localKeyOf(const std::string& cloudId, std::string* localKey) const;
  bool cloudIdAssigned(const std::string& cloudId) const;
  // A copy of the forward map.
  std::unordered_map<std::string, std::string> snapshot() const;

 private:
  // Enters a stored assignment into both maps.
  void enter(const std::string& localKey, const std::string& cloudId) REQUIRES(writeMutex_)
      EXCLUDES(mutex_);
  // The stored form of the table with `localKey` set to `cloudId` (when not null) or dropped.
  std::string json(const std::string* localKey, const std::string* cloudId, bool drop) const
      REQUIRES(mutex_);

  const std::unique_ptr<SstStore>& store_;
  // Taken before mutex_ where both are held.
  corvex::Mutex writeMutex_;
  mutable corvex::Mutex mutex_;
  std::unordered_map<std::string, std::string> forward_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::string> reversed_ GUARDED_BY(mutex_);
};

}  // namespace voda

#endif
