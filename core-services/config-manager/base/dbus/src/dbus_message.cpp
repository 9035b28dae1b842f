/*
 * Holds a counted reference to one libdbus message, with one cursor for appending arguments and a
 * separate one for reading them. The getters go through get_next_iter, which steps the read cursor
 * forward one argument at a time, so arguments have to be read in the order they were written. The
 * setters append at the end and refuse input on which libdbus would abort the process. A wrapper
 * may also hold no message, for example after refused addressing; reads and appends then return
 * false and the text getters return empty strings.
 */
#include "dbus_message.h"

#include <stdlib.h>
#include <string.h>

#include "slog_macros.h"

namespace Maruvo {
namespace Iot {
namespace DBus {

// Takes a reference of its own, so the caller still owns the one it passed in and must release it.
CDBusMessageOpr::CDBusMessageOpr(DBusMessage* msg) {
  append_iter = new DBusMessageIter();
  attach(msg ? dbus_message_ref(msg) : nullptr);
}

CDBusMessageOpr::CDBusMessageOpr(int message_type) {
  append_iter = new DBusMessageIter();
  // Signals need a path, interface and member to be valid, which the caller fills in later
  // with libdbus; the type alone is enough to create it here. libdbus aborts the process on
  // the invalid type 0, so a number that names no message type wraps nothing.
  const bool known =
      message_type >= DBUS_MESSAGE_TYPE_METHOD_CALL && message_type <= DBUS_MESSAGE_TYPE_SIGNAL;
  attach(known ? dbus_message_new(message_type) : nullptr);
}

CDBusMessageOpr::~CDBusMessageOpr() {
  if (message) dbus_message_unref(message);
  delete read_iter;
  delete append_iter;
}

// Adopts the reference it is given and leaves releasing the previous message to the caller. The
// append cursor starts at the end, so arguments already in the message are kept.
void CDBusMessageOpr::attach(DBusMessage* msg) {
  message = msg;
  if (message) dbus_message_iter_init_append(message, append_iter);
}

CDBusMessageOpr& CDBusMessageOpr::operator=(const CDBusMessageOpr& other) {
  // Wrappers of the same message each hold a reference already, so in that case only reading
  // restarts.
  if (other.message != message) {
    DBusMessage* old = message;
    attach(other.message ? dbus_message_ref(other.message) : nullptr);
    if (old) dbus_message_unref(old);
  }
  delete read_iter;
  read_iter = nullptr;
  return *this;
}

// A null read_iter means nothing has been read yet. The cursor moves before the type is checked,
// so a mismatch still uses up an argument: on a message with signature "is", a first get_string
// fails on the i and a second one returns the s.
bool CDBusMessageOpr::get_next_iter(int expected_type) {
  if (!message) return false;
  if (!read_iter) {
    read_iter = new DBusMessageIter();
    if (!dbus_message_iter_init(message, read_iter)) {
      // The cursor stays where it stopped, before the (absent) first argument: a later read
      // finds no next argument, like any read past the end.
      SLOG_ERROR("get_next_iter dbus_message_iter_init fail.");
      return false;
    }
  } else {
    if (!dbus_message_iter_has_next(read_iter)) {
      SLOG_ERROR("get_next_iter dbus_message_iter_has_next fail.");
      return false;
    }
    if (!dbus_message_iter_next(read_iter)) {
      SLOG_ERROR("get_next_iter dbus_message_iter_next fail.");
      return false;
    }
  }
  if (dbus_message_iter_get_arg_type(read_iter) != expected_type) {
    SLOG_ERROR("get_next_iter dbus_message_iter_get_arg_type fail.");
    return false;
  }
  return true;
}

namespace {
// A std::string must not be built from null, which libdbus returns for a header field the message
// lacks.
std::string text_or_empty(const char* s) { return s ? s : ""; }
}  // namespace

std::string CDBusMessageOpr::get_path() const {
  return message ? text_or_empty(dbus_message_get_path(message)) : "";
}

std::string CDBusMessageOpr::get_iface() const {
  return message ? text_or_empty(dbus_message_get_interface(message)) : "";
}

std::string CDBusMessageOpr::get_method() const {
  return message ? text_or_empty(dbus_message_get_member(message)) : "";
}

bool CDBusMessageOpr::get_string(std::string& value) {
  if (!get_next_iter(DBUS_TYPE_STRING)) return false;
  const char* s = nullptr;
  dbus_message_iter_get_basic(read_iter, &s);
  value = text_or_empty(s);
  return true;
}

bool CDBusMessageOpr::get_int32(int32_t& value) {
  if (!get_next_iter(DBUS_TYPE_INT32)) return false;
  dbus_int32_t v = 0;
  dbus_message_iter_get_basic(read_iter, &v);
  value = v;
  return true;
}

bool CDBusMessageOpr::get_uint64(uint64_t& value) {
  if (!get_next_iter(DBUS_TYPE_UINT64)) return false;
  dbus_uint64_t v = 0;
  dbus_message_iter_get_basic(read_iter, &v);
  value = v;
  return true;
}

// On success the caller owns a malloc copy and must release it with free(). An array of another
// element type or without elements fails with data and length untouched, though the cursor has
// moved onto it.
bool CDBusMessageOpr::get_array(uint8_t*& data, int& length) {
  if (!get_next_iter(DBUS_TYPE_ARRAY)) return false;
  const unsigned char* bytes = nullptr;
  int count = 0;
  if (dbus_message_iter_get_element_type(read_iter) == DBUS_TYPE_BYTE) {
    DBusMessageIter sub;
    dbus_message_iter_recurse(read_iter, &sub);
    dbus_message_iter_get_fixed_array(&sub, &bytes, &count);
  }
  if (!bytes || count <= 0) {
    SLOG_ERROR("get_array dbus_message_iter_get_fixed_array fail.");
    return false;
  }
  uint8_t* copy = static_cast<uint8_t*>(malloc(size_t(count)));
  if (!copy) return false;
  memcpy(copy, bytes, size_t(count));
  data = copy;
  length = count;
  return true;
}

bool CDBusMessageOpr::append_basic(int type, const void* value) {
  if (!message) return false;
  return dbus_message_iter_append_basic(append_iter, type, value);
}

bool CDBusMessageOpr::set_string(const std::string& value) {
  // libdbus aborts the whole process on text that is not UTF-8 or holds a zero byte.
  if (!message || value.find('\0') != std::string::npos ||
      !dbus_validate_utf8(value.c_str(), nullptr)) {
    return false;
  }
  // For a string, libdbus wants the address of the char pointer, not the pointer itself.
  const char* s = value.c_str();
  return append_basic(DBUS_TYPE_STRING, &s);
}

bool CDBusMessageOpr::set_int32(int32_t value) {
  dbus_int32_t v = value;
  return append_basic(DBUS_TYPE_INT32, &v);
}

bool CDBusMessageOpr::set_uint64(uint64_t value) {
  dbus_uint64_t v = value;
  return append_basic(DBUS_TYPE_UINT64, &v);
}

bool CDBusMessageOpr::set_array(const uint8_t* data, int length) {
  // Null data is accepted only with length 0, which appends an empty array.
  if (!message || length < 0 || (!data && length > 0)) return false;
  DBusMessageIter sub;
  if (!dbus_message_iter_open_container(append_iter, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING,
                                        &sub)) {
    SLOG_ERROR("set_array dbus_message_iter_open_container fail.");
    return false;
  }
  const unsigned char* bytes = data;
  // libdbus aborts the process on an array longer than the protocol allows instead of failing.
  if (length > DBUS_MAXIMUM_ARRAY_LENGTH ||
      !dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &bytes, length)) {
    SLOG_ERROR("set_array dbus_message_iter_append_fixed_array fail.");
    // An opened container must be closed or abandoned; abandoning drops the partial array, so
    // append_iter can be used again.
    dbus_message_iter_abandon_container(append_iter, &sub);
    return false;
  }
  if (!dbus_message_iter_close_container(append_iter, &sub)) {
    SLOG_ERROR("set_array dbus_message_iter_close_container fail.");
    return false;
  }
  return true;
}

CDBusRequest::CDBusRequest(const std::string& destination, const std::string& path,
                           const std::string& iface, const std::string& method)
    : CDBusMessageOpr(static_cast<DBusMessage*>(nullptr)) {
  // libdbus aborts on malformed names and paths instead of failing; check them first.
  DBusError err;
  dbus_error_init(&err);
  // The chain stops at the first failed check, so err is set at most once. Destination and
  // interface are optional in a method call: empty ones skip validation and are passed as null.
  bool valid = dbus_validate_path(path.c_str(), &err) &&
               dbus_validate_member(method.c_str(), &err) &&
               (destination.empty() || dbus_validate_bus_name(destination.c_str(), &err)) &&
               (iface.empty() || dbus_validate_interface(iface.c_str(), &err));
  dbus_error_free(&err);
  if (!valid) return;
  DBusMessage* m = dbus_message_new_method_call(
      destination.empty() ? nullptr : destination.c_str(), path.c_str(),
      iface.empty() ? nullptr : iface.c_str(), method.c_str());
  if (!m) return;
  // fresh takes a second reference, so the one from the constructor call is dropped at once; the
  // assignment then takes the reference this object keeps.
  CDBusMessageOpr fresh(m);
  dbus_message_unref(m);
  *this = fresh;
}

// False for an error reply as well as for a wrapper without a message.
bool CDBusResponse::get_result() const {
  return message && dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

}  // namespace DBus
}  // namespace Iot
}  // namespace Maruvo
