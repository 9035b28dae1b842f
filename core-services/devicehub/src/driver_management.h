// The driver module: the table of protocol drivers that announced themselves ("registerDriver",
// "unregisterDriver", "getDriverList"), kept whole in SST under "__VODA_DRV_MGMT_DRV_INFO_MAP".
// Which devices belong to which driver, and a driver leaving the bus, are the registration
// module's business.
//
// Every change is written to SST before it is kept: a write that fails answers 100605 and
// leaves the table as it was, so memory and store never disagree.
//
// Main thread only; the driver mutex guards the table for each request.
#ifndef DEVICEHUB_DRIVER_MANAGEMENT_H
#define DEVICEHUB_DRIVER_MANAGEMENT_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvex/bus.h"
#include "corvex/thread_annotations.h"
#include "sst_store.h"
#include "voda_module_base.h"

namespace voda {

constexpr const char* kSstDriverTable = "__VODA_DRV_MGMT_DRV_INFO_MAP";

struct DriverRecord {
  std::string localId;
  int32_t type = -1;  // 2 when the registration gave none; -1 until first set
  uint64_t lastRegisterEpoch = 0;
  uint64_t firstRegisterEpoch = 0;
};

class VodaDriverManagement : public VodaModuleBase {
 public:
  VodaDriverManagement();
  ~VodaDriverManagement() override;

  // Opens the private connection, adds the driver filter to `main` and loads the table.
  // 100000 when the stored table is missing or unreadable (the table then starts empty).
  int initial(corvex::bus::Connection& main) override;
  int deinitial() override;

  // Replaces the SST store (tests); the data manager by default.
  void setSst(std::unique_ptr<SstStore> sst) { sst_ = std::move(sst); }

  // Answers one call of "registerDriver", "unregisterDriver" or "getDriverList" (any
  // interface) on the main connection. False for any other message.
  bool dispatch(const corvex::bus::Message& call);

  int loadTable();
  std::map<std::string, DriverRecord> snapshot();

 private:
  void addRoutes();
  // Runs `handler` and answers with its text; whatever it throws becomes 100000.
  void answer(corvex::bus::Connection& conn, const corvex::bus::Message& call, const char* member,
              const std::function<std::string()>& handler);
  std::string onRegisterDriver(const corvex::bus::Message& call);
  std::string onUnregisterDriver(const corvex::bus::Message& call);
  std::string onGetDriverList();
  // Writes `table` whole to SST; 0 or the store's code.
  int storeUnlocked(const std::map<std::string, DriverRecord>& table) REQUIRES(mutex_);

  std::unique_ptr<SstStore> sst_;
  corvex::Mutex mutex_;
  // Ordered by local identifier, so that "getDriverList" lists drivers in a stable order.
  std::map<std::string, DriverRecord> drivers_ GUARDED_BY(mutex_);
  bool filterInstalled_ = false;
  corvex::bus::Router router_;
};

}  // namespace voda

#endif
