/*
 * Turns each read or write of a stored value into a method call to the data manager and maps the
 * outcome to one integer code. The single calls build a message, block for its reply and decode
 * it; the batch call builds and sends all its messages first and collects the replies in a second
 * pass. Both write paths share the same builder and reply decoder, so one item gets the same code
 * either way. Argument errors are found before anything is sent.
 */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "corvex/bus.h"
#include "corvex/codes.h"
#include "datastore.h"

namespace {

using corvex::bus::Error;
using corvex::bus::Message;
using corvex::bus::Reader;

constexpr int kInvalid = corvex::kErrInvalidParam;
constexpr int kNoMemory = corvex::kErrNoMemory;
constexpr int kBusFailed = corvex::kErrBusCall;

const char* const kService = "iot.dmp.datastore";
const char* const kPath = "/iot/dmp/datastore";

// Sends `m` on the caller's connection (which stays the caller's) and returns the reply, or
// an empty message on any bus failure.
Message call(DBusConnection* conn, const Message& m, int timeout_ms) {
  DBusError err;
  dbus_error_init(&err);
  // libdbus returns null and fills err for a time-out, a failed send or an error reply. The
  // details are dropped, because callers map the empty message to one code.
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, m.get(), timeout_ms, &err);
  dbus_error_free(&err);
  return Message::adopt(reply);
}

}  // namespace

extern "C" int get_data(DBusConnection* conn, const char* key, char** value, int* len,
                        int timeout_ms) {
  if (!conn || !key || !value || !len || timeout_ms < 0) return kInvalid;
  Message m = Message::method_call(kService, kPath, kService, "get_data");
  if (!m) return kNoMemory;
  if (!m.append_string(key)) return kInvalid;
  Message reply = call(conn, m, timeout_ms);
  if (!reply) return kBusFailed;
  Reader r(reply);
  int32_t code = 0;
  if (!r.next_int32(code)) return kBusFailed;
  if (code != 0) return code;
  std::vector<uint8_t> bytes;
  // A reply with code 0 but no bytes counts as unreadable, so a successful read has a length of at
  // least 1.
  if (!r.next_bytes(bytes) || bytes.empty()) return kBusFailed;
  char* out = static_cast<char*>(malloc(bytes.size() + 1));
  if (!out) return kNoMemory;
  memcpy(out, bytes.data(), bytes.size());
  // The added zero is left out of the length: 3 stored bytes give a 4-byte block and a length of
  // 3. The outputs are assigned only after this point, which keeps them untouched on failure.
  out[bytes.size()] = '\0';
  *value = out;
  *len = int(bytes.size());
  return 0;
}

namespace {

// The "set_data" call for one value, or its code when it cannot be built.
int set_call(const char* key, const char* value, int len, Message& m) {
  // A null value is accepted only together with a length of 0.
  if (!key || len < 0 || (!value && len > 0)) return kInvalid;
  m = Message::method_call(kService, kPath, kService, "set_data");
  if (!m) return kNoMemory;
  if (!m.append_string(key)) return kInvalid;
  if (!m.append_bytes(value, size_t(len))) return kNoMemory;
  return 0;
}

int set_result(const Message& reply) {
  if (!reply) return kBusFailed;
  Reader r(reply);
  int32_t code = 0;
  if (!r.next_int32(code)) return kBusFailed;
  return code;
}

}  // namespace

extern "C" int set_data(DBusConnection* conn, const char* key, const char* value, int len,
                        int timeout_ms) {
  if (!conn || timeout_ms < 0) return kInvalid;
  Message m;
  const int rc = set_call(key, value, len, m);
  if (rc != 0) return rc;
  return set_result(call(conn, m, timeout_ms));
}

extern "C" int set_data_many(DBusConnection* conn, int count, const char* const* keys,
                             const char* const* values, const int* lens, int* codes,
                             int timeout_ms) {
  if (!conn || count < 1 || !keys || !values || !lens || !codes || timeout_ms < 0) return kInvalid;
  // An entry that stays null marks an item with no reply to wait for; the second loop then keeps
  // the code the first loop gave it.
  std::vector<DBusPendingCall*> pending(size_t(count), nullptr);
  for (int i = 0; i < count; ++i) {
    Message m;
    codes[i] = set_call(keys[i], values[i], lens[i], m);
    // An item that could not be built is not sent, and the loop goes on, so one bad item does not
    // hold back the others.
    if (codes[i] == 0 &&
        !dbus_connection_send_with_reply(conn, m.get(), &pending[size_t(i)], timeout_ms))
      codes[i] = kNoMemory;
    // A connection that is closed already gives no pending call.
    if (codes[i] == 0 && !pending[size_t(i)]) codes[i] = kBusFailed;
  }
  int first = 0;
  for (int i = 0; i < count; ++i) {
    if (DBusPendingCall* p = pending[size_t(i)]) {
      dbus_pending_call_block(p);
      codes[i] = set_result(Message::adopt(dbus_pending_call_steal_reply(p)));
      dbus_pending_call_unref(p);
    }
    // Keeps the failure with the lowest index: codes 0, 100001, 100008 return 100001. The loop
    // runs on regardless, so each pending call is waited for and released.
    if (first == 0) first = codes[i];
  }
  return first;
}
