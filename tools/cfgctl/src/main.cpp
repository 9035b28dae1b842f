// cfgctl: reads and changes the gateway's configuration (see src/cfgctl.h).
#include <iostream>

#include "cfgctl.h"
#include "corvex/bus.h"
#include "corvex/settings.h"

int main(int argc, char** argv) {
  // Drops the program name, so args[0] is the command word.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Tested before the bus is joined, so a bare `cfgctl` shows its usage even when no bus is
  // running.
  if (args.empty()) {
    configmanager::cfgctl_usage(std::cerr);
    return 2;
  }
  corvex::bus::Error err;
  corvex::bus::Connection conn = corvex::bus::Connection::open(err);
  if (!conn) {
    std::cerr << "cfgctl: cannot join the bus at " << corvex::bus_address() << ": " << err.message()
              << "\n";
    return 1;
  }
  return configmanager::cfgctl_run(conn.get(), args, std::cin, std::cout, std::cerr);
}
