// Services a runtime asks the host for (publish, device service call, device search by tag,
// cloud credentials), the device-tag table, and the bus signals that trigger functions.
#ifndef FNHOST_FNH_SERVICES_H
#define FNHOST_FNH_SERVICES_H

#include <string>

#include "corvex/bus.h"
#include "fnh_ws_codec.h"

// Handling after a successful parse; each answers the runtime as its type requires.
void fnh_handle_router(ws_req& req);
void fnh_handle_thing(ws_req& req);
void fnh_handle_thing_by_tag(ws_req& req);
void fnh_handle_credential(ws_req& req);

// The device list of a search, as compact JSON.
std::string get_devices_by_tag(const ws_req& req);
// Replaces the device-tag table from a "device_config" value. 0, or -1 (the table is then
// empty).
int fnh_update_device_table(const char* value);

// Every signal the bus loop receives.
void invokeFC(const corvex::bus::Message& signal);

#endif
