/*
 * Turns WebSocket events into work on the function table. In engine mode fnh_ea_recv sees a
 * message first, and what it does not take is parsed, tied to a table slot by its auth token and
 * dispatched by request type. When a connection closes, each slot that held it loses the handle,
 * and its child is stopped if the record is deployed and running.
 */
#include "fnh_ws_recv.h"

#include "fnh_engine.h"
#include "fnh_invoke.h"
#include "fnh_pending_requests.h"
#include "fnh_process.h"
#include "fnh_services.h"
#include "fnh_state.h"
#include "fnh_table.h"
#include "fnh_task_queue.h"
#include "fnh_ws_codec.h"
#include "slog_macros.h"

namespace {

int find_by_token_locked(const char* token) {
  FnhTableLock lock(g_fnh.region);
  return find_fc_by_token(g_fnh.region, token);
}

}  // namespace

void fnh_ws_established(void* conn, void*) {
  SLOG_DEBUG("WebSocket connection establish: %p\n", conn);
}

void fnh_ws_closed(void* conn, void*) {
  SLOG_DEBUG("Websocket connection close: %p\n", conn);
  if (g_fnh.engine_mode) fnh_ea_conn_closed(conn);
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    if (fnh_fc_get_conn(g_fnh.region, i) != conn) continue;
    FnhTableLock lock(g_fnh.region);
    // The handle dies with this callback: nothing may be queued on it any more.
    fnh_fc_set_conn(g_fnh.region, i, nullptr);
    fc_record_t* fc = &g_fnh.region->shm->fc_table[i];
    if (fc->deployed == 1 && fc->process_running == 1) fnh_stop_child(i);
  }
}

void fnh_ws_recv(void* conn, const char* data, int, void*) {
  // Read before logging and parsing, so that the time they take does not make the message look
  // later.
  int64_t arrival = fnh_mono_us();
  SLOG_DEBUG("WebSocket [connection=%p] recv:%s\n", conn, fnh_redact(data ? data : "").c_str());
  if (g_fnh.engine_mode && fnh_ea_recv(conn, data)) return;
  ws_req req;
  req.arrival_us = arrival;
  if (parse_ws_request(conn, data, req) != 0) return;
  int index = find_by_token_locked(req.auth_token.c_str());
  // A token that matches no slot ends the handling here, before the type is looked at.
  if (index < 0) return;

  switch (req.type) {
    case FC_WS_GET_TASK:
      fnh_queue_get_task(index, req, conn);
      return;
    case FC_WS_TASK_HANDLE_SUCCESS:
    case FC_WS_TASK_HANDLE_ERROR: {
      uint32_t hash_id = 0;
      // A result that is not taken gets no acknowledgement here and completes no waiting request.
      // For one that is, the acknowledgement goes out before the waiter is completed and the
      // invocation finished.
      if (!fnh_queue_take_result(index, req, &hash_id)) return;
      fnh_send_ack(req);
      if (hash_id && !ws_req_complete(hash_id, &req, nullptr))
        SLOG_ERROR("Find pending ws_req for FC invoke FC failed. ws_req_hash_id = %u.\n", hash_id);
      fnh_queue_finish_result(index, req.invocation_id);
      return;
    }
    case FC_WS_INVOKE_FC:
      fnh_invoke_from_runtime(req);
      return;
    case FC_WS_INVOKE_ROUTER:
      fnh_handle_router(req);
      return;
    case FC_WS_INVOKE_THING:
      fnh_handle_thing(req);
      return;
    case FC_WS_GET_THING_BY_TAG:
      fnh_handle_thing_by_tag(req);
      return;
    case FC_WS_GET_CREDENTIAL:
      fnh_handle_credential(req);
      return;
    default:
      return;
  }
}
