// One bus message with an argument cursor, shared between the layers of the task dispatcher
// as a reference-counted `DMessagePtr` (an empty pointer means "no message").
//
// A message is read (cursor at the first argument) or appended to (cursor appends); the
// mode is fixed at construction. Readers check the type under the cursor: on a mismatch they
// log, return 0 (or "") and leave the cursor where it was. Writers return false when there is
// no message or the text cannot go on the bus.
#ifndef JOBRELAY_DBUS_WRAP_D_MESSAGE_H
#define JOBRELAY_DBUS_WRAP_D_MESSAGE_H

#include <dbus/dbus.h>

#include <cstdint>
#include <memory>
#include <string>

#include "corvex/bus.h"

namespace jobrelay {

class DMessage;
using DMessagePtr = std::shared_ptr<DMessage>;

class DMessage {
 public:
  enum Mode { kRead = 0, kAppend = 1 };

  DMessage(corvex::bus::Message msg, int mode);

  static DMessagePtr makeNewMethodCallMessage(const std::string& destination,
                                              const std::string& path, const std::string& interface,
                                              const std::string& member);
  static DMessagePtr makeSignalMessage(const std::string& path, const std::string& interface,
                                       const std::string& member);
  static DMessagePtr makeReturnMessage(const DMessage& call);

  bool appendInt16(int16_t v);
  bool appendInt32(int32_t v);
  bool appendUint32(uint32_t v);
  bool appendDouble(double v);
  bool appendBoolean(bool v);
  bool appendString(const std::string& v);

  int16_t readInt16();
  int32_t readInt32();
  double readDouble();
  bool readBoolean();
  std::string readString();

  int type() const { return msg_.type(); }
  std::string errorName() const { return msg_.error_name(); }
  std::string path() const { return msg_.path(); }
  std::string member() const { return msg_.member(); }
  bool setPath(const std::string& path);
  bool setInterface(const std::string& interface);
  bool setDestination(const std::string& destination);

  const corvex::bus::Message& message() const { return msg_; }

 private:
  bool append_basic(int type, const void* value);
  bool read_basic(int type, const char* label, void* out);

  corvex::bus::Message msg_;
  int mode_;
  DBusMessageIter iter_{};
  bool cursor_ok_ = false;  // The cursor points at an argument (read) or is set up (append).
};

}  // namespace jobrelay

#endif
