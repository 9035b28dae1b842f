// modbus-debugger: stand-in for the Modbus debugging driver "iot.driver.modbus.debugger".
#include "driver_service.h"
#include "slog.h"

int main() {
  log_init("modbus-debugger", 1, 0, 2);
  corvex::modbus_debugger::DriverService service;
  return service.run();
}
