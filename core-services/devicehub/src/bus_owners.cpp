/*
 * Asks the bus which well-known names have owners and remembers the unique name behind each driver
 * name. learn() fills the map through ownerChanged(), which later changes go through too, and
 * driverOf() searches it backwards from unique name to driver.
 */
#include "bus_owners.h"

#include <string.h>

namespace voda {

using corvex::bus::Connection;
using corvex::bus::Error;

bool BusOwners::ownedNames(Connection& conn, const std::string& prefix,
                           std::vector<std::string>& names) {
  Error err;
  std::vector<std::string> all;
  if (!conn.list_names(all, err)) return false;
  for (const std::string& n : all) {
    if (n.empty() || n[0] == ':' || n.compare(0, prefix.size(), prefix) != 0) continue;
    Error e;
    // A name may lose its owner between the listing and this query; such a name is left out.
    if (!conn.name_owner(n, e).empty()) names.push_back(n);
  }
  return true;
}

bool BusOwners::deviceCloudIds(Connection& conn, std::vector<std::string>& cloudIds) {
  const size_t prefixLength = strlen(kDeviceNamePrefix);
  std::vector<std::string> names;
  if (!ownedNames(conn, kDeviceNamePrefix, names)) return false;
  // Cuts the prefix off: "iot.device.id42" gives "42".
  for (const std::string& n : names) cloudIds.push_back(n.substr(prefixLength));
  return true;
}

bool BusOwners::learn(Connection& conn, std::string& known) {
  std::vector<std::string> names;
  if (!ownedNames(conn, "", names)) return false;
  const size_t prefixLength = strlen(kDriverNamePrefix);
  for (const std::string& n : names) {
    known += n + " ";
    if (n.compare(0, prefixLength, kDriverNamePrefix) != 0) continue;
    Error e;
    const std::string owner = conn.name_owner(n, e);
    // ownerChanged() locks the mutex itself, so learn() must not hold it here.
    if (!owner.empty()) ownerChanged(n.substr(prefixLength), owner);
  }
  return true;
}

void BusOwners::ownerChanged(const std::string& driver, const std::string& owner) {
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  if (owner.empty())
    owners_.erase(driver);
  else
    owners_[driver] = owner;
}

std::string BusOwners::driverOf(const std::string& uniqueName) const {
  corvex::MutexLock<corvex::Mutex> lk(mutex_);
  // A linear search, as the map is keyed by driver. If one connection owns several driver names,
  // which one is returned depends on the map's order.
  for (const auto& o : owners_)
    if (o.second == uniqueName) return o.first;
  return std::string();
}

}  // namespace voda
