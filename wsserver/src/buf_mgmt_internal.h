// Library-private constructor of the message buffer.
#ifndef WSSERVER_BUF_MGMT_INTERNAL_H
#define WSSERVER_BUF_MGMT_INTERNAL_H

#include "wsserver.h"

// As buf_mgmt_init; with `handle_keys` the bucket hash runs over the key's address value
// instead of the bytes it points to. The server keys its queues by connection handles, whose
// memory belongs to the WebSocket library and changes while the connection lives.
buf_mgmt_t* buf_mgmt_create(int buckets, bool handle_keys);

#endif
