// Typed, in-order access to the arguments of one libdbus message.
//
// Ownership: every wrapper holds one reference on its message and drops it on destruction.
// A wrapper built from a message pointer takes its own reference, so the caller drops the
// one it holds (for example a reply returned by a blocking call) once the wrapper exists. A
// wrapper built by a default or addressing constructor owns the only reference of its new
// message.
//
// Reading: the first read looks at the first argument, each later read at the one after the
// previous. Every read checks the argument's D-Bus type; a failed read leaves the cursor on
// the argument where it stopped and returns false (callers give up on the message then).
// Appending goes to the end of the message. Every operation returns false at once when no
// message is wrapped. Nothing throws. A wrapper is used by one thread at a time.
#ifndef MARUVO_IOT_DBUS_MESSAGE_H
#define MARUVO_IOT_DBUS_MESSAGE_H

#include <dbus/dbus.h>
#include <stdint.h>

#include <string>

#include "corvex/export.h"

namespace Maruvo {
namespace Iot {
namespace DBus {

class CORVEX_EXPORT CDBusMessageOpr {
 public:
  // Wraps `msg` (may be null) and takes a reference on it.
  explicit CDBusMessageOpr(DBusMessage* msg);
  // Creates a new empty message of libdbus type `message_type` (DBUS_MESSAGE_TYPE_*); a
  // number that names no message type wraps nothing.
  explicit CDBusMessageOpr(int message_type);
  ~CDBusMessageOpr();
  CDBusMessageOpr(const CDBusMessageOpr&) = delete;
  // Wraps the other's message (taking a reference, appending at its end) unless it is
  // already this one's; in every case the next read starts at the first argument again.
  CDBusMessageOpr& operator=(const CDBusMessageOpr& other);

  // Moves the read cursor to the next argument and checks that its type is `expected_type`
  // (a DBUS_TYPE_* code). Logs and returns false when there is none or it has another type.
  bool get_next_iter(int expected_type);

  // The wrapped message; the reference stays with the wrapper.
  DBusMessage* get_dbus_message() const { return message; }
  // Object path, interface and member; "" when absent or when no message is wrapped.
  std::string get_path() const;
  std::string get_iface() const;
  std::string get_method() const;

  bool get_string(std::string& value);
  bool get_int32(int32_t& value);
  bool get_uint64(uint64_t& value);
  // Reads an array of bytes into a new heap block that the caller releases with free().
  // An empty array is a failure; on failure `data` and `length` are left untouched.
  bool get_array(uint8_t*& data, int& length);

  // Text must be valid UTF-8 (libdbus would abort the process otherwise); invalid text is
  // refused with false.
  bool set_string(const std::string& value);
  bool set_int32(int32_t value);
  bool set_uint64(uint64_t value);
  // Appends one array-of-bytes argument; `data` may be null only when `length` is 0. More
  // than DBUS_MAXIMUM_ARRAY_LENGTH bytes are refused.
  bool set_array(const uint8_t* data, int length);

 protected:
  DBusMessage* message = nullptr;
  DBusMessageIter* read_iter = nullptr;
  DBusMessageIter* append_iter = nullptr;

 private:
  void attach(DBusMessage* msg);
  bool append_basic(int type, const void* value);
};

// A method call: an incoming one wrapped, or a new one to fill and send.
class CORVEX_EXPORT CDBusRequest : public CDBusMessageOpr {
 public:
  explicit CDBusRequest(DBusMessage* msg) : CDBusMessageOpr(msg) {}
  CDBusRequest() : CDBusMessageOpr(DBUS_MESSAGE_TYPE_METHOD_CALL) {}
  // A new method call addressed to `destination`, `path`, `iface`, `method`. When libdbus
  // refuses the addressing (an invalid name) no message is wrapped.
  CDBusRequest(const std::string& destination, const std::string& path, const std::string& iface,
               const std::string& method);
  using CDBusMessageOpr::operator=;
};

// A reply: a received one wrapped, or a new method return to fill.
class CORVEX_EXPORT CDBusResponse : public CDBusMessageOpr {
 public:
  explicit CDBusResponse(DBusMessage* msg) : CDBusMessageOpr(msg) {}
  CDBusResponse() : CDBusMessageOpr(DBUS_MESSAGE_TYPE_METHOD_RETURN) {}
  using CDBusMessageOpr::operator=;
  // True when the wrapped message is a method return, false for an error reply.
  bool get_result() const;
};

class CORVEX_EXPORT CDBusSignal : public CDBusMessageOpr {
 public:
  explicit CDBusSignal(DBusMessage* msg) : CDBusMessageOpr(msg) {}
  CDBusSignal() : CDBusMessageOpr(DBUS_MESSAGE_TYPE_SIGNAL) {}
  using CDBusMessageOpr::operator=;
};

}  // namespace DBus
}  // namespace Iot
}  // namespace Maruvo

#endif
