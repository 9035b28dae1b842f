// A Modbus TCP slave on a loopback address: one thread serves every connected master from
// one register map through libmodbus.
//
// Map at start (addresses from 0; each register kind has 64 entries, each bit kind 16):
//   coils              0: 1, 1: 0, 2: 1, others 0
//   discrete inputs    0: 1, 1: 1, others 0
//   holding registers  0: 0x0102 (uint16 258)
//                      1-2: 0x1234 0x5678 (int32 305419896)
//                      4-5: 0x3FC0 0x0000 (float 1.5)
//                      8-11: 0x3FF8 0 0 0 (double 1.5)
//                      12: 0xFFFE (int16 -2)
//   input registers    0: 0x00FF (255), 1: 0xFFFF, 2-3: 0x0001 0x0000 (uint32 65536)
// The slave answers every unit id (a gateway in front of several devices would not).
#ifndef MODBUS_SLAVE_H
#define MODBUS_SLAVE_H

#include <atomic>
#include <string>
#include <thread>

namespace corvex::modbus_slave {

class ModbusSlave {
 public:
  ModbusSlave() = default;
  ~ModbusSlave();
  ModbusSlave(const ModbusSlave&) = delete;
  ModbusSlave& operator=(const ModbusSlave&) = delete;

  // Listens on `host`:`port` (0: a free port) and starts serving. Returns the bound port, or
  // -1 with the reason in `error`.
  int Start(const std::string& host, int port, std::string& error);
  // Closes the listening socket and every master's connection and ends the thread; the
  // masters see their connections reset.
  void Stop();
  int port() const { return port_; }

 private:
  void Serve();

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace corvex::modbus_slave

#endif
