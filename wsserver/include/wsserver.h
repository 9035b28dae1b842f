/* WebSocket server library: one server on its own network thread, one sub-protocol
 * ("maruvo-iot-corvex-protocol", with permessage-deflate), per-connection send queues.
 *
 * The user gives a configuration and three callbacks, and sends by queueing bytes for a
 * connection with wss_add_msg (from any thread). Every callback runs on the network thread and
 * must not block for long: it holds up every connection. A connection is an opaque handle that
 * is valid from its establish callback until its close callback returns.
 *
 * The library prints its progress lines on standard output. */
#ifndef WSSERVER_H
#define WSSERVER_H

#include <stddef.h>

#include "corvex/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Server configuration. Read by the network thread for the whole life of the server: the
 * caller keeps it (and the texts it points to) alive until ws_server_destroy returns. */
typedef struct wss_config {
  const char* iface;         /* address or interface to listen on; NULL listens everywhere */
  int port;                  /* 0 picks 433 with TLS, 43 without */
  int use_ssl;               /* 0 plain, 1 TLS; 2 or more is rejected */
  int keepalive;             /* seconds of silence before a ping (at least 1) */
  const char* ca_path;       /* TLS only, used when not empty */
  const char* cert_path;     /* TLS only */
  const char* key_path;      /* TLS only */
  const char* protocol_name; /* not used by the library */
} wss_config_t;

typedef void (*wss_conn_cb)(void* conn, void* user);
/* `data` is the whole message, zero-terminated (not counted in `len`); it is freed when the
 * callback returns. */
typedef void (*wss_recv_cb)(void* conn, const char* data, int len, void* user);

/* Callback set; copied by wss_init. A NULL callback is skipped. */
typedef struct wss_callbacks {
  wss_conn_cb on_establish;
  void* establish_user;
  wss_conn_cb on_close;
  void* close_user;
  wss_recv_cb on_receive;
  void* receive_user;
} wss_callbacks_t;

#define WSS_MODE_TEXT 0
#define WSS_MODE_BINARY 1

/* Default ceiling on one received message (fragments reassembled); a connection whose message
 * grows past it is closed with status 1009. */
#define WSS_DEFAULT_MAX_MSG_SIZE ((size_t)8 * 1024 * 1024)

/* Starts the server thread. 0 success; 1 a NULL argument or use_ssl >= 2; 2 out of memory;
 * 3 the thread cannot be started; 4 the message buffer cannot be created (the thread keeps
 * running: call ws_server_destroy). */
CORVEX_EXPORT int wss_init(const wss_config_t* config, const wss_callbacks_t* callbacks);

/* Queues a copy of `data` for `conn` and wakes the network thread to write it. Safe from any
 * thread. 0 queued; -1 NULL connection or data, len <= 0, mode not 0/1, or a connection that
 * is not (or no longer) open; -2 or -3 out of memory; else the result of buf_mgmt_push. */
CORVEX_EXPORT int wss_add_msg(void* conn, const void* data, int len, int mode);

/* Drops and frees every message still queued for `conn`. Returns 0. */
CORVEX_EXPORT int wss_clear_msg(void* conn);

/* Stops the server: wakes and joins the network thread (connections still open get their
 * close callback on that thread before this returns), then frees the queues. Returns 0. */
CORVEX_EXPORT int ws_server_destroy(void);
CORVEX_EXPORT int wss_destory(void);

/* Asks the network thread for a writable event on `conn`; safe from any thread. */
CORVEX_EXPORT void notify_network(void* conn);

/* Sets the ceiling on one received message in bytes (0 restores the default). Takes effect
 * for the next message. */
CORVEX_EXPORT void wss_set_max_msg_size(size_t bytes);

/* Limits on who may hold a connection; each 0 means none. They are read as each connection
 * opens: set them before wss_init (or at any time for connections opened later).
 * - admit_timeout_ms: a connection the user has not admitted (wss_admit) this long after it
 *   opened is closed with status 1008, so that a peer that never proves who it is cannot hold
 *   a connection.
 * - max_conns: open connections in all; a connection beyond it is refused at the handshake.
 * - max_conns_per_peer: open connections from one peer address; beyond it, refused as well. */
typedef struct wss_limits {
  int admit_timeout_ms;
  int max_conns;
  int max_conns_per_peer;
} wss_limits_t;
CORVEX_EXPORT void wss_set_limits(const wss_limits_t* limits);

/* Marks `conn` as admitted: the admission deadline no longer applies to it. Call it from the
 * receive callback (the network thread). 0, or -1 for a connection that is not open. */
CORVEX_EXPORT int wss_admit(void* conn);

/* Closes `conn` with status 1008 (policy violation); its close callback follows on the network
 * thread. Safe from any thread. 0, or -1 for a connection that is not open. */
CORVEX_EXPORT int wss_close(void* conn);

/* ---- Message buffer: a hash table of per-key FIFO queues guarded by one mutex. ----
 * A key is an address plus a length; two keys are equal when both are equal. The bucket is
 * the one-at-a-time hash of the key's bytes, so the bytes at the key must not change while
 * values are queued under it. Each value is a private copy of the bytes pushed. */
typedef struct buf_mgmt buf_mgmt_t;

/* Visitor / consumer: (key, key length, value, value length, user value). */
typedef int (*buf_mgmt_cb)(const void* key, int key_len, void* value, int value_len, void* user);

/* A table of `buckets` buckets (<= 0 means 1000), or NULL. */
CORVEX_EXPORT buf_mgmt_t* buf_mgmt_init(int buckets);

/* Appends a copy of the value under the key, then calls notify_network(key) outside the lock.
 * 0; -1 a NULL or empty argument; -2 no memory for the key; -4 no memory for the value. */
CORVEX_EXPORT int buf_mgmt_push(buf_mgmt_t* buf, const void* key, int key_len, const void* value,
                                int value_len);

/* Hands the oldest value of the key to `consumer` (called with the table locked). When it
 * returns 0 the value is removed and freed. Returns 1 when a value was consumed, else 0. */
CORVEX_EXPORT int buf_mgmt_pop(buf_mgmt_t* buf, const void* key, int key_len, buf_mgmt_cb consumer,
                               void* user);

/* Calls `visitor` (may be NULL) for every value of the key, oldest first, frees each value and
 * then the key. */
CORVEX_EXPORT void buf_mgmt_drop_msg(buf_mgmt_t* buf, const void* key, int key_len,
                                     buf_mgmt_cb visitor, void* user);

/* Frees every value, key and the table. */
CORVEX_EXPORT void buf_mgmt_destroy(buf_mgmt_t* buf);

/* The one-at-a-time hash used for buckets. */
unsigned int buf_mgmt_hash(const void* key, int key_len);

#ifdef __cplusplus
}
#endif

#endif
