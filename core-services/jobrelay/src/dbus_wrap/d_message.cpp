/*
 * Builds, fills and reads D-Bus messages through one libdbus iterator per message. The factories
 * check names, create the message and return it in append mode, or return an empty pointer. The
 * typed appenders and readers then go through append_basic and read_basic, which both refuse a
 * missing message, the wrong mode or an unusable cursor. Arguments have to be handled in signature
 * order, since each successful read moves the cursor one argument on.
 */
#include "dbus_wrap/d_message.h"

#include "slog_macros.h"

namespace jobrelay {

DMessage::DMessage(corvex::bus::Message msg, int mode) : msg_(std::move(msg)), mode_(mode) {
  // An empty message leaves cursor_ok_ false, so later appends and reads fail without touching
  // iter_.
  if (!msg_) return;
  if (mode_ == kRead) {
    // dbus_message_iter_init returns false for a message without arguments, so the first read on
    // it fails just as a type mismatch does.
    cursor_ok_ = dbus_message_iter_init(msg_.get(), &iter_);
  } else if (mode_ == kAppend) {
    dbus_message_iter_init_append(msg_.get(), &iter_);
    cursor_ok_ = true;
  } else {
    SLOG_ERROR("Unknown DMessage type: %d\n", mode_);
  }
}

DMessagePtr DMessage::makeNewMethodCallMessage(const std::string& destination,
                                               const std::string& path,
                                               const std::string& interface,
                                               const std::string& member) {
  // libdbus aborts the process on a malformed path or name; check first.
  if (!dbus_validate_path(path.c_str(), nullptr) ||
      !dbus_validate_bus_name(destination.c_str(), nullptr) ||
      !dbus_validate_interface(interface.c_str(), nullptr) ||
      !dbus_validate_member(member.c_str(), nullptr)) {
    SLOG_ERROR("make new method call message for '%s' '%s' failed.\n", path.c_str(),
               member.c_str());
    return nullptr;
  }
  corvex::bus::Message m = corvex::bus::Message::method_call(destination.c_str(), path.c_str(),
                                                             interface.c_str(), member.c_str());
  if (!m) {
    SLOG_ERROR("make new method call message for '%s' '%s' failed.\n", path.c_str(),
               member.c_str());
    return nullptr;
  }
  return std::make_shared<DMessage>(std::move(m), kAppend);
}

DMessagePtr DMessage::makeSignalMessage(const std::string& path, const std::string& interface,
                                        const std::string& member) {
  if (!dbus_validate_path(path.c_str(), nullptr) ||
      !dbus_validate_interface(interface.c_str(), nullptr) ||
      !dbus_validate_member(member.c_str(), nullptr)) {
    SLOG_ERROR("make new signal message for '%s' '%s' failed.\n", path.c_str(), member.c_str());
    return nullptr;
  }
  corvex::bus::Message m =
      corvex::bus::Message::signal(path.c_str(), interface.c_str(), member.c_str());
  if (!m) {
    SLOG_ERROR("make new signal message for '%s' '%s' failed.\n", path.c_str(), member.c_str());
    return nullptr;
  }
  return std::make_shared<DMessage>(std::move(m), kAppend);
}

DMessagePtr DMessage::makeReturnMessage(const DMessage& call) {
  // The caller passes no names here, so there is nothing to validate beforehand.
  corvex::bus::Message m = corvex::bus::Message::reply_to(call.msg_);
  if (!m) {
    SLOG_ERROR("make new method return failed. Out of Memory.\n");
    return nullptr;
  }
  return std::make_shared<DMessage>(std::move(m), kAppend);
}

bool DMessage::append_basic(int type, const void* value) {
  if (!msg_ || mode_ != kAppend || !cursor_ok_) return false;
  return dbus_message_iter_append_basic(&iter_, type, value);
}

bool DMessage::appendInt16(int16_t v) { return append_basic(DBUS_TYPE_INT16, &v); }
bool DMessage::appendInt32(int32_t v) { return append_basic(DBUS_TYPE_INT32, &v); }
bool DMessage::appendUint32(uint32_t v) { return append_basic(DBUS_TYPE_UINT32, &v); }
bool DMessage::appendDouble(double v) { return append_basic(DBUS_TYPE_DOUBLE, &v); }
bool DMessage::appendBoolean(bool v) {
  // libdbus reads a 32-bit dbus_bool_t through the pointer, so a C++ bool cannot be passed by its
  // own address.
  dbus_bool_t b = v ? TRUE : FALSE;
  return append_basic(DBUS_TYPE_BOOLEAN, &b);
}
bool DMessage::appendString(const std::string& v) {
  // libdbus aborts on text that is not UTF-8 or holds a NUL.
  if (v.find('\0') != std::string::npos || !dbus_validate_utf8(v.c_str(), nullptr)) return false;
  // For strings libdbus expects the address of a char pointer, not of the text. It copies the text
  // into the message, so `v` need not outlive the call.
  const char* s = v.c_str();
  return append_basic(DBUS_TYPE_STRING, &s);
}

bool DMessage::read_basic(int type, const char* label, void* out) {
  // The type has to match exactly before the value is fetched, because dbus_message_iter_get_basic
  // writes as many bytes as the argument's own type has, into a variable sized for `type`. Reading
  // an Int32 where the message holds a Uint32 therefore fails too.
  if (!msg_ || mode_ != kRead || !cursor_ok_ || dbus_message_iter_get_arg_type(&iter_) != type) {
    SLOG_ERROR("read DMessage value '%s' failed.\n", label);
    return false;
  }
  dbus_message_iter_get_basic(&iter_, out);
  // After the last argument the iterator stays valid and reports DBUS_TYPE_INVALID.
  dbus_message_iter_next(&iter_);
  return true;
}

int16_t DMessage::readInt16() {
  dbus_int16_t v = 0;
  // A result of 0 can be a real zero or a failed read; only the log tells them apart.
  return read_basic(DBUS_TYPE_INT16, "Int16", &v) ? v : 0;
}
int32_t DMessage::readInt32() {
  dbus_int32_t v = 0;
  return read_basic(DBUS_TYPE_INT32, "Int32", &v) ? v : 0;
}
double DMessage::readDouble() {
  double v = 0;
  return read_basic(DBUS_TYPE_DOUBLE, "Double", &v) ? v : 0;
}
bool DMessage::readBoolean() {
  dbus_bool_t v = FALSE;
  return read_basic(DBUS_TYPE_BOOLEAN, "Boolean", &v) ? v != FALSE : false;
}
std::string DMessage::readString() {
  const char* v = nullptr;
  // The text that libdbus hands out belongs to the message, so it is copied before returning.
  return read_basic(DBUS_TYPE_STRING, "String", &v) && v ? std::string(v) : std::string();
}

bool DMessage::setPath(const std::string& path) {
  // A malformed path returns false before libdbus sees it, and the message keeps the path it had.
  // The two setters below work the same way.
  return msg_ && dbus_validate_path(path.c_str(), nullptr) &&
         dbus_message_set_path(msg_.get(), path.c_str());
}
bool DMessage::setInterface(const std::string& interface) {
  return msg_ && dbus_validate_interface(interface.c_str(), nullptr) &&
         dbus_message_set_interface(msg_.get(), interface.c_str());
}
bool DMessage::setDestination(const std::string& destination) {
  return msg_ && dbus_validate_bus_name(destination.c_str(), nullptr) &&
         dbus_message_set_destination(msg_.get(), destination.c_str());
}

}  // namespace jobrelay
