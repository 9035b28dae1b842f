// The MQTT packets of the login, byte for byte, and the reading of what a broker sends.
#include "mqtt_packet.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes an explicit length because packets contain zero bytes, at which a C string would end.
std::string bytes(const uint8_t* p, int n) {
  return std::string(reinterpret_cast<const char*>(p), size_t(n));
}

// The first packet's length byte is 0x13 = 19: ten bytes of variable header plus three strings of
// 2 + 1 bytes, 21 bytes with the fixed header. Flags 0xc0 announce user name and password, and
// 0x78 is 120 seconds. Without credentials 10 + 3 = 13 bytes remain, and flag 0x02 asks for a
// clean session. The literals are split before "c" because it is a hex digit and "\x01c" would be
// read as one escape.
TEST(MqttPacket, ConnectCarriesLevelFourFlagsKeepAliveAndCredentials) {
  uint8_t buf[64];
  struct Case {
    nexa::ConnectData data;
    std::string expected;
  } cases[] = {
      {{"c", "u", "p", 120, false},
       std::string("\x10\x13\x00\x04MQTT\x04\xc0\x00\x78\x00\x01"
                   "c\x00\x01u\x00\x01p",
                   21)},
      {{"c", "", "", 60, true},
       std::string("\x10\x0d\x00\x04MQTT\x04\x02\x00\x3c\x00\x01"
                   "c",
                   15)},
  };
  for (const Case& c : cases) {
    int n = nexa::serialize_connect(buf, sizeof buf, c.data);
    EXPECT_EQ(c.expected, bytes(buf, n));
  }
  // One byte less than the 21 needed must be refused, not filled with a truncated packet.
  EXPECT_EQ(-1, nexa::serialize_connect(buf, 20, cases[0].data));
}

TEST(MqttPacket, PublishAndDisconnect) {
  uint8_t buf[300];
  // The length is 7: two bytes of topic length, three of topic and two of payload. QoS 0 carries
  // no packet identifier.
  int n = nexa::serialize_publish_qos0(buf, sizeof buf, "a/b", "hi", 2);
  EXPECT_EQ(std::string("\x30\x07\x00\x03"
                        "a/bhi",
                        9),
            bytes(buf, n));
  // A body of 200 bytes needs two length bytes.
  std::string payload(195, 'x');
  n = nexa::serialize_publish_qos0(buf, sizeof buf, "a/b", payload.data(), payload.size());
  // 2 + 3 + 195 = 200 = 72 + 1 * 128, so the length bytes are 72 with the continuation bit, 0xc8,
  // and then 0x01. With the type byte the packet has 1 + 2 + 200 = 203 bytes.
  ASSERT_EQ(203, n);
  EXPECT_EQ(std::string("\x30\xc8\x01", 3), bytes(buf, 3));
  EXPECT_EQ(-1, nexa::serialize_publish_qos0(buf, 100, "a/b", payload.data(), payload.size()));
  EXPECT_EQ(2, nexa::serialize_disconnect(buf, sizeof buf));
  EXPECT_EQ(std::string("\xe0\x00", 2), bytes(buf, 2));
}

// A refusal such as code 4 or 5 is still a well-formed packet and returns 0, so a caller must look
// at the code as well as the result.
TEST(MqttPacket, ConnackIsReadStrictly) {
  struct Case {
    std::string packet;
    int result;
    uint8_t code;
  } cases[] = {
      {std::string("\x20\x02\x00\x00", 4), 0, 0},      {std::string("\x20\x02\x01\x00", 4), 0, 0},
      {std::string("\x20\x02\x00\x04", 4), 0, 4},      {std::string("\x20\x02\x00\x05", 4), 0, 5},
      {std::string("\x21\x02\x00\x00", 4), -1, 0},      // flags in the fixed header
      {std::string("\x20\x02\x02\x00", 4), -1, 0},      // reserved acknowledge flags
      {std::string("\x20\x03\x00\x00\x00", 5), -1, 0},  // wrong length
      {std::string("\x20\x02\x00", 3), -1, 0},          // cut short
      {std::string("\xd0\x02\x00\x00", 4), -1, 0},      // not a CONNACK
  };
  for (const Case& c : cases) {
    // Starting at 9, which no case expects, shows up a code that was never written.
    uint8_t session = 9, code = 9;
    EXPECT_EQ(c.result, nexa::deserialize_connack(reinterpret_cast<const uint8_t*>(c.packet.data()),
                                                  c.packet.size(), &session, &code));
    if (c.result == 0) {
      EXPECT_EQ(c.code, code);
    }
  }
  EXPECT_STREQ("bad user name or password", nexa::connack_text(4));
}

struct Feed {
  std::string data;
  size_t at = 0;
};

// Hands out at most what is left and then returns 0, the way a reader reports that nothing came.
// `at` never passes the end of the data.
int feed_read(void* ctx, uint8_t* dst, size_t n) {
  auto* f = static_cast<Feed*>(ctx);
  size_t k = std::min(n, f->data.size() - f->at);
  memcpy(dst, f->data.data() + f->at, k);
  f->at += k;
  return int(k);
}

TEST(MqttPacket, ReadsOnePacketAtATime) {
  // Two packets lie back to back: a PINGRESP of two bytes and a CONNACK of four. The second call
  // succeeds only if the first took no byte beyond its own packet.
  Feed f{std::string("\xd0\x00\x20\x02\x00\x00", 6)};
  uint8_t buf[16], type = 0;
  EXPECT_EQ(2, nexa::read_packet(feed_read, &f, buf, sizeof buf, &type));
  EXPECT_EQ(nexa::kPingresp, type);
  EXPECT_EQ(4, nexa::read_packet(feed_read, &f, buf, sizeof buf, &type));
  EXPECT_EQ(nexa::kConnack, type);
  EXPECT_EQ(0, nexa::read_packet(feed_read, &f, buf, sizeof buf, &type));  // nothing more came

  // 0 means that no packet had begun; -1 means that one broke off, and -2 that its length is
  // malformed or too large. MQTT allows four length bytes, and a 64-byte body cannot fit the
  // 16-byte buffer.
  struct Case {
    std::string data;
    int result;
  } cases[] = {
      {std::string("\x30\x08"
                   "abc",
                   5),
       -1},                                                  // the body never completes
      {std::string("\x30\xff\xff\xff\xff\x01", 6), -2},      // five length bytes
      {std::string("\x30\x40") + std::string(64, 'x'), -2},  // larger than the buffer
      {std::string("\x30", 1), -1},                          // cut in the header
  };
  for (const Case& c : cases) {
    Feed g{c.data};
    EXPECT_EQ(c.result, nexa::read_packet(feed_read, &g, buf, sizeof buf, &type));
  }
}

}  // namespace
