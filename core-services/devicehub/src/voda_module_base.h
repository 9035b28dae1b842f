// Base of the device manager's modules. Each module owns one private bus connection for its
// blocking calls to other services; that connection never dispatches incoming messages.
#ifndef DEVICEHUB_VODA_MODULE_BASE_H
#define DEVICEHUB_VODA_MODULE_BASE_H

#include <string>

#include "corvex/bus.h"

namespace voda {

class VodaModuleBase {
 public:
  VodaModuleBase() = default;
  VodaModuleBase(const VodaModuleBase&) = delete;
  VodaModuleBase& operator=(const VodaModuleBase&) = delete;

  // Opens and registers the private connection and remembers the main connection. Derived
  // modules call this first, then add their filters to `main` and load their state.
  // 0, or 100000 when the private connection cannot be opened.
  virtual int initial(corvex::bus::Connection& main);
  // Closes and forgets the private connection; 0.
  virtual int deinitial();
  // Handles one "device_config" deployment. The base writes "Not implemented." into
  // `message` (when given) and returns 0.
  virtual int deployConfig(const std::string& text, std::string* message);
  // Closes the private connection if still open.
  virtual ~VodaModuleBase();

  corvex::bus::Connection& connection() { return conn_; }
  corvex::bus::Connection* mainConnection() const { return main_; }

 protected:
  corvex::bus::Connection conn_;
  corvex::bus::Connection* main_ = nullptr;
};

}  // namespace voda

#endif
