// The WebSocket server: one network thread servicing a libwebsockets context, per-connection
// send queues in a message buffer, wake-ups from other threads through lws_cancel_service.
#include <arpa/inet.h>
#include <errno.h>
#include <libwebsockets.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "buf_mgmt_internal.h"
#include "corvex/thread_annotations.h"
#include "ws_server_internal.h"
#include "wsserver.h"

namespace {

constexpr const char* kProtocolName = "maruvo-iot-corvex-protocol";
constexpr int kServerBuckets = 2000;
// Messages up to this size are written back to back in one writable event, at most this many.
constexpr int kSmallMessage = 1024;
constexpr int kWritesPerEvent = 32;
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-SHA384:HIGH:!aNULL:!eNULL:!EXPORT:!DES:!MD5:!PSK:!RC4:!HMAC_SHA1:!SHA1:"
    "!DHE-RSA-AES128-GCM-SHA256:!DHE-RSA-AES128-SHA256:!AES128-GCM-SHA256:!AES128-SHA256:"
    "!DHE-RSA-AES256-SHA256:!AES256-GCM-SHA384:!AES256-SHA256";

// A queued message: LWS_PRE bytes of headroom for the frame header, the payload, and one zero
// byte so the payload can be handed on as text.
struct WssMsg {
  int len;
  int mode;
  unsigned char* buf;
};

// Per-connection data; the partly received message comes first.
struct SessionData {
  char* rx;
  size_t rx_len;
  // The message written last. With a compressing extension the library goes on reading a
  // large payload from our buffer after lws_write returns, and asks for the next writable
  // event only once it is done: the buffer is freed there (or at the close).
  WssMsg* in_flight;
  // Set once the connection is being closed for an oversized message: fragments the library
  // still hands over from its buffer are ignored.
  bool rejected;
  bool admitted;  // the user vouched for the peer (wss_admit)
  bool counted;   // the connection counts against the limits, under `peer`
  char peer[64];
};

struct Server {
  wss_callbacks_t* callbacks = nullptr;
  buf_mgmt_t* buf = nullptr;
  pthread_t thread{};
  bool thread_started = false;
  std::atomic<bool> exit{false};
  std::atomic<size_t> max_msg{WSS_DEFAULT_MAX_MSG_SIZE};
  std::atomic<bool> fail_next_service{false};
  std::atomic<int> admit_timeout_ms{0};
  std::atomic<int> max_conns{0};
  std::atomic<int> max_conns_per_peer{0};

  // Recursive because wss_add_msg holds it across buf_mgmt_push, which calls notify_network,
  // which takes it again: the open-check and the push must be one step with respect to the
  // close of the connection, and notify_network is also called on its own.
  corvex::RecursiveMutex mu;
  lws_context* context GUARDED_BY(mu) = nullptr;
  std::unordered_set<void*> open_conns GUARDED_BY(mu);   // written only by the network thread
  std::vector<void*> wake_conns GUARDED_BY(mu);          // writable requests from other threads
  std::unordered_set<void*> close_conns GUARDED_BY(mu);  // to be closed at their next writable
  std::unordered_map<std::string, int> peer_conns GUARDED_BY(mu);  // open connections per peer
};

Server g_server;
thread_local bool t_on_network_thread = false;

void discard_lws_log(int, const char*) {}

void free_msg(WssMsg* msg) {
  if (!msg) return;
  free(msg->buf);
  free(msg);
}

struct PopContext {
  lws* wsi;
  SessionData* pss;
};

// Consumer of buf_mgmt_pop: writes one message; 0 when it was sent.
int cb_pop_msg(const void*, int, void* value, int value_len, void* user) {
  if (value_len != int(sizeof(WssMsg*))) return 1;
  WssMsg* msg = nullptr;
  memcpy(&msg, value, sizeof msg);
  PopContext* ctx = static_cast<PopContext*>(user);
  lws* wsi = ctx->wsi;
  int ret = lws_write(wsi, msg->buf + LWS_PRE, size_t(msg->len),
                      msg->mode == WSS_MODE_BINARY ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
  if (ret < msg->len) {
    printf("send failed.\n");
    return 1;
  }
  // The payload is not printed: it may carry credentials handed to a function.
  printf("########## send msg: ret: %d, len: %d,  %s\n", ret, msg->len, "(payload not shown)");
  free_msg(ctx->pss->in_flight);
  ctx->pss->in_flight = msg;
  return 0;
}

// Visitor of buf_mgmt_drop_msg: frees one message that will never be written.
int cb_drop_msg(const void* key, int, void* value, int value_len, void*) {
  if (value_len != int(sizeof(WssMsg*))) return 0;
  WssMsg* msg = nullptr;
  memcpy(&msg, value, sizeof msg);
  printf("drop msg, key: %p, %p , sent ok, free %p, len: %d\n", key, value, static_cast<void*>(msg),
         msg ? msg->len : 0);
  free_msg(msg);
  return 0;
}

void handle_close(lws* wsi, SessionData* pss) {
  printf("close %p....\n", static_cast<void*>(wsi));
  bool was_open;
  {
    corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
    was_open = g_server.open_conns.erase(wsi) == 1;
    g_server.close_conns.erase(wsi);
    if (pss && pss->counted) {
      pss->counted = false;
      auto it = g_server.peer_conns.find(pss->peer);
      if (it != g_server.peer_conns.end() && --it->second <= 0) g_server.peer_conns.erase(it);
    }
  }
  // A connection refused at its establishment was never the user's.
  const wss_callbacks_t* cb = g_server.callbacks;
  if (was_open && cb && cb->on_close) cb->on_close(wsi, cb->close_user);
  buf_mgmt_drop_msg(g_server.buf, wsi, int(sizeof(void*)), cb_drop_msg, nullptr);
  if (pss) {
    free(pss->rx);
    pss->rx = nullptr;
    pss->rx_len = 0;
    free_msg(pss->in_flight);
    pss->in_flight = nullptr;
  }
}

// Appends one received fragment; hands a complete message to the receive callback.
// Returns -1 when the connection must be closed.
int handle_receive(lws* wsi, SessionData* pss, const void* in, size_t len) {
  // Traffic from the peer proves the link as a pong would.
  lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
  lws_validity_confirmed(wsi);
  if (!pss || pss->rejected) return -1;
  size_t limit = g_server.max_msg.load();
  if (pss->rx_len + len > limit) {
    printf("message too large %p: %zu > %zu bytes, closing\n", static_cast<void*>(wsi),
           pss->rx_len + len, limit);
    free(pss->rx);
    pss->rx = nullptr;
    pss->rx_len = 0;
    pss->rejected = true;
    lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
    return -1;
  }
  char* grown = static_cast<char*>(realloc(pss->rx, pss->rx_len + len + 1));
  if (!grown) {
    // Delivering the rest of the message without this part would hand on corrupt data.
    printf("recv malloc error:  %p\n", static_cast<void*>(wsi));
    free(pss->rx);
    pss->rx = nullptr;
    pss->rx_len = 0;
    return -1;
  }
  pss->rx = grown;
  if (len) memcpy(pss->rx + pss->rx_len, in, len);
  pss->rx_len += len;
  pss->rx[pss->rx_len] = '\0';
  if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
    char* msg = pss->rx;
    int msg_len = int(pss->rx_len);
    pss->rx = nullptr;
    pss->rx_len = 0;
    const wss_callbacks_t* cb = g_server.callbacks;
    if (cb && cb->on_receive) cb->on_receive(wsi, msg, msg_len, cb->receive_user);
    free(msg);
  }
  return 0;
}

// Whether one more connection from `peer` stays within the limits.
bool within_limits(const char* peer) REQUIRES(g_server.mu) {
  int max_all = g_server.max_conns.load(), max_peer = g_server.max_conns_per_peer.load();
  if (max_all > 0 && g_server.open_conns.size() >= size_t(max_all)) return false;
  auto it = g_server.peer_conns.find(peer);
  return max_peer <= 0 || it == g_server.peer_conns.end() || it->second < max_peer;
}

// Counts a new connection against the limits and starts its admission deadline; false (and
// nothing counted) when it is beyond a limit.
bool open_connection(lws* wsi, SessionData* pss) {
  char peer[64] = "";
  lws_get_peer_simple(wsi, peer, sizeof peer);
  {
    corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
    if (!pss || !within_limits(peer)) {
      printf("connection limit reached, refusing %p from %s\n", static_cast<void*>(wsi), peer);
      return false;
    }
    g_server.open_conns.insert(wsi);
    ++g_server.peer_conns[peer];
    memcpy(pss->peer, peer, sizeof peer);
    pss->counted = true;
  }
  int admit_ms = g_server.admit_timeout_ms.load();
  if (admit_ms > 0) lws_set_timer_usecs(wsi, lws_usec_t(admit_ms) * 1000);
  return true;
}

void serve_wake_requests() {
  std::vector<void*> conns;
  {
    corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
    conns.swap(g_server.wake_conns);
    for (void* c : conns)
      if (g_server.open_conns.count(c)) lws_callback_on_writable(static_cast<lws*>(c));
  }
}

int callback_mrv_corvex(lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                        size_t len) {
  SessionData* pss = static_cast<SessionData*>(user);
  switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
      // Refused before the handshake is answered; checked again at the establishment, since
      // other connections may open in between.
      char peer[64] = "";
      lws_get_peer_simple(wsi, peer, sizeof peer);
      corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
      return within_limits(peer) ? 0 : 1;
    }
    case LWS_CALLBACK_ESTABLISHED: {
      if (!open_connection(wsi, pss)) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, nullptr, 0);
        return -1;
      }
      const wss_callbacks_t* cb = g_server.callbacks;
      if (cb && cb->on_establish) cb->on_establish(wsi, cb->establish_user);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      printf("conneciton err %p....\n", static_cast<void*>(wsi));
      handle_close(wsi, pss);
      return -1;
    case LWS_CALLBACK_CLOSED:
      handle_close(wsi, pss);
      return -1;
    case LWS_CALLBACK_RECEIVE:
      return handle_receive(wsi, pss, in, len);
    case LWS_CALLBACK_TIMER:
      if (pss && !pss->admitted) {
        printf("connection %p not admitted in time, closing\n", static_cast<void*>(wsi));
        lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, nullptr, 0);
        return -1;
      }
      return 0;
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      printf("writeable  %p---------------\n", static_cast<void*>(wsi));
      {
        corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
        if (g_server.close_conns.erase(wsi)) {
          lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, nullptr, 0);
          return -1;
        }
      }
      if (!pss) return 0;
      free_msg(pss->in_flight);
      pss->in_flight = nullptr;
      PopContext ctx = {wsi, pss};
      // Small messages are written several to a writable event while the socket takes them
      // (one poll cycle per message would bound a busy connection's rate). A larger one, which
      // a compressing extension may go on reading after lws_write returns, ends the round.
      for (int n = 0; n < kWritesPerEvent; ++n) {
        if (buf_mgmt_pop(g_server.buf, wsi, int(sizeof(void*)), cb_pop_msg, &ctx) != 1) break;
        if (n + 1 == kWritesPerEvent || !pss->in_flight || pss->in_flight->len > kSmallMessage ||
            lws_send_pipe_choked(wsi)) {
          lws_callback_on_writable(wsi);
          break;
        }
      }
      return 0;
    }
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      serve_wake_requests();
      return 0;
    default:
      printf("callback reason:  %d\n", int(reason));
      return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

lws_protocols g_protocols[] = {
    // The per-connection data is only the session record: a message is reassembled in its own
    // heap block, so nothing is reserved for it while a connection is idle.
    {kProtocolName, callback_mrv_corvex, sizeof(SessionData), 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

const lws_extension g_extensions[] = {
    {"permessage-deflate", lws_extension_callback_pm_deflate, "permessage-deflate"},
    {"deflate-frame", lws_extension_callback_pm_deflate, "deflate_frame"},
    {nullptr, nullptr, nullptr},
};

void* thread_wss_network(void* arg) {
  const wss_config_t* cfg = static_cast<const wss_config_t*>(arg);
  t_on_network_thread = true;
  prctl(PR_SET_NAME, "wss_network", 0, 0, 0);
  lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, discard_lws_log);

  lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  info.port = cfg->port != 0 ? cfg->port : (cfg->use_ssl ? 433 : 43);
  printf("bind to port: %d\n", info.port);
  if (!cfg->iface) printf("listen to localhost\n");
  info.iface = cfg->iface;
  info.protocols = g_protocols;
  info.extensions = g_extensions;
  info.gid = -1;
  info.uid = -1;
  info.max_http_header_pool = 256;
  info.ssl_cipher_list = kCipherList;

  // A ping goes out after `keepalive` seconds without traffic; the connection is hung up only
  // when the pong has not come back within the time-out after that ping.
  int keepalive = cfg->keepalive < 1 ? 1 : cfg->keepalive;
  if (keepalive > 30000) keepalive = 30000;
  int timeout = keepalive - 1 < 1 ? 1 : keepalive - 1;
  info.timeout_secs = unsigned(timeout);
  lws_retry_bo_t idle_policy;
  memset(&idle_policy, 0, sizeof idle_policy);
  idle_policy.secs_since_valid_ping = uint16_t(keepalive);
  idle_policy.secs_since_valid_hangup = uint16_t(keepalive + timeout);
  info.retry_and_idle_policy = &idle_policy;

  info.options = LWS_SERVER_OPTION_VALIDATE_UTF8 | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
  // On an IPv6 socket the library binds every address whatever the interface says: an IPv4
  // address is only honoured on an IPv4 socket.
  struct in_addr v4;
  if (cfg->iface && inet_pton(AF_INET, cfg->iface, &v4) == 1)
    info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
  if (cfg->use_ssl) {
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_REDIRECT_HTTP_TO_HTTPS;
    if (!cfg->cert_path || !cfg->key_path)
      printf("cert path or key path must not be NULL when use ssl\n");
    info.ssl_cert_filepath = cfg->cert_path;
    info.ssl_private_key_filepath = cfg->key_path;
    if (cfg->ca_path && cfg->ca_path[0]) info.ssl_ca_filepath = cfg->ca_path;
  }

  for (;;) {
    lws_context* ctx = lws_create_context(&info);
    if (!ctx) {
      printf("libwebsocket init failed\n");
      return nullptr;
    }
    {
      corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
      g_server.context = ctx;
    }
    bool ok = lws_create_vhost(ctx, &info) != nullptr;
    if (!ok) printf("vhost creation failed\n");
    int n = 0;
    while (ok && n >= 0 && !g_server.exit.load()) {
      n = lws_service(ctx, 200);
      if (g_server.fail_next_service.exchange(false)) n = -1;
    }
    {
      corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
      g_server.context = nullptr;
    }
    // Destroying the context closes every connection through the protocol callback, which
    // frees its partly received message and queued messages.
    lws_context_destroy(ctx);
    if (!ok) return nullptr;
    if (g_server.exit.load()) {
      printf("libwebsockets-test-server exited cleanly\n");
      return nullptr;
    }
    printf("error occured, websocket server will be restarted\n");
  }
}

}  // namespace

extern "C" {

int wss_init(const wss_config_t* config, const wss_callbacks_t* callbacks) {
  if (!config || !callbacks || config->use_ssl >= 2 || config->use_ssl < 0) {
    printf("wss init failed, param should not be NULL.\n");
    return 1;
  }
  wss_callbacks_t* copy = static_cast<wss_callbacks_t*>(malloc(sizeof(wss_callbacks_t)));
  if (!copy) {
    printf("malloc error.\n");
    return 2;
  }
  *copy = *callbacks;
  g_server.callbacks = copy;
  g_server.exit.store(false);

  // The buffer exists before the thread so that no connection can see it missing.
  g_server.buf = buf_mgmt_create(kServerBuckets, true);

  int err = pthread_create(&g_server.thread, nullptr, thread_wss_network,
                           const_cast<wss_config_t*>(config));
  if (err != 0) {
    printf("wss init faild, %s.\n", strerror(err));
    buf_mgmt_destroy(g_server.buf);
    g_server.buf = nullptr;
    g_server.callbacks = nullptr;
    free(copy);
    return 3;
  }
  g_server.thread_started = true;
  printf("wss init ok\n");
  if (!g_server.buf) {
    printf("failed to init wss message mangement.\n");
    return 4;
  }
  return 0;
}

void notify_network(void* conn) {
  if (!conn) return;
  corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
  if (!g_server.open_conns.count(conn)) return;
  if (t_on_network_thread) {
    lws_callback_on_writable(static_cast<lws*>(conn));
    return;
  }
  // lws_callback_on_writable is not safe off the network thread: hand the request over and
  // wake the thread's poll at once.
  g_server.wake_conns.push_back(conn);
  if (g_server.context) lws_cancel_service(g_server.context);
}

int wss_add_msg(void* conn, const void* data, int len, int mode) {
  if (!conn || !data || len <= 0 || (mode != WSS_MODE_TEXT && mode != WSS_MODE_BINARY)) return -1;
  WssMsg* msg = static_cast<WssMsg*>(malloc(sizeof(WssMsg)));
  if (!msg) return -2;
  msg->buf = static_cast<unsigned char*>(malloc(LWS_PRE + size_t(len) + 1));
  if (!msg->buf) {
    free(msg);
    return -3;
  }
  memcpy(msg->buf + LWS_PRE, data, size_t(len));
  msg->buf[LWS_PRE + size_t(len)] = 0;
  msg->len = len;
  msg->mode = mode;

  corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
  // A message for a connection that is gone would never be written nor freed.
  if (!g_server.open_conns.count(conn)) {
    free_msg(msg);
    return -1;
  }
  int ret = buf_mgmt_push(g_server.buf, conn, int(sizeof(void*)), &msg, int(sizeof msg));
  if (ret != 0) free_msg(msg);
  return ret;
}

int wss_clear_msg(void* conn) {
  if (!conn) return 0;
  buf_mgmt_drop_msg(g_server.buf, conn, int(sizeof(void*)), cb_drop_msg, nullptr);
  return 0;
}

int ws_server_destroy(void) {
  g_server.exit.store(true);
  {
    corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
    if (g_server.context) lws_cancel_service(g_server.context);
  }
  printf("wss network thread will exited!\n");
  if (g_server.thread_started) {
    if (pthread_join(g_server.thread, nullptr) == 0)
      printf("wss network thread exited successfully!\n");
    else
      printf("wss network thread exited failed!\n");
    g_server.thread_started = false;
  }
  // Only now no callback can run any more.
  free(g_server.callbacks);
  g_server.callbacks = nullptr;
  buf_mgmt_destroy(g_server.buf);
  g_server.buf = nullptr;
  {
    corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
    g_server.open_conns.clear();
    g_server.wake_conns.clear();
    g_server.close_conns.clear();
    g_server.peer_conns.clear();
  }
  return 0;
}

int wss_destory(void) { return ws_server_destroy(); }

int wss_fail_next_service(void) {
  corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
  if (!g_server.context) return -1;
  g_server.fail_next_service.store(true);
  lws_cancel_service(g_server.context);
  return 0;
}

void wss_set_max_msg_size(size_t bytes) {
  g_server.max_msg.store(bytes ? bytes : WSS_DEFAULT_MAX_MSG_SIZE);
}

void wss_set_limits(const wss_limits_t* limits) {
  g_server.admit_timeout_ms.store(limits && limits->admit_timeout_ms > 0 ? limits->admit_timeout_ms
                                                                         : 0);
  g_server.max_conns.store(limits && limits->max_conns > 0 ? limits->max_conns : 0);
  g_server.max_conns_per_peer.store(
      limits && limits->max_conns_per_peer > 0 ? limits->max_conns_per_peer : 0);
}

int wss_admit(void* conn) {
  // The session data belongs to the network thread.
  if (!conn || !t_on_network_thread) return -1;
  {
    corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
    if (!g_server.open_conns.count(conn)) return -1;
  }
  lws* wsi = static_cast<lws*>(conn);
  SessionData* pss = static_cast<SessionData*>(lws_wsi_user(wsi));
  if (!pss) return -1;
  if (!pss->admitted) {
    pss->admitted = true;
    lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
  }
  return 0;
}

int wss_close(void* conn) {
  if (!conn) return -1;
  corvex::MutexLock<corvex::RecursiveMutex> lock(g_server.mu);
  if (!g_server.open_conns.count(conn)) return -1;
  g_server.close_conns.insert(conn);
  // The close is made at the connection's next writable event, on the network thread.
  notify_network(conn);
  return 0;
}

}  // extern "C"
