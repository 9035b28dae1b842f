// The bus face of the host: reply forms, the method table of "iot.gateway.fnhost", the
// configuration it reads and watches, the registration with the job manager and the bus loop.
#ifndef FNHOST_FNH_BUS_H
#define FNHOST_FNH_BUS_H

#include <string>

#include "corvex/bus.h"

// {"code":c,"message":m,"data":d} with message and data written as JSON strings.
std::string fnh_reply_json(int code, const char* message, const char* data);
// Sends a method return carrying `text` for `call` (nothing when the caller wants no reply).
void fnh_bus_reply(const corvex::bus::Message& call, const std::string& text);
// The coded form: the detail message (cleared) or the code's name, "data":"{}".
void fnh_reply_code(const corvex::bus::Message& call, int code);

// Dispatches one incoming message of the shared connection (method call, method return or
// signal).
void fnh_dispatch(const corvex::bus::Message& m);

// The notification callback of the configuration client.
int fnh_notify_config_cb(const char* key, const char* value, void* user);
// Reads the configuration at start and subscribes to its changes.
void fnh_read_config();
// "registerExecutor" on the job manager; 0 on success.
int fnh_register_executor();

// The feedDog signal for `thread`.
void fnh_feed_dog(const char* thread);

// Bus loop thread: runs until the exit flag or the loss of the bus.
void* fnh_dbus_loop(void*);

// Generated introspection document of the host.
std::string fnh_introspection();

#endif
