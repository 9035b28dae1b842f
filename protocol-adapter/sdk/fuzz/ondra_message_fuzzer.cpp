// Fuzzes the SDK's handling of incoming bus messages: every message a peer can send to a driver
// (replies, device and driver calls with any arguments, signals) goes through the bus thread's
// router, and the JSON of a call's parameters through the conversion to items. No bus is open:
// answers are dropped and device calls run on the calling thread.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "ondra_internal.h"

namespace {

int32_t get_props(int32_t, ondra_data_item* items, int32_t n, int32_t) {
  for (int i = 0; i < n; ++i) {
    items[i].type = i % 10;
    strcpy(items[i].value, i % 2 ? "{\"a\":[1,2]}" : "3.5");
  }
  return n % 3 ? 0 : 109002;
}
int32_t set_props(int32_t, ondra_data_item*, int32_t n, int32_t) { return n; }
int32_t service(int32_t, const char*, const ondra_data_item* in, int32_t n, ondra_data_item* out,
                int32_t) {
  for (int i = 0; i < n && i < 3; ++i) out[i] = in[i];
  return 0;
}

void setup() {
  ondra_json_hooks();
  ondra_device_record r;
  r.cloud_id = "a1B2c3D4e5F_lamp-1";
  r.product_key = "a1B2c3D4e5F";
  r.name = "lamp-1";
  r.callbacks = {get_props, set_props, service, 3};
  ondra_set_methodcb_online(ondra_insert_device(r), 0);
  ondra_insert_device_configcb("mod", [](const char*, const char*) { return int32_t(0); });
}

// Splits the input at zero bytes: path, interface, member, destination, then string arguments.
std::vector<std::string> fields(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      out.emplace_back();
    } else {
      out.back() += char(data[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1) return 0;
  using corvex::bus::Message;
  if (data[0] & 1) {
    // Any message in wire form.
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* m =
        dbus_message_demarshal(reinterpret_cast<const char*>(data + 1), int(size - 1), &err);
    dbus_error_free(&err);
    if (m) ondra_route_message(Message::adopt(m));
  } else {
    std::vector<std::string> f = fields(data + 1, size - 1);
    while (f.size() < 4) f.emplace_back();
    static const char* kPaths[] = {"/iot/device/ida1B2c3D4e5F_lamp-1",
                                   "/iot/device/id_a1B2c3D4e5F_5flamp_2d1", "/iot/driver/drv", "/"};
    const std::string path = f[0].empty() ? kPaths[data[0] >> 1 & 3] : f[0];
    int type = (data[0] >> 3) & 3;
    static const int kTypes[] = {DBUS_MESSAGE_TYPE_METHOD_CALL, DBUS_MESSAGE_TYPE_METHOD_CALL,
                                 DBUS_MESSAGE_TYPE_SIGNAL, DBUS_MESSAGE_TYPE_METHOD_RETURN};
    Message m = Message::adopt(dbus_message_new(kTypes[type]));
    if (!m || !dbus_validate_path(path.c_str(), nullptr)) return 0;
    dbus_message_set_path(m.get(), path.c_str());
    if (!f[1].empty() && dbus_validate_interface(f[1].c_str(), nullptr))
      dbus_message_set_interface(m.get(), f[1].c_str());
    const std::string member = f[2].empty() ? "callServices" : f[2];
    if (!dbus_validate_member(member.c_str(), nullptr)) return 0;
    dbus_message_set_member(m.get(), member.c_str());
    if (!f[3].empty() && dbus_validate_bus_name(f[3].c_str(), nullptr))
      dbus_message_set_destination(m.get(), f[3].c_str());
    if (kTypes[type] == DBUS_MESSAGE_TYPE_METHOD_RETURN) dbus_message_set_reply_serial(m.get(), 7);
    for (size_t i = 4; i < f.size(); ++i) m.append_string(f[i]);
    if (kTypes[type] == DBUS_MESSAGE_TYPE_SIGNAL && !dbus_message_get_interface(m.get())) return 0;
    ondra_route_message(m);
    if (f.size() > 4) {
      ondra_retmsg r;
      Message reply = Message::adopt(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
      reply.append_string(f[4]);
      ondra_retmsg_parse(reply.get(), member.c_str(), &r);
      ondra_retmsg_clear(&r);
      free(ondra_retmsg_create(int(size), f[4].c_str()));
    }
  }
  // Replies nobody waits for would pile up in the early list.
  ondra_clear_replies();
  return 0;
}
