// Engine mode: the host hands deployments, deletions, invocations and resets to an outside
// execution engine that it starts with a script and that registers over the task WebSocket.
// The engine's requests and responses are JSON objects with a "requestType"; each request the
// host sends is an engine task in the engine queue (counters in the status region) until its
// response arrives or the time-out scan drops it.
#ifndef FNHOST_FNH_ENGINE_H
#define FNHOST_FNH_ENGINE_H

#include <cjson/cJSON.h>
#include <stdint.h>

#include <string>

#include "fnh_layout.h"

// Interface whose IPv4 address the engine is given (the host's own and its log endpoint).
#define FNH_EA_IFACE_ENV "FNHOST_EA_IFACE"
#define FNH_EA_DEFAULT_IFACE "eth0"
// Seconds the host waits for the engine to register before it gives up the reload.
#define FNH_EA_WAIT_ENV "FNHOST_EA_WAIT_S"
#define FNH_EA_DEFAULT_WAIT_S 60
#define FNH_EA_LOG_PORT 12345
#define FNH_EA_DEFAULT_TIMEOUT_S 5

enum fnh_ea_task_state {
  EA_TASK_SENT = 1,
  EA_TASK_TIMEOUT = 5,
  EA_TASK_DONE = 6,
  EA_TASK_FAILED = 7,
  EA_TASK_DROPPED = 8,
};

// The description of a function record sent to the engine; NULL when it cannot be built. The
// caller deletes it. `product` is the "gw_system_product" setting.
cJSON* build_fc_json_for_ea(const fc_record_t* fc, const char* role_arn, const char* product);

// Offers a WebSocket message to the engine handlers (engine mode). True when it was the
// engine's (a response, a request or its registration) or is ignored; false when it carries no
// "requestType" and belongs to the runtime path.
bool fnh_ea_recv(void* conn, const char* data);
// The WebSocket connection `conn` is gone.
void fnh_ea_conn_closed(void* conn);
// True while an engine connection is registered.
bool fnh_ea_connected();

// The address the host's WebSocket server listens on in engine mode: the IPv4 address the
// engine is told to connect to (of FNHOST_EA_IFACE); "" when the interface has none.
std::string fnh_ea_listen_address();

// Starts the engine with its start script and waits for it to register. 0 when it did, -1
// when it could not be started or did not register in time (logged).
int fnh_ea_start_and_wait();
// Runs the stop script and waits a few seconds for it.
void fnh_ea_stop();

// Requests to the engine; each returns 0 when the request was queued on the engine connection.
// None of them takes the table lock, so callers may hold it.
int fnh_ea_create(int index);
int fnh_ea_delete(int index);
// Invocation of slot `index` with a base64 `body`. With `hash_id` the waiting request of that
// id gets the engine's answer; without, the answer is only logged (cron and signal triggers).
int fnh_ea_invoke(int index, const std::string& body, uint32_t hash_id);
// Frees the engine queue and sends a reset.
void fnh_ea_reset();

// One pass of the engine queue scan (time-out thread).
void fnh_ea_scan();

#endif
