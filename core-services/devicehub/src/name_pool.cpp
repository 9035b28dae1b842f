/*
 * Keeps a list of device names per product key in the store as one JSON array. The public
 * operations load the whole array into a local document and work on that copy; those that change
 * the pool write the whole array back, so nothing is cached between calls and two overlapping
 * changes to one key could lose one of them. Choosing a name and removing it are separate steps: a
 * fetched name stays in the stored pool until the caller takes it or stores the shortened list.
 */
#include "name_pool.h"

#include "json_util.h"
#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

using corvex::bus::Connection;

DeviceNamePool::Read DeviceNamePool::load(Connection& conn, const std::string& pk,
                                          rapidjson::Document& d) {
  std::string text;
  // A stored value that is empty counts as absent, just like a failed read.
  if (store_->get(conn, kSstPoolPrefix + pk, text) != kOk || text.empty()) return Read::kAbsent;
  if (!parse_json(text, d)) return Read::kNotJson;
  return d.IsArray() ? Read::kOk : Read::kBroken;
}

int DeviceNamePool::store(Connection& conn, const std::string& pk, const rapidjson::Document& d) {
  return store_->set(conn, kSstPoolPrefix + pk, to_json(d)) == kOk ? kOk : kStorageFailed;
}

bool DeviceNamePool::erase(rapidjson::Document& d, const std::string& name) {
  for (auto it = d.Begin(); it != d.End(); ++it) {
    if (it->IsString() && json_str(*it) == name) {
      // Erase() invalidates the iterators, so the loop has to end here; a second entry with the
      // same name stays in the array.
      d.Erase(it);
      return true;
    }
  }
  return false;
}

int DeviceNamePool::fetch(Connection& conn, const std::string& pk, const std::string& preferred,
                          std::string& name) {
  rapidjson::Document d;
  const Read r = load(conn, pk, d);
  if (r == Read::kAbsent) {
    SLOG_ERROR(
        "Unable to get device names of %s: Error occurred when reading from SST "
        "(Data-Store), error code: %d.\n",
        pk.c_str(), kStorageFailed);
    return kStorageFailed;
  }
  if (r != Read::kOk) {
    SLOG_ERROR(r == Read::kNotJson ? "Unable to parse stored device name pool.\n"
                                   : "Device name pool should be an array.\n");
    return kInternal;
  }
  return pick(d, preferred, name);
}

int DeviceNamePool::pick(const rapidjson::Document& d, const std::string& preferred,
                         std::string& name) {
  if (d.Empty()) {
    SLOG_WARN("No available device name of designated product key in pool\n");
    return kPoolEmpty;
  }
  if (!preferred.empty()) {
    for (const auto& e : d.GetArray()) {
      if (e.IsString() && json_str(e) == preferred) {
        name = preferred;
        return kOk;
      }
    }
  }
  name = json_str(d[0]);
  return kOk;
}

int DeviceNamePool::fetchUnassigned(Connection& conn, const std::string& pk,
                                    const std::string& preferred,
                                    const std::function<bool(const std::string&)>& assigned,
                                    std::string& name, Taking* taking) {
  rapidjson::Document d;
  const Read r = load(conn, pk, d);
  // fetch() reads the pool again and turns the failure into its own log line and code, so both
  // ways of fetching report it alike.
  if (r != Read::kOk) return fetch(conn, pk, preferred, name);
  // Names left behind by a write that failed half-way leave in one pass and one write, so a
  // large pool costs one read and one write however many of its names are stale.
  rapidjson::Value kept(rapidjson::kArrayType);
  kept.Reserve(d.Size(), d.GetAllocator());
  size_t stale = 0;
  for (auto& e : d.GetArray()) {
    if (e.IsString() && assigned(json_str(e))) {
      ++stale;
      continue;
    }
    // PushBack moves the entry and leaves a null behind, so no strings are copied. With
    // ["a","b","c"] and "a" assigned, stale is 1 and kept is ["b","c"]; entries that are not
    // strings are kept.
    kept.PushBack(e, d.GetAllocator());
  }
  // The entries were moved into `kept`; it becomes the pool.
  static_cast<rapidjson::Value&>(d) = kept;
  if (stale > 0) {
    SLOG_WARN("%zu device names of %s are assigned already, removing them from the pool.", stale,
              pk.c_str());
    // The cleaned pool is stored before a name is chosen, so a failed write hands out no name.
    if (store(conn, pk, d) != kOk) {
      SLOG_ERROR("Failed to remove device name from designated product key in SST.\n");
      return kStorageFailed;
    }
  }
  const int rc = pick(d, preferred, name);
  if (rc == kOk && taking) {
    // Continuing with ["b","c"] and "c" preferred: before is ["b","c"] and after is ["b"]. Only
    // the local copy loses the name here; nothing is written.
    taking->before = to_json(d);
    erase(d, name);
    taking->after = to_json(d);
  }
  return rc;
}

int DeviceNamePool::take(Connection& conn, const std::string& pk, const std::string& name) {
  rapidjson::Document d;
  const Read r = load(conn, pk, d);
  if (r == Read::kAbsent) return kStorageFailed;
  if (r != Read::kOk) return kInternal;
  // A missing name ends the call without a write, so taking the same name twice does no harm.
  if (!erase(d, name)) {
    SLOG_DEBUG("Cannot find device name %s in array, ignored.\n", name.c_str());
    return kOk;
  }
  if (store(conn, pk, d) != kOk) {
    SLOG_ERROR("Failed to remove device name from designated product key in SST.\n");
    return kStorageFailed;
  }
  return kOk;
}

int DeviceNamePool::giveBack(Connection& conn, const std::string& pk, const std::string& name) {
  rapidjson::Document d;
  const Read r = load(conn, pk, d);
  if (r == Read::kAbsent) return kStorageFailed;
  // load() leaves no array in d when the pool is broken, and the loop and PushBack below need one.
  if (r != Read::kOk) d.SetArray();
  for (const auto& e : d.GetArray())
    if (e.IsString() && json_str(e) == name) return kOk;
  // The allocator argument makes the new value copy the characters, so it does not depend on
  // `name`.
  d.PushBack(rapidjson::Value(name.c_str(), d.GetAllocator()), d.GetAllocator());
  if (store(conn, pk, d) != kOk) {
    SLOG_ERROR("Failed to remove device name from designated product key in SST.\n");
    return kStorageFailed;
  }
  return kOk;
}

int DeviceNamePool::takeAll(Connection& conn, const std::string& pk,
                            const std::vector<std::string>& names) {
  rapidjson::Document d;
  const Read r = load(conn, pk, d);
  if (r != Read::kOk) {
    if (r != Read::kAbsent)
      SLOG_WARN(
          "Stored valid Device Names of %s is not a valid json object. Resetting it to "
          "empty list.",
          pk.c_str());
    d.SetArray();
  }
  // An absent pool is stored (empty), a broken one only once a name actually left it.
  bool changed = r == Read::kAbsent;
  // erase() stands left of the || so that it runs for every name; the other way round it would be
  // skipped once `changed` is true.
  for (const std::string& name : names) changed = erase(d, name) || changed;
  if (changed && store(conn, pk, d) != kOk) {
    SLOG_ERROR("Unable to store valid device names of %s to SST.\n", pk.c_str());
    return kStorageFailed;
  }
  return kOk;
}

}  // namespace voda
