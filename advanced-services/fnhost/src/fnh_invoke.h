// Invocations: a task queued for a function (starting an OnDemand process for it), a call from
// one function to another, and the bus method "invokeFunction", whose reply waits for the
// function's answer.
#ifndef FNHOST_FNH_INVOKE_H
#define FNHOST_FNH_INVOKE_H

#include <stdint.h>

#include <string>

#include "corvex/bus.h"
#include "fnh_ws_codec.h"

// Queues a task for function slot `index`: body, invoker context (NULL: none) and the hash id
// of the request waiting for its result (0: none); an OnDemand function without a process is
// started. Returns the invocation id or -1.
int64_t fnh_add_task(int index, const std::string& body, const std::string* context,
                     uint32_t hash_id);
// Forwards an invocation to its destination (req.dst_function_id). 0 or -1.
int fnh_invoke_fc(ws_req& req);
// A runtime's FC_WS_INVOKE_FC: forwarded, the answer (or the time-out answer) goes back to the
// runtime.
void fnh_invoke_from_runtime(ws_req& req);
// The bus method "invokeFunction"; answers at once only on an error.
void fnh_invoke_function(const corvex::bus::Message& call);

#endif
