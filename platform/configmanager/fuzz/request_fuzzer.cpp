// Feeds the configuration service's parsers of outside input with arbitrary bytes: key patterns
// of "get_config_batch" and "get_config_keylist" matched against keys, and the answers
// subscribers give to "notify_config" (text or a number). The first byte picks the target.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "corvex/bus.h"
#include "key_pattern.h"
#include "notifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {  // a pattern, then a key after the first zero byte
      const size_t zero = text.find('\0');
      const std::string pattern = text.substr(0, zero);
      const std::string key = zero == std::string::npos ? "gw_TSL_a1b2c3" : text.substr(zero + 1);
      configmanager::KeyPattern p;
      if (p.compile(pattern)) p.matches(key);
      break;
    }
    case 1: {  // a subscriber's answer as text
      corvex::bus::Message m =
          corvex::bus::Message::adopt(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
      if (m && m.append_string(text)) configmanager::Notifier::answer_code(m);
      break;
    }
    default: {  // a subscriber's answer as a number followed by text
      corvex::bus::Message m =
          corvex::bus::Message::adopt(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
      int32_t code = 0;
      for (size_t i = 0; i < 4 && i < text.size(); ++i) code = code << 8 | uint8_t(text[i]);
      if (m && m.append_int32(code)) {
        m.append_string(text.size() > 4 ? text.substr(4) : "");
        configmanager::Notifier::answer_code(m);
      }
      break;
    }
  }
  return 0;
}
