/*
 * Reads and writes JSON texts in the data manager through the libdatastore C calls, and keeps
 * their allocated buffers and terminating zeros away from callers. load_string_map works on any
 * SstStore: it fetches one value, parses it and appends its string members to the caller's list.
 */
#include "sst_store.h"

#include <stdlib.h>

#include "datastore.h"
#include "json_util.h"
#include "voda_codes.h"

namespace voda {

int DatastoreSst::get(corvex::bus::Connection& conn, const std::string& key, std::string& out) {
  char* value = nullptr;
  int len = 0;
  int rc = get_data(conn.get(), key.c_str(), &value, &len, 1000);
  if (rc != 0) return rc;
  if (!value || len <= 0) {
    free(value);
    // The store reported success but gave no bytes; a code other than 0 keeps the caller from
    // taking that for a stored text.
    return kStorageFailed;
  }
  out.assign(value, size_t(len));
  // Stored texts carry their terminating zero; it is not part of the JSON.
  while (!out.empty() && out.back() == '\0') out.pop_back();
  free(value);
  return kOk;
}

int DatastoreSst::set(corvex::bus::Connection& conn, const std::string& key,
                      const std::string& value) {
  // The length includes the terminating zero, so "{}" goes out as 3 bytes and get strips the zero
  // again.
  return set_data(conn.get(), key.c_str(), value.c_str(), int(value.size() + 1), 1000);
}

std::vector<int> SstStore::setMany(corvex::bus::Connection& conn,
                                   const std::vector<std::pair<std::string, std::string>>& writes) {
  std::vector<int> codes;
  for (const auto& w : writes) codes.push_back(set(conn, w.first, w.second));
  return codes;
}

std::vector<int> DatastoreSst::setMany(
    corvex::bus::Connection& conn, const std::vector<std::pair<std::string, std::string>>& writes) {
  std::vector<const char*> keys, values;
  // The codes start as failures, so an entry that set_data_many leaves untouched is not reported
  // as stored.
  std::vector<int> lens, codes(writes.size(), kStorageFailed);
  if (writes.empty()) return codes;
  for (const auto& w : writes) {
    keys.push_back(w.first.c_str());
    values.push_back(w.second.c_str());
    lens.push_back(int(w.second.size() + 1));
  }
  set_data_many(conn.get(), int(writes.size()), keys.data(), values.data(), lens.data(),
                codes.data(), 1000);
  return codes;
}

StoredMap load_string_map(SstStore& store, corvex::bus::Connection& conn, const std::string& key,
                          std::vector<std::pair<std::string, std::string>>& out, size_t* skipped) {
  std::string text;
  // A store error of whatever kind reads as kAbsent, and so does a value made of nothing but
  // zeros, which get returns as kOk with an empty text.
  if (store.get(conn, key, text) != kOk || text.empty()) return StoredMap::kAbsent;
  rapidjson::Document d;
  if (!parse_json(text, d)) return StoredMap::kNotJson;
  if (!d.IsObject()) return StoredMap::kNotObject;
  for (const auto& m : d.GetObject()) {
    if (!m.value.IsString()) {
      if (skipped) ++*skipped;
      continue;
    }
    out.emplace_back(json_str(m.name), json_str(m.value));
  }
  return StoredMap::kOk;
}

}  // namespace voda
