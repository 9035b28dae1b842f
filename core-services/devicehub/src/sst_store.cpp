#include "sst_store.h"

#include <stdlib.h>

#include "datastore.h"
#include "voda_codes.h"

namespace voda {

int DatastoreSst::get(corvex::bus::Connection& conn, const std::string& key, std::string& out) {
  char* value = nullptr;
  int len = 0;
  int rc = get_data(conn.get(), key.c_str(), &value, &len, 1000);
  if (rc != 0) return rc;
  if (!value || len <= 0) {
    free(value);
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
  return set_data(conn.get(), key.c_str(), value.c_str(), int(value.size() + 1), 1000);
}

}  // namespace voda
