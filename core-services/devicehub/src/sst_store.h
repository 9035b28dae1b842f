// Access to the secure key/value store (SST) of the data manager. Values are JSON texts.
#ifndef DEVICEHUB_SST_STORE_H
#define DEVICEHUB_SST_STORE_H

#include <string>
#include <utility>
#include <vector>

#include "corvex/bus.h"

namespace voda {

constexpr const char* kSstRegisteredDict = "__VODA_registered_dict";
constexpr const char* kSstDeviceTrinity = "__VODA_DEVICE_TRINITY";
constexpr const char* kSstPoolPrefix = "__VODA_UnusedDeviceNamePool_";

class SstStore {
 public:
  virtual ~SstStore() = default;
  // 0 and the text when the key holds a non-empty value; otherwise the store's code (or
  // 100605 when it answered 0 without a value).
  virtual int get(corvex::bus::Connection& conn, const std::string& key, std::string& out) = 0;
  // Stores the whole value. 0 or the store's code.
  virtual int set(corvex::bus::Connection& conn, const std::string& key,
                  const std::string& value) = 0;
  // Stores each (key, value) of `writes` whole and returns the code of each, in order. The
  // default stores them one after the other.
  virtual std::vector<int> setMany(corvex::bus::Connection& conn,
                                   const std::vector<std::pair<std::string, std::string>>& writes);
};

// The data manager through libdatastore on the given connection, 1000 ms per call.
class DatastoreSst : public SstStore {
 public:
  int get(corvex::bus::Connection& conn, const std::string& key, std::string& out) override;
  int set(corvex::bus::Connection& conn, const std::string& key, const std::string& value) override;
  // Every call is sent before any reply is awaited, so the data manager takes them together.
  std::vector<int> setMany(corvex::bus::Connection& conn,
                           const std::vector<std::pair<std::string, std::string>>& writes) override;
};

// How a stored JSON object of strings (the assignment table, the trinities) was read.
enum class StoredMap {
  kOk,
  kAbsent,     // the store has no (or an empty) value
  kNotJson,    // the value is not JSON
  kNotObject,  // the value is JSON of another kind than an object
};
// Reads the value of `key` as a JSON object and appends its members whose value is a string
// to `out`, in stored order; members of another kind are skipped and counted in `skipped`
// (when given).
StoredMap load_string_map(SstStore& store, corvex::bus::Connection& conn, const std::string& key,
                          std::vector<std::pair<std::string, std::string>>& out, size_t* skipped);

}  // namespace voda

#endif
