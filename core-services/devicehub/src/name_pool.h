// The device name pools: per product key, the device names the cloud holds for it that no
// local device has yet, stored in SST under "__VODA_UnusedDeviceNamePool_" + product key as
// a JSON array of strings. The pool owns the read-modify-write of that value; every change is
// stored before it counts.
//
// Operations that belong together (fetch a name, assign it, take it) run under mutex(), which
// the caller holds around them; the operations themselves take no lock.
#ifndef DEVICEHUB_NAME_POOL_H
#define DEVICEHUB_NAME_POOL_H

#include <rapidjson/document.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvex/bus.h"
#include "corvex/thread_annotations.h"
#include "sst_store.h"

namespace voda {

class DeviceNamePool {
 public:
  // `store` is read through at every call, so replacing the store behind it takes effect.
  explicit DeviceNamePool(const std::unique_ptr<SstStore>& store) : store_(store) {}

  corvex::Mutex& mutex() { return mutex_; }

  // A name of the pool of `pk`: `preferred` when the pool holds it, else the first entry.
  // 0; 100605 when the pool is not stored; 100000 when it is not a JSON array; 100601 when it
  // is empty. Never changes the pool.
  int fetch(corvex::bus::Connection& conn, const std::string& pk, const std::string& preferred,
            std::string& name);
  // fetch() that skips names `assigned` says are taken: all such names (left in the pool by
  // a write that failed half-way) are removed from the pool first, in one read and at most
  // one write. With `taking`, it receives the stored forms of the pool with `name` and once
  // `name` has left it, for the caller to store along with the assignment (and to put back
  // should only the pool be stored). Same codes as fetch().
  struct Taking {
    std::string before, after;
  };
  int fetchUnassigned(corvex::bus::Connection& conn, const std::string& pk,
                      const std::string& preferred,
                      const std::function<bool(const std::string&)>& assigned, std::string& name,
                      Taking* taking = nullptr);
  // The SST key of the pool of `pk`.
  static std::string key(const std::string& pk) { return kSstPoolPrefix + pk; }
  // Removes `name` from the pool of `pk`; a name that is not there is ignored. 0; 100605
  // when the pool is not stored or cannot be written; 100000 when it is not an array.
  int take(corvex::bus::Connection& conn, const std::string& pk, const std::string& name);
  // Adds `name` unless the pool holds it already; a pool that is not an array starts afresh.
  // 0, or 100605 when the pool is not stored or cannot be written.
  int giveBack(corvex::bus::Connection& conn, const std::string& pk, const std::string& name);
  // Removes every name of `names` from the pool of `pk`, storing the pool once when it
  // changed; a pool that is absent or not an array is stored empty (logged when it was
  // present but broken). 0, or 100605 when the write fails.
  int takeAll(corvex::bus::Connection& conn, const std::string& pk,
              const std::vector<std::string>& names);

 private:
  enum class Read { kOk, kAbsent, kNotJson, kBroken };
  // The stored pool of `pk`: kOk when it is a JSON array, kBroken when it is JSON of another
  // kind, kAbsent when it is not stored or empty.
  Read load(corvex::bus::Connection& conn, const std::string& pk, rapidjson::Document& d);
  int store(corvex::bus::Connection& conn, const std::string& pk, const rapidjson::Document& d);
  // Erases the first string entry equal to `name`; false when there is none.
  static bool erase(rapidjson::Document& d, const std::string& name);
  // fetch()'s choice from the loaded pool `d`: 0 or 100601.
  static int pick(const rapidjson::Document& d, const std::string& preferred, std::string& name);

  const std::unique_ptr<SstStore>& store_;
  // Guards no member: the pools live in the store, read and written whole by each operation.
  corvex::Mutex mutex_;
};

}  // namespace voda

#endif
