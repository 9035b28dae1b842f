// The message wrappers on real libdbus messages (no bus needed: messages are built and read
// in memory).
#include "dbus_message.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

using Maruvo::Iot::DBus::CDBusMessageOpr;
using Maruvo::Iot::DBus::CDBusRequest;
using Maruvo::Iot::DBus::CDBusResponse;
using Maruvo::Iot::DBus::CDBusSignal;

namespace {

// The addressing only has to pass the libdbus validators; nothing is sent, so no service needs to
// own the name.
CDBusRequest make_call() { return CDBusRequest("iot.a.b", "/iot/a/b", "iot.a.b", "m"); }

}  // namespace

// Uses values at the edges of their types: a negative int32, the largest uint64, and the bytes 0
// and 255.
TEST(DBusMessage, ArgumentsWrittenInOrderAreReadBackInOrder) {
  CDBusRequest out("iot.dmp.configmanager", "/iot/dmp/configmanager", "iot.dmp.configmanager",
                   "get_config");
  const uint8_t bytes[] = {0, 1, 2, 255};
  ASSERT_TRUE(out.set_string("key"));
  ASSERT_TRUE(out.set_int32(-7));
  ASSERT_TRUE(out.set_uint64(UINT64_MAX));
  ASSERT_TRUE(out.set_array(bytes, sizeof bytes));
  // One code for each argument: s, i, t, and ay for the byte array.
  EXPECT_STREQ(dbus_message_get_signature(out.get_dbus_message()), "sitay");
  EXPECT_EQ(out.get_path(), "/iot/dmp/configmanager");
  EXPECT_EQ(out.get_iface(), "iot.dmp.configmanager");
  EXPECT_EQ(out.get_method(), "get_config");

  // A second wrapper over the same message, as a receiver would hold it.
  CDBusRequest in(out.get_dbus_message());
  std::string s;
  int32_t i = 0;
  uint64_t t = 0;
  uint8_t* data = nullptr;
  int len = 0;
  EXPECT_TRUE(in.get_string(s));
  EXPECT_TRUE(in.get_int32(i));
  EXPECT_TRUE(in.get_uint64(t));
  // Stops the test on failure, so the comparison and the free below run only on a filled buffer.
  ASSERT_TRUE(in.get_array(data, len));
  EXPECT_EQ(s, "key");
  EXPECT_EQ(i, -7);
  EXPECT_EQ(t, UINT64_MAX);
  EXPECT_EQ(std::vector<uint8_t>(data, data + len), std::vector<uint8_t>(bytes, bytes + 4));
  free(data);
  // The cursor still stands on the array, the last argument, so there is no next one to move to.
  EXPECT_FALSE(in.get_string(s)) << "past the last argument";
}

TEST(DBusMessage, TypeMismatchFailsButMovesTheCursorOntoThatArgument) {
  CDBusRequest m = make_call();
  ASSERT_TRUE(m.set_int32(1));
  ASSERT_TRUE(m.set_string("second"));
  CDBusRequest in(m.get_dbus_message());
  std::string s;
  EXPECT_FALSE(in.get_string(s));  // the first argument is an i
  EXPECT_TRUE(in.get_string(s));   // so the next read looks at the second
  EXPECT_EQ(s, "second");
}

TEST(DBusMessage, ReadingAMessageWithoutArgumentsFails) {
  CDBusRequest m = make_call();
  int32_t v = 0;
  EXPECT_FALSE(m.get_int32(v));
  // The first read has already created the cursor, so this one takes the other branch of
  // get_next_iter and must fail there too.
  EXPECT_FALSE(m.get_int32(v));
}

// Each failed read logs the step at which it stopped, and the cursor stays there: a message
// without arguments fails its first read at the start and every later one at the end.
TEST(DBusMessage, FailedReadsLogTheStepWhereTheyStopped) {
  enum Read { kInt, kText, kBytes };
  struct Case {
    const char* what;
    const char* signature;  // of the message read
    std::vector<Read> reads;
    const char* last_log;  // logged by the last read, which fails
  } cases[] = {
      {"first read of no arguments", "", {kInt}, "get_next_iter dbus_message_iter_init fail."},
      {"second read of no arguments",
       "",
       {kInt, kInt},
       "get_next_iter dbus_message_iter_has_next fail."},
      {"read past the last argument",
       "i",
       {kInt, kInt},
       "get_next_iter dbus_message_iter_has_next fail."},
      {"text where an integer stands",
       "i",
       {kText},
       "get_next_iter dbus_message_iter_get_arg_type fail."},
      {"bytes where an integer stands",
       "i",
       {kBytes},
       "get_next_iter dbus_message_iter_get_arg_type fail."},
      {"an empty byte array", "ay", {kBytes}, "get_array dbus_message_iter_get_fixed_array fail."},
  };
  for (const Case& k : cases) {
    CDBusRequest m = make_call();
    // Builds the message from its signature: "i" appends the integer 1 and "ay" an empty byte
    // array, the only two forms the table uses.
    for (const char* t = k.signature; *t; ++t) {
      if (*t == 'i') {
        ASSERT_TRUE(m.set_int32(1));
      } else if (*t == 'a') {
        ASSERT_TRUE(m.set_array(nullptr, 0));
        ++t;  // past the element type
      }
    }
    // Checks the setup itself, so a wrongly built message is not mistaken for a wrong read.
    ASSERT_STREQ(dbus_message_get_signature(m.get_dbus_message()), k.signature) << k.what;
    std::string captured;
    bool last_ok = true;
    for (size_t i = 0; i < k.reads.size(); ++i) {
      const bool last = i + 1 == k.reads.size();
      // Only the last read is captured. With no arguments and two reads, the first logs the init
      // failure and the second the has_next failure, and the earlier line must not be mixed into
      // the result.
      if (last) testing::internal::CaptureStderr();
      int32_t v = 0;
      std::string s;
      uint8_t* d = nullptr;
      int n = 0;
      switch (k.reads[i]) {
        case kInt:
          last_ok = m.get_int32(v);
          break;
        case kText:
          last_ok = m.get_string(s);
          break;
        case kBytes:
          last_ok = m.get_array(d, n);
          break;
      }
      // d is still null unless get_array succeeded, and free does nothing on null.
      free(d);
      if (last) captured = testing::internal::GetCapturedStderr();
    }
    EXPECT_FALSE(last_ok) << k.what;
    // Searches for the text within the output, so anything else the logger puts on the line does
    // not matter.
    EXPECT_NE(captured.find(k.last_log), std::string::npos) << k.what << ": " << captured;
  }
}

TEST(DBusMessage, AssignmentRestartsReadingAndSharesTheMessage) {
  CDBusRequest m = make_call();
  ASSERT_TRUE(m.set_string("a"));
  std::string s;
  ASSERT_TRUE(m.get_string(s));
  DBusMessage* raw = m.get_dbus_message();

  // The message is the same on both sides, so no reference changes hands and only the read cursor
  // is reset.
  CDBusMessageOpr& self = m;
  self = m;
  EXPECT_EQ(m.get_dbus_message(), raw);
  ASSERT_TRUE(m.get_string(s)) << "self-assignment resets reading to the first argument";
  EXPECT_EQ(s, "a");

  // Starts out with a method return message of its own, which the assignment releases in favour of
  // the shared one.
  CDBusResponse other;
  other = m;
  EXPECT_EQ(other.get_dbus_message(), raw);
  ASSERT_TRUE(other.get_string(s));
  EXPECT_EQ(s, "a");
  // Appending through the new holder continues at the end of the shared message.
  EXPECT_TRUE(other.set_int32(3));
  // The s was appended through m and the i through other; seeing both in raw shows that there is
  // one message, not a copy.
  EXPECT_STREQ(dbus_message_get_signature(raw), "si");
}

TEST(DBusMessage, EmptyByteArrayIsAFailure) {
  CDBusRequest m = make_call();
  ASSERT_TRUE(m.set_array(nullptr, 0));
  // Marker values that a successful read would overwrite. The pointer is only compared, never
  // followed or freed.
  uint8_t* data = reinterpret_cast<uint8_t*>(0x1);
  int len = -1;
  EXPECT_FALSE(m.get_array(data, len));
  EXPECT_EQ(data, reinterpret_cast<uint8_t*>(0x1));
  EXPECT_EQ(len, -1);
}

TEST(DBusMessage, WrapperWithoutMessageRefusesEverything) {
  CDBusMessageOpr none(static_cast<DBusMessage*>(nullptr));
  std::string s;
  // i and t can stay uninitialised because a failing getter does not write its output, and they
  // are not read afterwards.
  int32_t i;
  uint64_t t;
  uint8_t* d = nullptr;
  int n = 0;
  EXPECT_EQ(none.get_path(), "");
  EXPECT_EQ(none.get_iface(), "");
  EXPECT_EQ(none.get_method(), "");
  EXPECT_FALSE(none.get_string(s));
  EXPECT_FALSE(none.get_int32(i));
  EXPECT_FALSE(none.get_uint64(t));
  EXPECT_FALSE(none.get_array(d, n));
  EXPECT_FALSE(none.set_string("x"));
  EXPECT_FALSE(none.set_int32(1));
  EXPECT_FALSE(none.set_uint64(1));
  EXPECT_FALSE(none.set_array(reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_FALSE(none.get_next_iter(DBUS_TYPE_STRING));
}

TEST(DBusMessage, InvalidTextIsRefusedInsteadOfAbortingTheProcess) {
  CDBusRequest m = make_call();
  // The bytes 0xff and 0xfe never occur in UTF-8.
  EXPECT_FALSE(m.set_string("\xff\xfe"));
  // The explicit length 3 keeps the zero byte inside the string; without it the text would end at
  // "a" and be accepted.
  EXPECT_FALSE(m.set_string(std::string("a\0b", 3)));
  EXPECT_TRUE(m.set_string("ok"));
  // A single s shows that the two refused strings left nothing behind in the message.
  EXPECT_STREQ(dbus_message_get_signature(m.get_dbus_message()), "s");
}

TEST(DBusMessage, AByteArrayLongerThanTheProtocolAllowsIsRefused) {
  CDBusRequest m = make_call();
  const uint8_t byte = 1;
  // Refused before a byte is read, so one byte of storage stands for the whole length.
  testing::internal::CaptureStderr();
  // One byte above the limit, the smallest length that has to be refused.
  EXPECT_FALSE(m.set_array(&byte, DBUS_MAXIMUM_ARRAY_LENGTH + 1));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("set_array dbus_message_iter_append_fixed_array fail."), std::string::npos)
      << log;
  // The array had already been opened when the length was refused, so an empty signature shows
  // that it was abandoned whole. The append that follows shows that the cursor still works.
  EXPECT_STREQ(dbus_message_get_signature(m.get_dbus_message()), "");
  EXPECT_TRUE(m.set_array(&byte, 1));
  EXPECT_STREQ(dbus_message_get_signature(m.get_dbus_message()), "ay");
}

TEST(DBusMessage, InvalidAddressingGivesAnEmptyRequest) {
  // An object path has to begin with a slash, so validation fails and the constructor returns
  // before creating a message.
  CDBusRequest bad("iot.a.b", "not a path", "iot.a.b", "m");
  EXPECT_EQ(bad.get_dbus_message(), nullptr);
}

// The valid types run from 1 to 4, so the table tries each of them, the neighbours 0 and 5, and a
// negative number.
TEST(DBusMessage, ATypeNumberThatNamesNoMessageTypeWrapsNothing) {
  struct Case {
    int type;
    bool wraps;
  } cases[] = {{-1, false},
               {DBUS_MESSAGE_TYPE_INVALID, false},
               {DBUS_MESSAGE_TYPE_METHOD_CALL, true},
               {DBUS_MESSAGE_TYPE_METHOD_RETURN, true},
               {DBUS_MESSAGE_TYPE_ERROR, true},
               {DBUS_MESSAGE_TYPE_SIGNAL, true},
               {5, false}};
  for (const Case& k : cases) {
    CDBusMessageOpr m(k.type);
    if (!k.wraps) {
      EXPECT_EQ(m.get_dbus_message(), nullptr) << k.type;
      // A wrapper left empty by its type number refuses appends just like one built from a null
      // message.
      EXPECT_FALSE(m.set_int32(1)) << k.type;
      continue;
    }
    ASSERT_NE(m.get_dbus_message(), nullptr) << k.type;
    EXPECT_EQ(dbus_message_get_type(m.get_dbus_message()), k.type);
  }
}

TEST(DBusMessage, KindsOfTheDefaultConstructors) {
  CDBusRequest req;
  CDBusResponse resp;
  CDBusSignal sig;
  EXPECT_EQ(dbus_message_get_type(req.get_dbus_message()), DBUS_MESSAGE_TYPE_METHOD_CALL);
  EXPECT_EQ(dbus_message_get_type(resp.get_dbus_message()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
  EXPECT_EQ(dbus_message_get_type(sig.get_dbus_message()), DBUS_MESSAGE_TYPE_SIGNAL);
  EXPECT_TRUE(resp.get_result());

  CDBusRequest call = make_call();
  // An error reply records the serial of the call it answers, and libdbus does not accept 0 there.
  // A call that was never sent has no serial yet, so one is set by hand.
  dbus_message_set_serial(call.get_dbus_message(), 5);
  DBusMessage* e = dbus_message_new_error(call.get_dbus_message(), DBUS_ERROR_FAILED, "x");
  CDBusResponse err(e);
  // err holds its own reference, so the one from dbus_message_new_error can go before err is used.
  dbus_message_unref(e);
  EXPECT_FALSE(err.get_result());
}
