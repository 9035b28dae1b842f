// modbus-debugger: stand-in for the Modbus debugging driver "iot.driver.modbus.debugger".
#include "common/log.h"
#include "driver_service.h"
#include "slog.h"

int main() {
  log_init("modbus-debugger", 1, 0, 2);
  // The property model's own lines go to the local log collector under the driver's name.
  regscope::common::InitLog("ModbusDebugger", "", regscope::common::LogOptions());
  corvex::modbus_debugger::DriverService service;
  return service.run();
}
