// The bench baseline "iot.bench.echo" (path "/iot/bench/echo", same interface): member
// "echo" answers its one string argument unchanged; other arguments get an
// InvalidArgs error. It does nothing else, so a round trip to it is the bus's own cost.
#ifndef ECHO_ECHO_SERVICE_H
#define ECHO_ECHO_SERVICE_H

#include "corvex/bus.h"
#include "corvex/service.h"

namespace echo {

class EchoService {
 public:
  // Joins the bus, claims the name and serves until SIGINT or SIGTERM. Returns the exit status.
  int run();

 private:
  corvex::bus::Service bus_;
  corvex::bus::Router router_;
};

}  // namespace echo

#endif
