// Library-private hooks of the WebSocket server, for its tests.
#ifndef WSSERVER_WS_SERVER_INTERNAL_H
#define WSSERVER_WS_SERVER_INTERNAL_H

extern "C" {

// Makes the network thread's next service round report a failure, as libwebsockets does when
// its context breaks, and wakes the thread so that the round runs at once. The server then
// tears its context down and starts it again. 0, or -1 when no server context is running.
int wss_fail_next_service(void);
}

#endif
