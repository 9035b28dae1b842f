// The device manager process: start-up, the main loop on the main connection, and shutdown.
#ifndef DEVICEHUB_SERVICE_FRAME_H
#define DEVICEHUB_SERVICE_FRAME_H

#include <stdint.h>

#include <string>

#include "corvex/bus.h"

namespace voda {

// Value of the stop flag that means "stop".
constexpr int kStopValue = 0x5AA5;

// Runs the service until a termination signal or the loss of the bus. Returns the process
// exit status: 0 after an orderly stop, 1 when "iot.dmp.voda" cannot be obtained.
int run_devicehub();

// One attempt to register as the parser of "device_config" deployments with the task
// dispatcher, blocking up to 2000 ms on `conn`. 0 on success, else 100002 or 100008.
int register_parser(corvex::bus::Connection& conn);

}  // namespace voda

#endif
