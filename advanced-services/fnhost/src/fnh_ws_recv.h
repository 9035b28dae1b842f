// The WebSocket server's callbacks: a runtime's connection opening and closing, and each
// message it sends, handled by its type.
#ifndef FNHOST_FNH_WS_RECV_H
#define FNHOST_FNH_WS_RECV_H

void fnh_ws_established(void* conn, void* user);
void fnh_ws_closed(void* conn, void* user);
void fnh_ws_recv(void* conn, const char* data, int len, void* user);

#endif
