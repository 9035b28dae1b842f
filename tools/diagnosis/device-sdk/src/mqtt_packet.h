// MQTT 3.1.1 packets the login needs: CONNECT, PUBLISH (QoS 0) and DISCONNECT out, the
// fixed header of any packet and CONNACK in. Pure functions over byte buffers.
#ifndef NEXA_MQTT_PACKET_H
#define NEXA_MQTT_PACKET_H

#include <stddef.h>
#include <stdint.h>

namespace nexa {

enum PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPingresp = 13,
  kDisconnect = 14,
};

struct ConnectData {
  const char* client_id;
  const char* username;
  const char* password;
  uint16_t keepalive_s;
  bool clean_session;
};

// Each serializer returns the packet's length, or -1 when it does not fit `cap` bytes or a
// field is longer than MQTT allows.
int serialize_connect(uint8_t* buf, size_t cap, const ConnectData& data);
int serialize_publish_qos0(uint8_t* buf, size_t cap, const char* topic, const void* payload,
                           size_t payload_len);
int serialize_disconnect(uint8_t* buf, size_t cap);

// Fixed header at the start of `buf` (`len` bytes read so far): 1 when complete (type, the
// remaining length and the header's own length are set), 0 when more bytes are needed, -1
// when malformed (a remaining length of more than four bytes).
int decode_fixed_header(const uint8_t* buf, size_t len, uint8_t* type, size_t* remaining,
                        size_t* header_len);

// A whole CONNACK packet: 0 with the session-present flag and the return code, -1 when it is
// not a well-formed CONNACK.
int deserialize_connack(const uint8_t* buf, size_t len, uint8_t* session_present,
                        uint8_t* return_code);

// The meaning of a CONNACK return code.
const char* connack_text(uint8_t return_code);

// Reads one packet into `buf` through `read_fn`, which fills at most `n` bytes and returns the
// count, 0 when nothing came within its time-out, or -1 on error or end of stream.
// Returns the packet's total length, 0 on time-out, -1 on read error, -2 when the packet is
// malformed or larger than `cap`.
using ReadFn = int (*)(void* ctx, uint8_t* dst, size_t n);
int read_packet(ReadFn read_fn, void* ctx, uint8_t* buf, size_t cap, uint8_t* type);

}  // namespace nexa

#endif
