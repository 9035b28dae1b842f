// The configuration service's entries and subscriptions, kept in SQLite with an in-memory
// copy for reads. A write returns only after SQLite has committed it with a full sync to
// the write-ahead log, so an acknowledged write survives a crash of the process or of the
// machine. One thread uses a store at a time.
#ifndef CONFIGMANAGER_CONFIG_STORE_H
#define CONFIGMANAGER_CONFIG_STORE_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

struct sqlite3;

namespace configmanager {

struct Entry {
  std::string value;
  uint64_t ts = 0;  // milliseconds since the epoch
};

struct Subscription {
  std::string bus_name;
  std::string key;
  int flag = 0;
};

class ConfigStore {
 public:
  ConfigStore() = default;
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Opens (creating when absent) the database at `path` and loads it. Returns 0 or -1.
  int open(const std::string& path);

  // Null when the key has no entry.
  const Entry* get(const std::string& key) const;
  const std::map<std::string, Entry>& entries() const { return entries_; }
  // Writes one entry. Returns 0 or -1 (the entry is then unchanged).
  int set(const std::string& key, const std::string& value, uint64_t ts);
  // Removes every entry (subscriptions stay). Returns 0 or -1.
  int reset();
  // Moves the write-ahead log into the database file. Returns 0 or -1.
  int flush();

  // Adds or updates (a new flag) a subscription. Returns 0 or -1.
  int subscribe(const std::string& bus_name, const std::string& key, int flag);
  // Returns 0 also when there was no such subscription; -1 on a storage failure.
  int unsubscribe(const std::string& bus_name, const std::string& key);
  std::vector<Subscription> subscribers_of(const std::string& key) const;

 private:
  int exec(const char* sql);
  sqlite3* db_ = nullptr;
  std::map<std::string, Entry> entries_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace configmanager

#endif
