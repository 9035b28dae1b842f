// The reply forms of the host's bus methods: {"code":c,"message":m,"data":d}, with the detail
// message of a failed deploy taking the place of a code's name once.
#ifndef FNHOST_FNH_REPLY_H
#define FNHOST_FNH_REPLY_H

#include <string>

#include "corvex/bus.h"

// {"code":c,"message":m,"data":d} with message and data written as JSON strings.
std::string fnh_reply_json(int code, const char* message, const char* data);
// Sends a method return carrying `text` for `call` on the shared connection (nothing when the
// caller wants no reply).
void fnh_bus_reply(const corvex::bus::Message& call, const std::string& text);
// The coded form: the detail message (cleared) or the code's name, "data":"{}".
void fnh_reply_code(const corvex::bus::Message& call, int code);

#endif
