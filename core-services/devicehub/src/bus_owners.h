// The bus-name owners the registration module follows: which unique name owns each driver's
// name ("iot.driver." + driver name), learnt from the bus at start and kept up to date from
// "NameOwnerChanged", and the lookups of device names ("iot.device.id" + cloud identifier) on
// the bus. Every member takes the owners' own mutex; none holds it across a bus call.
#ifndef DEVICEHUB_BUS_OWNERS_H
#define DEVICEHUB_BUS_OWNERS_H

#include <string>
#include <unordered_map>
#include <vector>

#include "corvex/bus.h"
#include "corvex/thread_annotations.h"

namespace voda {

constexpr const char* kDriverNamePrefix = "iot.driver.";
constexpr const char* kDeviceNamePrefix = "iot.device.id";

class BusOwners {
 public:
  // Names owned on the bus that start with `prefix`, unique names left out. False when the
  // bus cannot list its names.
  static bool ownedNames(corvex::bus::Connection& conn, const std::string& prefix,
                         std::vector<std::string>& names);
  // Cloud identifiers of the devices whose "iot.device.id" name has an owner. False when the
  // bus cannot list its names.
  static bool deviceCloudIds(corvex::bus::Connection& conn, std::vector<std::string>& cloudIds);

  // Enters the owner of every driver name on the bus; `known` gets every owned name, each
  // followed by a space. False when the bus cannot list its names.
  bool learn(corvex::bus::Connection& conn, std::string& known);
  // Records that `driver`'s name is now owned by `owner`; an empty owner forgets the driver.
  void ownerChanged(const std::string& driver, const std::string& owner);
  // The driver whose name `uniqueName` owns; "" when it owns none.
  std::string driverOf(const std::string& uniqueName) const;

 private:
  mutable corvex::Mutex mutex_;
  std::unordered_map<std::string, std::string> owners_ GUARDED_BY(mutex_);
};

}  // namespace voda

#endif
