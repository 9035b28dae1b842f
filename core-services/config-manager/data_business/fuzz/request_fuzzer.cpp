// Feeds "get_data" and "set_data" requests built from arbitrary bytes to the data manager's
// handler. The first byte picks the member and the argument layout, the rest is split into a
// key and a value. No keychain is reached: the client is not initialised and answers at once.
#include <dbus/dbus.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "data_business.h"
#include "dbus_message.h"
#include "slog.h"

namespace ds = Maruvo::Iot::Datastore;
namespace bus = Maruvo::Iot::DBus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Maruvo::Iot::Platform::CSemaphore stop;
  static ds::CDataBusiness* service = [] {
    log_init("datastore_fuzz", 1, 0, 2);
    return new ds::CDataBusiness("unix:path=/nonexistent", "iot.dmp.datastore", stop);
  }();
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = rest.empty() ? 0 : size_t(pick >> 3) % (rest.size() + 1);
  const std::string key = rest.substr(0, cut), value = rest.substr(cut);
  const char* member = (pick & 1) ? "set_data" : "get_data";

  DBusMessage* raw = dbus_message_new_method_call("iot.dmp.datastore", "/iot/dmp/datastore",
                                                  "iot.dmp.datastore", member);
  if (!raw) return 0;
  // A call that came over the bus carries a serial; libdbus refuses to answer one without.
  dbus_message_set_serial(raw, 1);
  DBusMessageIter it;
  dbus_message_iter_init_append(raw, &it);
  // Text that libdbus would refuse is left out: the bus daemon never delivers it.
  const bool key_ok =
      dbus_validate_utf8(key.c_str(), nullptr) && key.find('\0') == std::string::npos;
  const char* k = key.c_str();
  switch ((pick >> 1) & 3) {
    case 0:  // key and bytes
      if (key_ok) dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &k);
      {
        DBusMessageIter arr;
        const unsigned char* v = reinterpret_cast<const unsigned char*>(value.data());
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &arr);
        dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &v, int(value.size()));
        dbus_message_iter_close_container(&it, &arr);
      }
      break;
    case 1:  // key alone
      if (key_ok) dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &k);
      break;
    case 2: {  // key and a number where the value belongs
      if (key_ok) dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &k);
      dbus_int32_t n = int32_t(value.size());
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &n);
      break;
    }
    default:  // nothing
      break;
  }
  bus::CDBusRequest request(raw);
  dbus_message_unref(raw);
  bus::CDBusResponse response;
  bool send_reply = true;
  service->message_request(request, response, send_reply);
  return 0;
}
