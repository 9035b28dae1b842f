// The Modbus debugging driver stand-in as a bus service (MEMBERS.md): owns
// "iot.driver.modbus.debugger", keeps one product's table of console rows and reads and writes
// its properties on a Modbus TCP slave. Everything runs on the service's loop thread; a Modbus
// exchange blocks it for at most the connection's response time-out.
#ifndef MODBUS_DEBUGGER_DRIVER_SERVICE_H
#define MODBUS_DEBUGGER_DRIVER_SERVICE_H

#include <modbus/modbus.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "corvex/bus.h"
#include "corvex/service.h"
#include "viewmodel/row_view.h"

namespace corvex::modbus_debugger {

using regscope::common::Error;
using regscope::viewmodel::ModbusRowView;

constexpr char kBusName[] = "iot.driver.modbus.debugger";

class DriverService {
 public:
  DriverService();
  ~DriverService();
  // Serves until SIGINT/SIGTERM (0) or a failure to join or a lost bus (1).
  int run();

 private:
  struct Connection {
    std::string text;  // As given to SetupConnection.
    std::string ip = "127.0.0.1";
    int port = 1502;
    int timeout_ms = 1000;
    int slave_id = 1;
  };

  void add_rows();
  void answer(const bus::Message& call, const Error& e);
  void answer_ok(const bus::Message& call, const std::string& params = std::string());

  Error setup(const std::string& text, int32_t slave_id);
  Error open();
  void close_connection();
  // Reads `p` from the slave into its display text.
  Error read(const regscope::model::ModbusThingModelProperty& p, std::string& value);
  Error write(const regscope::model::ModbusThingModelProperty& p, const std::string& value);
  // The failure of the last Modbus exchange; closes the connection when the link broke.
  Error modbus_failure(const char* what);

  ModbusRowView* find(const std::string& identifier);
  Error row_from_text(const std::string& text, ModbusRowView& row);
  std::string product_file(const std::string& product_key, const char* suffix) const;

  bus::Service bus_;
  bus::Router router_;
  Connection connection_;
  bool configured_ = false;
  modbus_t* ctx_ = nullptr;
  std::vector<ModbusRowView> rows_;
};

}  // namespace corvex::modbus_debugger

#endif
