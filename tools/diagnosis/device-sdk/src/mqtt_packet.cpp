/*
 * Builds and parses MQTT packets in buffers the caller supplies, keeping no state between calls.
 * The CONNECT and PUBLISH serializers compute the body size first, refuse what does not fit, and
 * then fill the buffer through Writer. On the way in, read_packet pulls bytes through a callback
 * and asks decode_fixed_header where the header ends; the whole packet it leaves in the buffer can
 * then go to deserialize_connack.
 */
#include "mqtt_packet.h"

#include <string.h>

namespace nexa {

namespace {

// Encodes MQTT's variable-length remaining length; returns its byte count.
size_t encode_length(uint8_t* out, size_t value) {
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 = 2 * 128 + 44
  // becomes 0xAC 0x02. Zero still takes one byte, hence do-while.
  size_t n = 0;
  do {
    uint8_t b = value % 128;
    value /= 128;
    if (value > 0) b |= 0x80;
    out[n++] = b;
  } while (value > 0);
  return n;
}

// Callers test kMaxRemaining first, which keeps the result within four bytes.
size_t length_bytes(size_t value) {
  uint8_t tmp[8];
  return encode_length(tmp, value);
}

// Bounded cursor over the output. An overflow clears `ok` and nothing sets it again, so one test
// at the end covers all writes.
struct Writer {
  uint8_t* p;
  uint8_t* end;
  bool ok = true;
  void byte(uint8_t b) {
    if (p >= end) {
      ok = false;
      return;
    }
    *p++ = b;
  }
  void u16(uint16_t v) {
    byte(uint8_t(v >> 8));
    byte(uint8_t(v & 0xff));
  }
  void raw(const void* data, size_t n) {
    if (size_t(end - p) < n) {
      ok = false;
      return;
    }
    if (n) memcpy(p, data, n);
    p += n;
  }
  void str(const char* s) {
    size_t n = strlen(s);
    if (n > 0xffff) {
      ok = false;
      return;
    }
    u16(uint16_t(n));
    raw(s, n);
  }
};

constexpr size_t kMaxRemaining = 268435455;  // four length bytes

}  // namespace

int serialize_connect(uint8_t* buf, size_t cap, const ConnectData& d) {
  if (!d.client_id) return -1;
  const bool user = d.username && *d.username;
  // MQTT 3.1.1 forbids a password without a user name, so it is dropped in that case.
  const bool pass = user && d.password && *d.password;
  // The 10 is 2 + 4 for "MQTT", 1 for the level, 1 for the flags and 2 for the keep-alive. Client
  // id "abc" alone gives a body of 15 and a packet of 17 bytes.
  size_t body = 10 + 2 + strlen(d.client_id);
  if (user) body += 2 + strlen(d.username);
  if (pass) body += 2 + strlen(d.password);
  if (body > kMaxRemaining || cap < 1 + length_bytes(body) + body) return -1;
  Writer w{buf, buf + cap};
  w.byte(kConnect << 4);
  // Bypasses Writer's bounds check; the capacity test above has already reserved these bytes.
  w.p += encode_length(w.p, body);
  w.str("MQTT");
  w.byte(4);  // protocol level of MQTT 3.1.1
  uint8_t flags = 0;
  if (user) flags |= 0x80;
  if (pass) flags |= 0x40;
  if (d.clean_session) flags |= 0x02;
  w.byte(flags);
  w.u16(d.keepalive_s);
  w.str(d.client_id);
  if (user) w.str(d.username);
  if (pass) w.str(d.password);
  return w.ok ? int(w.p - buf) : -1;
}

int serialize_publish_qos0(uint8_t* buf, size_t cap, const char* topic, const void* payload,
                           size_t payload_len) {
  if (!topic) return -1;
  size_t body = 2 + strlen(topic) + payload_len;
  if (body > kMaxRemaining || cap < 1 + length_bytes(body) + body) return -1;
  Writer w{buf, buf + cap};
  w.byte(kPublish << 4);
  w.p += encode_length(w.p, body);
  w.str(topic);
  w.raw(payload, payload_len);
  return w.ok ? int(w.p - buf) : -1;
}

int serialize_disconnect(uint8_t* buf, size_t cap) {
  if (cap < 2) return -1;
  buf[0] = kDisconnect << 4;
  buf[1] = 0;
  return 2;
}

int decode_fixed_header(const uint8_t* buf, size_t len, uint8_t* type, size_t* remaining,
                        size_t* header_len) {
  if (len < 2) return 0;
  size_t value = 0, mult = 1;
  // A fourth length byte that still announces another one ends the loop and counts as malformed.
  for (size_t i = 1; i <= 4; ++i) {
    if (i >= len) return 0;
    value += size_t(buf[i] & 0x7f) * mult;
    if ((buf[i] & 0x80) == 0) {
      *type = buf[0] >> 4;
      *remaining = value;
      *header_len = i + 1;
      return 1;
    }
    mult *= 128;
  }
  return -1;
}

int deserialize_connack(const uint8_t* buf, size_t len, uint8_t* session_present,
                        uint8_t* return_code) {
  // Exactly: type 2 with flags 0, remaining length 2, acknowledge flags with only bit 0 usable.
  if (len != 4 || buf[0] != (kConnack << 4) || buf[1] != 2 || (buf[2] & 0xfe) != 0) return -1;
  *session_present = buf[2] & 1;
  *return_code = buf[3];
  return 0;
}

const char* connack_text(uint8_t rc) {
  switch (rc) {
    case 0:
      return "connection accepted";
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "client identifier rejected";
    case 3:
      return "server unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorized";
    default:
      return "unknown return code";
  }
}

int read_packet(ReadFn read_fn, void* ctx, uint8_t* buf, size_t cap, uint8_t* type) {
  // Five bytes hold the longest fixed header, so the header loop cannot overrun `buf` and `cap -
  // header_len` below cannot wrap.
  if (cap < 5) return -2;
  // The fixed header one byte at a time, so that nothing of the next packet is consumed.
  size_t have = 0, remaining = 0, header_len = 0;
  for (;;) {
    int r = read_fn(ctx, buf + have, 1);
    // Silence before the first byte is a plain time-out; after it, the packet is broken.
    if (r == 0 && have == 0) return 0;
    if (r == 0) return -1;  // a packet cut off in its header
    if (r < 0) return -1;
    ++have;
    int h = decode_fixed_header(buf, have, type, &remaining, &header_len);
    if (h < 0) return -2;
    if (h > 0) break;
  }
  if (remaining > cap - header_len) return -2;
  size_t got = 0;
  while (got < remaining) {
    int r = read_fn(ctx, buf + header_len + got, remaining - got);
    if (r <= 0) return -1;
    got += size_t(r);
  }
  return int(header_len + remaining);
}

}  // namespace nexa
