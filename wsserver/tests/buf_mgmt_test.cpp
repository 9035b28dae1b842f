/*
 * Exercises the message buffer through its public calls, from C++ and once from C. Values enter
 * through push and come back through record, which pop and drop call with a Seen as the user
 * pointer; the tests then compare the collected list with the expected order. The consumer's
 * answer steers pop: 0 removes the value, 1 leaves it queued. No buffer is shared between tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wsserver.h"

// Defined in a C source, so without C linkage the linker would look for a mangled name.
extern "C" int wsserver_c_round_trip(void);

namespace {

struct Seen {
  std::vector<std::string> values;
  int verdict = 0;  // what the consumer answers
};

// Stores the value before answering, so a refused value shows up in the list as well. The length
// is passed on because values need not end in a zero byte.
int record(const void*, int, void* value, int len, void* user) {
  Seen* s = static_cast<Seen*>(user);
  s->values.emplace_back(static_cast<const char*>(value), size_t(len));
  return s->verdict;
}

int push(buf_mgmt_t* b, const void* key, int key_len, const std::string& v) {
  return buf_mgmt_push(b, key, key_len, v.data(), int(v.size()));
}

TEST(BufMgmt, HeaderServesACaller) { EXPECT_EQ(wsserver_c_round_trip(), 0); }

TEST(BufMgmt, HashIsJenkinsOneAtATime) {
  struct Case {
    const char* text;
    unsigned int hash;
  } cases[] = {{"a", 0xca2e9442u}, {"The quick brown fox jumps over the lazy dog", 0x519e91f5u}};
  for (const Case& c : cases)
    EXPECT_EQ(buf_mgmt_hash(c.text, int(strlen(c.text))), c.hash) << c.text;
}

TEST(BufMgmt, ValuesComeOutPerKeyInArrivalOrder) {
  // One bucket puts every key on the same chain.
  buf_mgmt_t* b = buf_mgmt_init(1);
  ASSERT_NE(b, nullptr);
  // Equal bytes on purpose: keys[0] and keys[1] differ in address alone, so comparing key contents
  // would mix a1, a2 with b1, b2.
  char keys[3] = {'k', 'k', 'k'};
  // Same address with another length is another key.
  ASSERT_EQ(push(b, &keys[0], 1, "a1"), 0);
  ASSERT_EQ(push(b, &keys[1], 1, "b1"), 0);
  ASSERT_EQ(push(b, &keys[0], 2, "c1"), 0);
  ASSERT_EQ(push(b, &keys[0], 1, "a2"), 0);
  ASSERT_EQ(push(b, &keys[1], 1, "b2"), 0);

  Seen s;
  // Pop hands over one value per call and returns 0 once the key has none left, which ends the
  // loop.
  while (buf_mgmt_pop(b, &keys[0], 1, record, &s) == 1) {
  }
  while (buf_mgmt_pop(b, &keys[1], 1, record, &s) == 1) {
  }
  while (buf_mgmt_pop(b, &keys[0], 2, record, &s) == 1) {
  }
  EXPECT_EQ(s.values, (std::vector<std::string>{"a1", "a2", "b1", "b2", "c1"}));
  buf_mgmt_destroy(b);
}

TEST(BufMgmt, RefusedValueStaysAtTheHead) {
  buf_mgmt_t* b = buf_mgmt_init(0);
  int key = 0;
  push(b, &key, sizeof key, "first");
  push(b, &key, sizeof key, "second");
  Seen s;
  s.verdict = 1;
  EXPECT_EQ(buf_mgmt_pop(b, &key, sizeof key, record, &s), 0);
  s.verdict = 0;
  EXPECT_EQ(buf_mgmt_pop(b, &key, sizeof key, record, &s), 1);
  // Two pops, one value seen twice: the refused "first" was offered again ahead of "second", which
  // is still queued at the destroy.
  EXPECT_EQ(s.values, (std::vector<std::string>{"first", "first"}));
  buf_mgmt_destroy(b);
}

TEST(BufMgmt, DropVisitsOldestFirstAndForgetsTheKey) {
  buf_mgmt_t* b = buf_mgmt_init(7);
  int key = 0, other = 0;
  push(b, &key, sizeof key, "x");
  push(b, &key, sizeof key, "y");
  // Both ints hold 0, so this value survives the drop below because keys go by address.
  push(b, &other, sizeof other, "z");
  Seen dropped;
  buf_mgmt_drop_msg(b, &key, sizeof key, record, &dropped);
  EXPECT_EQ(dropped.values, (std::vector<std::string>{"x", "y"}));
  Seen s;
  EXPECT_EQ(buf_mgmt_pop(b, &key, sizeof key, record, &s), 0);
  EXPECT_EQ(buf_mgmt_pop(b, &other, sizeof other, record, &s), 1);
  // A dropped key can be used again.
  EXPECT_EQ(push(b, &key, sizeof key, "again"), 0);
  buf_mgmt_destroy(b);  // frees what is still queued
}

TEST(BufMgmt, NullOrEmptyArgumentsAreRefused) {
  buf_mgmt_t* b = buf_mgmt_init(3);
  int key = 0;
  const char v = 'v';
  EXPECT_EQ(buf_mgmt_push(nullptr, &key, 4, &v, 1), -1);
  EXPECT_EQ(buf_mgmt_push(b, nullptr, 4, &v, 1), -1);
  EXPECT_EQ(buf_mgmt_push(b, &key, 0, &v, 1), -1);
  EXPECT_EQ(buf_mgmt_push(b, &key, 4, nullptr, 1), -1);
  EXPECT_EQ(buf_mgmt_push(b, &key, 4, &v, 0), -1);
  Seen s;
  // Every push above was refused, so the key was never stored.
  EXPECT_EQ(buf_mgmt_pop(b, &key, 4, record, &s), 0);  // unknown key
  EXPECT_EQ(buf_mgmt_pop(b, &key, 4, nullptr, &s), 0);
  buf_mgmt_drop_msg(b, nullptr, 4, record, &s);
  buf_mgmt_drop_msg(nullptr, &key, 4, record, &s);
  EXPECT_TRUE(s.values.empty());
  buf_mgmt_destroy(b);
  buf_mgmt_destroy(nullptr);
}

}  // namespace
