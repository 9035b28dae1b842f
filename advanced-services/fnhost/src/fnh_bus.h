// The bus face of the host: the method table of "iot.gateway.fnhost", the
// configuration it reads and watches, the registration with the job manager and the bus loop.
#ifndef FNHOST_FNH_BUS_H
#define FNHOST_FNH_BUS_H

#include <string>

#include "corvex/bus.h"

// Dispatches one incoming message of the shared connection (method call, method return or
// signal).
void fnh_dispatch(const corvex::bus::Message& m);

// The notification callback of the configuration client.
int fnh_notify_config_cb(const char* key, const char* value, void* user);
// Reads the configuration at start and subscribes to its changes.
void fnh_read_config();
// "registerExecutor" on the job manager; 0 on success.
int fnh_register_executor();

// Bus loop thread: runs until the exit flag or the loss of the bus.
void* fnh_dbus_loop(void*);

// The introspection document, generated from the method table.
std::string fnh_introspection();

#endif
