// The registered devices: local key (product key + "_" + local identifier) -> device record,
// loaded from the device database's "REGISTER_RECIPIENT_DEV_INFO" table and written back row
// by row, with the index by product key that the selectors walk.
//
// The table is the device-table mutex: a capability held with corvex::MutexLock<DeviceTable>.
// It guards the map and, by the module's rule, the fields of every record in it; members
// marked REQUIRES(this) run with it held, the others take it themselves. The mutex is
// recursive because a cloud job refused while the cloud is away runs its callback at once, on
// the thread that queued it with the table held, and that callback takes the table again.
#ifndef DEVICEHUB_DEVICE_TABLE_H
#define DEVICEHUB_DEVICE_TABLE_H

#include <stddef.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corvex/thread_annotations.h"
#include "device_prototype.h"

namespace voda {

class CAPABILITY("mutex") DeviceTable {
 public:
  using Map = std::unordered_map<std::string, DevicePtr>;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // The same mutex for the online delegate's workers, which hold it while they copy a
  // record's identity.
  corvex::RecursiveMutex* recordMutex() { return &mutex_; }

  // The record of `localKey`; null when there is none.
  DevicePtr find(const std::string& localKey) REQUIRES(this);
  // The record of `localKey`, a new empty one when there is none.
  DevicePtr obtain(const std::string& localKey) REQUIRES(this);
  // The slot of `localKey`: null when new, for the caller to fill.
  DevicePtr& slot(const std::string& localKey) REQUIRES(this);
  bool contains(const std::string& localKey) REQUIRES(this) { return devices_.count(localKey); }
  // Every record, in the map's order.
  const Map& all() REQUIRES(this) { return devices_; }
  // The local keys of the records of `productKey`, in the order they were indexed. Records are
  // never removed and a local key's product never changes, so the index is rebuilt only when
  // the table has grown.
  const std::vector<std::string>* localKeysOf(const std::string& productKey) REQUIRES(this);

  // find() and the number of records, taking the table.
  DevicePtr get(const std::string& localKey);
  size_t count();

  // Creates the database table when absent and enters a record for each of its rows. 0, or
  // 100605 when the table cannot be created or read (logged).
  int load();
  // Database rows: written as a registration, a successful log-in and a name allocation write
  // them. A failed write is logged by the database layer and never fails the caller.
  //
  // The registration row of `rec`. When the row must be on disk before the registration is
  // answered (it is new, or `changed` says its driver or locality moved), the commit to wait
  // for with device_db_wait; else 0: a row whose only news is the time of the last
  // registration rides with a later commit.
  uint64_t writeRegistration(const VodaDevicePrototype& rec, bool changed) REQUIRES(this);
  // "activation_state" 1, unless the row holds it already; it rides with a later commit (a
  // lost one is written again by the next log-in).
  void writeActivated(const VodaDevicePrototype& rec) REQUIRES(this);
  void writeDriver(const VodaDevicePrototype& rec, const std::string& driver) REQUIRES(this);

 private:
  corvex::RecursiveMutex mutex_;
  Map devices_ GUARDED_BY(this);
  std::unordered_map<std::string, std::vector<std::string>> localKeysByProduct_ GUARDED_BY(this);
  size_t indexedSize_ GUARDED_BY(this) = 0;
  // Local keys whose row the database has (or has queued), and those whose row holds
  // "activation_state" 1: what a write would only repeat is not written.
  std::unordered_set<std::string> stored_ GUARDED_BY(this);
  std::unordered_set<std::string> activated_ GUARDED_BY(this);
};

}  // namespace voda

#endif
