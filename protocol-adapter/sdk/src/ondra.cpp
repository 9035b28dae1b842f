// The public calls of the driver SDK. Each one is a C edge: nothing thrown gets past it.
#include "ondra.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "corvex/clock.h"
#include "ondra_internal.h"

using corvex::bus::Message;

namespace {

// Serves both as the destination and as the interface of the daemon's requests, since the two
// share one name.
constexpr char kBusDaemon[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";

// libdbus aborts the process on a message with an invalid name; every name built from a
// driver's or the device manager's text is checked first.
bool signal_names_ok(const std::string& path, const std::string& iface, const char* member) {
  // Path, interface and member each follow their own D-Bus grammar, so each gets its own test. The
  // null argument means that libdbus reports no detail about a refusal, only yes or no.
  return dbus_validate_path(path.c_str(), nullptr) &&
         dbus_validate_interface(iface.c_str(), nullptr) && ondra_member_valid(member);
}

// Registration, going online and going offline must all derive the name here, because ReleaseName
// only works with exactly the name that RequestName claimed.
std::string device_bus_name(const std::string& cloud_id) {
  return kOndraDevicePrefix + ondra_bus_name_label(kOndraDevicePrefix, cloud_id);
}

// A request to the bus daemon about a name, sent without waiting for its answer.
bool send_name_request(const char* member, const std::string& name) {
  // True means that the request was handed to ondra_send, not that the daemon granted the name. It
  // is false without a connection, for a name libdbus would refuse, or when the message cannot be
  // built.
  corvex::bus::Connection* c = ondra_connection();
  if (!c || !dbus_validate_bus_name(name.c_str(), nullptr)) return false;
  Message m = Message::method_call(kBusDaemon, kBusDaemonPath, kBusDaemon, member);
  if (!m || !m.append_string(name)) return false;
  // RequestName takes a name and a uint32 of flags, while ReleaseName takes the name alone. With
  // flags 0 the daemon queues this process behind a present owner and does not replace that owner.
  if (strcmp(member, "RequestName") == 0 && !m.append_uint32(0)) return false;
  // The no-reply flag tells the daemon that no answer is expected, so none arrives that nobody
  // here would collect.
  dbus_message_set_no_reply(m.get(), TRUE);
  return ondra_send(m);
}

// Takes ownership of `root` and deletes it whether or not printing works. Null stands for a tree
// that was never made as well as for a failed print, so callers need just one check. They release
// the text with free.
char* json_text(cJSON* root) {
  char* t = root ? cJSON_PrintUnformatted(root) : nullptr;
  cJSON_Delete(root);
  return t;
}

// A JSON request with one string member.
char* one_member(const char* key, const std::string& value) {
  cJSON* root = cJSON_CreateObject();
  // A failed add has to delete the tree here, because json_text, which normally does so, is not
  // reached.
  if (!root || !cJSON_AddStringToObject(root, key, value.c_str())) {
    cJSON_Delete(root);
    return nullptr;
  }
  return json_text(root);
}

// Sends `member` to the device manager with one JSON argument and waits for the answer.
int hub_call(const char* member, const char* json, ondra_retmsg* out) {
  // Returns -1 when the message could not be built, otherwise the result of the send. In the first
  // case `out` is left untouched, yet callers still read its code, so they pass a freshly
  // constructed ondra_retmsg. Callers clear `out` and keep ownership of `json`.
  Message m = _ondra_create_methodcall(kOndraHub, member);
  if (!m || !m.append_string(json)) {
    ONDRA_ERROR("create method call failed\r\n");
    return -1;
  }
  return _ondra_send_with_replay(m, kOndraReplyPolls, out);
}

// Ends the whole process with status 0 when the name already has an owner. It must run before this
// process requests the name, or it would find itself as the owner.
void _ondra_check_wkn(const std::string& wkn) {
  corvex::bus::Error err;
  if (ondra_connection()->name_has_owner(wkn.c_str(), err)) {
    ONDRA_ERROR("%s exist\r\n", wkn.c_str());
    usleep(1000);
    exit(0);
  }
}

// Announces the driver to the device manager and waits for its verdict. Returns 0 only when the
// exchange worked and the answer's own code is 0.
int _ondra_register_driver(const std::string& name) {
  cJSON* root = cJSON_CreateObject();
  // cJSON's add functions accept a null object and return null, so a failed creation of `root`
  // passes harmlessly through to the check of `text`.
  cJSON* params = cJSON_AddObjectToObject(root, "params");
  // The time goes out as a JSON string of milliseconds, not as a number.
  const std::string now = std::to_string(corvex::wall_ms());
  cJSON_AddStringToObject(params, "driverStartupTime", now.c_str());
  cJSON_AddStringToObject(params, "driverLocalId", name.c_str());
  char* text = json_text(root);
  if (!text) {
    ONDRA_ERROR("no memory\r\n");
    return ONDRA_ERR_NO_MEMORY;
  }
  ondra_retmsg r;
  int ret = hub_call("registerDriver", text, &r);
  free(text);
  // The code is copied out first, so that the test and the log line below do not depend on what
  // the clear leaves in `r`.
  const int code = r.code;
  ondra_retmsg_clear(&r);
  if (ret != 0 || code != 0) {
    ONDRA_ERROR("call method failed, ret:%d code:%d\r\n", ret, code);
    return ONDRA_ERR_UNKNOWN;
  }
  return 0;
}

// Failures are only logged, because the caller goes on to tear the connection down whatever the
// device manager answers.
void _ondra_unregister_driver(const std::string& name) {
  cJSON* root = cJSON_CreateObject();
  cJSON* params = cJSON_AddObjectToObject(root, "params");
  cJSON_AddStringToObject(params, "driverLocalId", name.c_str());
  char* text = json_text(root);
  if (!text) return;
  ondra_retmsg r;
  int ret = hub_call("unregisterDriver", text, &r);
  free(text);
  if (ret != 0 || r.code != 0) ONDRA_ERROR("call method failed, ret:%d code:%d\r\n", ret, r.code);
  ondra_retmsg_clear(&r);
}

// Registers and brings online. Returns the handle, or -1; `*status` is 100000 when only the
// device's bus name could not be requested.
int _ondra_register_and_online(const char* pk, int name_kind, const char* name,
                               const ondra_device_callbacks* cb, int is_local, int32_t user_data,
                               int* status) {
  *status = 0;
  if (!ondra_utf8_valid(pk)) {
    ONDRA_ERROR("product_key is invalid!\r\n");
    return -1;
  }
  if (!ondra_utf8_valid(name)) {
    ONDRA_ERROR("name is invalid!\r\n");
    return -1;
  }
  // All three callbacks are mandatory. The check comes before any bus traffic, so an incomplete
  // set neither connects the device nor reaches the table.
  if (!cb || !cb->get_properties || !cb->set_properties || !cb->call_service) {
    ONDRA_ERROR("device_cb is invalid!\r\n");
    return -1;
  }
  // Registering a device that is already online (state 0) returns its handle without asking the
  // device manager, and the callbacks and user data passed this time are ignored. A known device
  // that is not online goes through the full connect again, which is what ondra_online relies on.
  ondra_device_record existing;
  if (ondra_find_by_key_name(pk, name, &existing) && existing.state == 0) return existing.handle;

  const std::string driver = ondra_driver_name();
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "productKey", pk);
  // The flag is sent as the text "True" or "False", not as a JSON boolean.
  cJSON_AddStringToObject(root, "isLocal", is_local ? "True" : "False");
  cJSON_AddStringToObject(root, "driverName", driver.c_str());
  // The kind picks the member that carries the identifier. Kind 0 with name "n" sends
  // "deviceName":"n", and kind 1 sends "deviceLocalId":"n".
  cJSON_AddStringToObject(root, name_kind == 0 ? "deviceName" : "deviceLocalId", name);
  char* text = json_text(root);
  if (!text) {
    ONDRA_ERROR("no memory\r\n");
    return -1;
  }
  ONDRA_TRACE("device_identifier:%s\r\n", name);
  ondra_retmsg r;
  int ret = hub_call("connect", text, &r);
  free(text);
  if (ret < 0) return -1;
  if (ret != 0 || r.code != 0) {
    ONDRA_ERROR("call method failed, ret:%d code:%d, msg:%s\r\n", ret, r.code,
                r.message ? r.message : "");
    ondra_retmsg_clear(&r);
    return -1;
  }
  // The id has to be parsed out before the clear, since r.params belongs to `r`. The parsed text
  // is separate and is released with free.
  char* cloud = r.params ? ondra_params_parse(r.params, "deviceCloudId") : nullptr;
  ondra_retmsg_clear(&r);
  if (!cloud) {
    ONDRA_ERROR("parse deviceCloudId failed\r\n");
    return -1;
  }
  const std::string cloud_id = cloud;
  free(cloud);
  ONDRA_TRACE("cloud_id:%s\r\n", cloud_id.c_str());
  const std::string iface = kOndraDevicePrefix + ondra_path_label(cloud_id);
  // The id comes from the device manager, and the bus name, path and interface are all built from
  // it. Checking them before the record is stored keeps an id that cannot form valid names out of
  // the table. The member is a fixed word here, as the path and interface are what is being
  // tested.
  if (cloud_id.empty() || !dbus_validate_bus_name(device_bus_name(cloud_id).c_str(), nullptr) ||
      !signal_names_ok(corvex::bus::path_of(iface), iface, "callServices")) {
    ONDRA_ERROR("cloud_id:%s is invalid\r\n", cloud_id.c_str());
    return -1;
  }

  // The record keeps every argument of the registration, name kind and local flag included,
  // because ondra_online repeats the registration from the record alone.
  ondra_device_record rec;
  rec.cloud_id = cloud_id;
  rec.product_key = pk;
  rec.name = name;
  rec.user_data = user_data;
  rec.callbacks = *cb;
  rec.name_kind = name_kind;
  rec.is_local = is_local ? 1 : 0;
  int handle = ondra_insert_device(rec);
  if (handle < 0) {
    ONDRA_ERROR("device %s insert method failed\r\n", cloud_id.c_str());
    return -1;
  }
  // The record is already stored at this point, but it is marked online only after the request has
  // been sent. A failure here returns before that mark and is the one case that sets `*status`.
  if (!send_name_request("RequestName", device_bus_name(cloud_id))) {
    ONDRA_ERROR("call method failed, ret:%d product_key:%s name:%s\r\n", -1, pk, name);
    *status = ONDRA_ERR_UNKNOWN;
    return -1;
  }
  // 0 marks the device online; ondra_offline passes 1 to the same function.
  ondra_set_methodcb_online(handle, 0);
  ONDRA_TRACE("register_and_online:%d\r\n", handle);
  return handle;
}

// Folds handle and status into one result. A handle of 0 or more is returned as it is, and a
// failure gives -1 unless a status was set. With handle -1 and status 100000 the caller receives
// 100000, so a test for negative values alone does not catch that case.
int32_t register_public(const char* pk, int kind, const char* name,
                        const ondra_device_callbacks* cb, int is_local, int32_t user_data) {
  try {
    int status = 0;
    int h = _ondra_register_and_online(pk, kind, name, cb, is_local, user_data, &status);
    return h < 0 && status != 0 ? status : h;
  } catch (...) {
    return -1;
  }
}

// Reads one configuration value for a size call: its length plus one, or 0.
int32_t config_size(const char* arg, const char* prefix, const char* bad_arg) {
  // 0 can stand for failure without ambiguity, because _ondra_get_config_info treats an empty
  // value as an error. A success is therefore at least 2: one byte of text and the terminator.
  if (!ondra_utf8_valid(arg)) {
    ONDRA_ERROR("%s", bad_arg);
    return 0;
  }
  try {
    std::string value;
    if (_ondra_get_config_info(prefix + std::string(arg), value) != 0) return 0;
    // The extra byte is for the terminating zero, so "abc" gives 4, the smallest size config_read
    // accepts for it.
    return int32_t(value.size() + 1);
  } catch (...) {
    return 0;
  }
}

// Fetches the value anew instead of reusing what the size call saw. A value that has grown in
// between is refused as too small, and the caller has to ask for the size again.
int32_t config_read(const char* arg, const char* prefix, const char* bad_arg, char* buffer,
                    int32_t size, const char* bad_buffer, const char* too_small) {
  if (!ondra_utf8_valid(arg)) {
    ONDRA_ERROR("%s", bad_arg);
    return ONDRA_ERR_INVALID_PARAM;
  }
  if (!buffer) {
    ONDRA_ERROR("%s", bad_buffer);
    return ONDRA_ERR_INVALID_PARAM;
  }
  // Zero and negative sizes must be turned away before the cast to size_t below, where a negative
  // number would become a huge one and pass the length check.
  if (size <= 0) {
    ONDRA_ERROR("size is invalid\r\n");
    return ONDRA_ERR_INVALID_PARAM;
  }
  try {
    std::string value;
    if (_ondra_get_config_info(prefix + std::string(arg), value) != 0) return ONDRA_ERR_UNKNOWN;
    // The terminator counts too: "abc" needs a size of 4, and with 3 the call fails and leaves the
    // buffer untouched. Values are never cut short.
    if (value.size() + 1 > size_t(size)) {
      ONDRA_ERROR("%s", too_small);
      return ONDRA_ERR_INVALID_PARAM;
    }
    memcpy(buffer, value.c_str(), value.size() + 1);
    return 0;
  } catch (...) {
    return ONDRA_ERR_UNKNOWN;
  }
}

// Sends a report of a device as a signal to the signal router.
int _ondra_send_signal(const char* member, const std::string& cloud_id, const char* text) {
  // D-Bus strings must be valid UTF-8, so the text is tested before it gets near a message.
  if (!ondra_utf8_valid(text)) {
    ONDRA_ERROR("output:%s is invaild\r\n", text ? "(not UTF-8)" : "(null)");
    return ONDRA_ERR_INVALID_PARAM;
  }
  // Parsed only to prove that the text is JSON. The tree is dropped at once and the text is sent
  // exactly as given.
  cJSON* check = cJSON_Parse(text);
  if (!check) {
    ONDRA_ERROR("output:%s parse failed\r\n", text);
    return ONDRA_ERR_BAD_JSON;
  }
  cJSON_Delete(check);
  const std::string iface = kOndraDevicePrefix + ondra_path_label(cloud_id);
  const std::string path = corvex::bus::path_of(iface);
  corvex::bus::Connection* c = ondra_connection();
  // For events the member is a name chosen by the driver, so the names are tested again before
  // libdbus sees them.
  if (!signal_names_ok(path, iface, member)) {
    ONDRA_ERROR("dbus new signal failed\r\n");
    return ONDRA_ERR_UNKNOWN;
  }
  Message sig = Message::signal(path.c_str(), iface.c_str(), member);
  // Setting a destination makes this a signal addressed to the router alone instead of a broadcast
  // to whoever listens. The text is its single argument.
  if (!sig || !dbus_message_set_destination(sig.get(), kOndraRouter) || !sig.append_string(text) ||
      !c || !ondra_send(sig)) {
    ONDRA_ERROR("dbus send failed\r\n");
    return ONDRA_ERR_UNKNOWN;
  }
  ONDRA_TRACE("new_signal interface:%s signal_name:%s cloud_id:%s output:%s\r\n", iface.c_str(),
              member, cloud_id.c_str(), text);
  return 0;
}

// {"<name>":{"time":<now ms>,"value":<value>}, ...} from {"<name>":<value>, ...}.
char* _ondra_add_property_timestamp(const char* json) {
  // Null means that the input did not parse or that the result could not be printed; the caller
  // frees the text otherwise.
  cJSON* in = cJSON_Parse(json);
  if (!in) return nullptr;
  cJSON* out = cJSON_CreateObject();
  const cJSON* child = nullptr;
  cJSON_ArrayForEach(child, in) {
    // The type field is a set of bits that may also carry flags, so it is tested with a mask. An
    // item with none of the value bits set, cJSON's invalid type, is left out of the report.
    if (!(child->type & (cJSON_False | cJSON_True | cJSON_NULL | cJSON_Number | cJSON_String |
                         cJSON_Array | cJSON_Object | cJSON_Raw)))
      continue;
    cJSON* entry = cJSON_CreateObject();
    // The clock is read per property, so entries of one report may differ slightly in time. A
    // double holds millisecond counts of this size exactly.
    cJSON_AddNumberToObject(entry, "time", double(corvex::wall_ms()));
    // The value is copied in depth because `child` still belongs to `in`, which is deleted after
    // the loop.
    cJSON_AddItemToObject(entry, "value", cJSON_Duplicate(child, 1));
    // Elements of an array have no name, hence the fallback to an empty key.
    cJSON_AddItemToObject(out, child->string ? child->string : "", entry);
  }
  cJSON_Delete(in);
  return json_text(out);
}

// {"params":{"time":<now ms>,"value":<object>}}; null when `json` does not parse.
char* _ondra_add_event_timestamp(const char* json) {
  cJSON* value = cJSON_Parse(json);
  if (!value) {
    ONDRA_ERROR("output:%s parse failed\r\n", json);
    return nullptr;
  }
  cJSON* root = cJSON_CreateObject();
  cJSON* params = cJSON_AddObjectToObject(root, "params");
  cJSON_AddNumberToObject(params, "time", double(corvex::wall_ms()));
  // Ownership of the parsed value moves into `params` here, so deleting `root` inside json_text
  // releases it too. No copy is needed, unlike in the property version.
  cJSON_AddItemToObject(params, "value", value);
  return json_text(root);
}

// Both report calls start here. An unknown handle and a device that is not online get different
// codes, so a driver can tell whether to register or to go online. The state is the one found at
// the moment of the lookup.
int device_for_report(int32_t handle, ondra_device_record* rec) {
  if (!ondra_find_by_handle(handle, rec)) {
    ONDRA_ERROR("dev_handle:%d hasn't register\r\n", handle);
    return ONDRA_ERR_NOT_REGISTERED;
  }
  if (rec->state != 0) {
    ONDRA_ERROR("dev_handle:%d hasn't online\r\n", handle);
    return ONDRA_ERR_OFFLINE;
  }
  return 0;
}

}  // namespace

// `value` is written only on success. A missing or empty answer counts as a failure even when both
// result codes are 0, and the size functions build on that.
int _ondra_get_config_info(const std::string& key, std::string& value) {
  Message m = _ondra_create_methodcall(kOndraConfig, "get_config");
  if (!m || !m.append_string(key)) {
    ONDRA_ERROR("create method call failed\r\n");
    return ONDRA_ERR_UNKNOWN;
  }
  ondra_retmsg r;
  int ret = _ondra_send_with_replay(m, kOndraReplyPolls, &r);
  if (ret != 0 || r.code != 0 || !r.params || !*r.params) {
    ONDRA_ERROR("call method failed, ret:%d code:%d\r\n", ret, r.code);
    ondra_retmsg_clear(&r);
    return ONDRA_ERR_UNKNOWN;
  }
  // The text is copied before the clear releases the answer.
  value = r.params;
  ondra_retmsg_clear(&r);
  return 0;
}

extern "C" {

int32_t ondra_init(const char* driver_name, int32_t worker_thread_nums) {
  // The name is tested together with its prefix, because the complete bus name is what has to
  // satisfy the D-Bus grammar and length limit.
  if (!ondra_utf8_valid(driver_name) || !*driver_name ||
      !dbus_validate_bus_name((std::string(kOndraDriverPrefix) + driver_name).c_str(), nullptr)) {
    ONDRA_ERROR("module_name is invalid\r\n");
    return ONDRA_ERR_INVALID_PARAM;
  }
  if (worker_thread_nums < 1) {
    ONDRA_ERROR("worker_thread_nums:%d is invalid\r\n", worker_thread_nums);
    return ONDRA_ERR_INVALID_PARAM;
  }
  try {
    // An open connection marks the SDK as running. A second call is refused here, before anything
    // is changed, so the running driver keeps working.
    if (ondra_connection()) {
      ONDRA_ERROR("driver %s is running already\r\n", ondra_driver_name().c_str());
      return ONDRA_ERR_UNKNOWN;
    }
    ONDRA_NOTICE("module_name:%s worker_thread_nums:%d\r\n", driver_name, worker_thread_nums);
    // libdbus is used from the bus thread as well as from the driver's threads, so its locking is
    // set up before the connection is opened.
    dbus_threads_init_default();
    ondra_json_hooks();
    ondra_open_bus();
    const std::string wkn = std::string(kOndraDriverPrefix) + driver_name;
    _ondra_check_wkn(wkn);
    send_name_request("RequestName", wkn);
    // Stored before registration because later calls depend on it: device registration sends it as
    // driverName, and ondra_exit unregisters only when it is not empty.
    ondra_set_driver_name(driver_name);
    // The bus thread is started before the driver is registered, as registration waits for an
    // answer over the bus.
    if (ondra_start_bus_thread(worker_thread_nums) != 0) {
      _ondra_teardown();
      return ONDRA_ERR_UNKNOWN;
    }
    if (_ondra_register_driver(driver_name) != 0) {
      ONDRA_ERROR("register driver failed\r\n");
      // Undo everything, including the name claim, so that a later ondra_init can succeed.
      _ondra_teardown();
      return ONDRA_ERR_UNKNOWN;
    }
    return 0;
  } catch (...) {
    _ondra_teardown();
    return ONDRA_ERR_UNKNOWN;
  }
}

// Never returns to the caller; the process ends with status 0 even when cleanup throws.
// Unregistering comes before the teardown because it still needs the connection, and it is skipped
// when no connection or driver name exists.
void ondra_exit(void) {
  try {
    const std::string name = ondra_driver_name();
    if (ondra_connection() && !name.empty()) _ondra_unregister_driver(name);
    _ondra_teardown();
  } catch (...) {
  }
  ONDRA_NOTICE("driver initiative exit, bye bye!!!\r\n");
  exit(0);
}

// The four registration calls differ only in two arguments to register_public: the kind, 0 for a
// device name and 1 for a local id, and the local flag, which is 0 in the versions without _ex.
int32_t ondra_register_and_online_by_name(const char* product_key, const char* device_name,
                                          const ondra_device_callbacks* callbacks,
                                          int32_t user_data) {
  return register_public(product_key, 0, device_name, callbacks, 0, user_data);
}

int32_t ondra_register_and_online_by_name_ex(const char* product_key, const char* device_name,
                                             const ondra_device_callbacks* callbacks,
                                             int32_t is_local, int32_t user_data) {
  return register_public(product_key, 0, device_name, callbacks, is_local, user_data);
}

// The local id is stored in the record's name field, so a repeated registration with the same
// product key and local id finds the earlier record.
int32_t ondra_register_and_online_by_local_id(const char* product_key, const char* local_id,
                                              const ondra_device_callbacks* callbacks,
                                              int32_t user_data) {
  return register_public(product_key, 1, local_id, callbacks, 0, user_data);
}

int32_t ondra_register_and_online_by_local_id_ex(const char* product_key, const char* local_id,
                                                 const ondra_device_callbacks* callbacks,
                                                 int32_t is_local, int32_t user_data) {
  return register_public(product_key, 1, local_id, callbacks, is_local, user_data);
}

// Repeats the registration with the arguments kept in the record. A device already online is a
// success without bus traffic, and each failure of the registration is reported as
// ONDRA_ERR_UNKNOWN, whatever status it set.
int32_t ondra_online(int32_t handle) {
  try {
    ondra_device_record rec;
    if (!ondra_find_by_handle(handle, &rec)) {
      ONDRA_ERROR("dev_handle:%d hasn't register\r\n", handle);
      return ONDRA_ERR_INVALID_PARAM;
    }
    if (rec.state == 0) return 0;
    int status = 0;
    int h = _ondra_register_and_online(rec.product_key.c_str(), rec.name_kind, rec.name.c_str(),
                                       &rec.callbacks, rec.is_local, rec.user_data, &status);
    if (h < 0) {
      ONDRA_ERROR("online:%d failed\r\n", handle);
      return ONDRA_ERR_UNKNOWN;
    }
    ONDRA_TRACE("online:%d\r\n", handle);
    return 0;
  } catch (...) {
    return ONDRA_ERR_UNKNOWN;
  }
}

int32_t ondra_offline(int32_t handle) {
  try {
    ondra_device_record rec;
    if (!ondra_find_by_handle(handle, &rec)) {
      ONDRA_ERROR("dev_handle:%d hasn't register\r\n", handle);
      return ONDRA_ERR_INVALID_PARAM;
    }
    char* text = one_member("deviceCloudId", rec.cloud_id);
    if (!text) {
      ONDRA_ERROR("no memory\r\n");
      return ONDRA_ERR_NO_MEMORY;
    }
    ondra_retmsg r;
    int ret = hub_call("disconnect", text, &r);
    free(text);
    const int code = r.code;
    ondra_retmsg_clear(&r);
    // The device is marked offline and its bus name released whatever the device manager answered.
    // After an error from the lines below, the device is therefore offline on this side all the
    // same.
    ondra_set_methodcb_online(handle, 1);
    send_name_request("ReleaseName", device_bus_name(rec.cloud_id));
    if (ret < 0) return ONDRA_ERR_UNKNOWN;
    if (ret != 0 || code != 0) {
      ONDRA_ERROR("call method failed, ret:%d code:%d\r\n", ret, code);
      return ONDRA_ERR_UNKNOWN;
    }
    ONDRA_TRACE("offline:%d\r\n", handle);
    return 0;
  } catch (...) {
    return ONDRA_ERR_UNKNOWN;
  }
}

int32_t ondra_unregister(int32_t handle) {
  try {
    ondra_device_record rec;
    if (!ondra_find_by_handle(handle, &rec)) {
      ONDRA_ERROR("dev_handle:%d hasn't register\r\n", handle);
      return ONDRA_ERR_INVALID_PARAM;
    }
    // An online device is taken offline first, so that its bus name is released. The result is
    // ignored, since removal goes ahead either way.
    if (rec.state == 0) ondra_offline(handle);
    char* text = one_member("deviceCloudId", rec.cloud_id);
    ondra_retmsg r;
    // Without a text no call is made, and the code read below is the one `r` was constructed with.
    // Freeing a null text is harmless.
    int ret = text ? hub_call("unregisterDevice", text, &r) : ONDRA_ERR_NO_MEMORY;
    free(text);
    const int code = r.code;
    ondra_retmsg_clear(&r);
    // The record goes even when the device manager refused or did not answer, so an error from the
    // check below does not leave a handle that can be tried again.
    ondra_remove_device(handle);
    if (ret != 0 || code != 0) {
      ONDRA_ERROR("call method failed, ret:%d code:%d\r\n", ret, code);
      return ONDRA_ERR_UNKNOWN;
    }
    ONDRA_TRACE("unregister:%d\r\n", handle);
    return 0;
  } catch (...) {
    return ONDRA_ERR_UNKNOWN;
  }
}

int32_t ondra_get_device_handle(const char* product_key, const char* device_name) {
  if (!product_key) {
    ONDRA_ERROR("product_key is NULL\r\n");
    return -1;
  }
  if (!device_name) {
    ONDRA_ERROR("device_name is NULL\r\n");
    return -1;
  }
  if (!ondra_utf8_valid(product_key) || !ondra_utf8_valid(device_name)) {
    ONDRA_ERROR("product_key or device_name is invalid\r\n");
    return -1;
  }
  try {
    ondra_device_record rec;
    // The state is not looked at, so a device that is offline but still registered is found as
    // well.
    return ondra_find_by_key_name(product_key, device_name, &rec) ? rec.handle : -1;
  } catch (...) {
    return -1;
  }
}

int32_t ondra_report_properties(int32_t handle, const ondra_data_item* items, int32_t count) {
  try {
    ondra_device_record rec;
    int rc = device_for_report(handle, &rec);
    if (rc != 0) return rc;
    // An empty property report is an error, whereas an event may be sent without items.
    if (!items || count <= 0) {
      ONDRA_ERROR("no properties need report\r\n");
      return ONDRA_ERR_INVALID_PARAM;
    }
    char* json = ondra_items_to_json(items, count);
    if (!json) return ONDRA_ERR_NO_MEMORY;
    char* text = _ondra_add_property_timestamp(json);
    free(json);
    // The input was produced by ondra_items_to_json just above, so a null result is reported as
    // lack of memory rather than as bad JSON.
    if (!text) return ONDRA_ERR_NO_MEMORY;
    rc = _ondra_send_signal("propertiesChanged", rec.cloud_id, text);
    free(text);
    return rc;
  } catch (...) {
    return ONDRA_ERR_UNKNOWN;
  }
}

int32_t ondra_report_event(int32_t handle, const char* event_name, const ondra_data_item* items,
                           int32_t count) {
  if (!event_name || !*event_name) {
    ONDRA_ERROR("no event need report\r\n");
    return ONDRA_ERR_INVALID_PARAM;
  }
  // The event name becomes the signal's member, so it must be a valid one. "propertiesChanged" is
  // reserved, because an event of that name would carry the same member as a property report.
  if (!ondra_member_valid(event_name) || strcmp(event_name, "propertiesChanged") == 0) {
    ONDRA_ERROR("event:%s is invalid\r\n", ondra_utf8_valid(event_name) ? event_name : "?");
    return ONDRA_ERR_INVALID_PARAM;
  }
  try {
    ondra_device_record rec;
    int rc = device_for_report(handle, &rec);
    if (rc != 0) return rc;
    char* json = nullptr;
    if (items && count > 0) {
      json = ondra_items_to_json(items, count);
      if (!json) return ONDRA_ERR_NO_MEMORY;
    }
    // An event without items still carries a value: {"params":{"time":<now ms>,"value":{}}}.
    // `json` is then null, which free accepts.
    char* text = _ondra_add_event_timestamp(json ? json : "{}");
    free(json);
    if (!text) return ONDRA_ERR_BAD_JSON;
    rc = _ondra_send_signal(event_name, rec.cloud_id, text);
    free(text);
    return rc;
  } catch (...) {
    return ONDRA_ERR_UNKNOWN;
  }
}

// The size and read calls of a pair must use the same prefix to reach the same entry: module "m1"
// is looked up as "gw_driverconfig_m1" in both.
int32_t ondra_get_config_size(const char* module_name) {
  return config_size(module_name, "gw_driverconfig_", "module_name is invalid\r\n");
}
int32_t ondra_get_config(const char* module_name, char* buffer, int32_t size) {
  return config_read(module_name, "gw_driverconfig_", "module_name is invalid\r\n", buffer, size,
                     "config is invalid\r\n", "size is less than real config info\r\n");
}
int32_t ondra_get_tsl_size(const char* product_key) {
  return config_size(product_key, "gw_TSL_", "product_key is invalid\r\n");
}
int32_t ondra_get_tsl(const char* product_key, char* buffer, int32_t size) {
  return config_read(product_key, "gw_TSL_", "product_key is invalid\r\n", buffer, size,
                     "tsl is invalid\r\n", "size is less than real tsl info\r\n");
}
int32_t ondra_get_tsl_config_size(const char* product_key) {
  return config_size(product_key, "gw_TSL_config_", "product_key is invalid\r\n");
}
int32_t ondra_get_tsl_config(const char* product_key, char* buffer, int32_t size) {
  return config_read(product_key, "gw_TSL_config_", "product_key is invalid\r\n", buffer, size,
                     "tsl_config is invalid\r\n", "size is less than real tsl_config info\r\n");
}
// Without a prefix the caller supplies the complete key, so "gw_TSL_p1" reaches the same entry as
// ondra_get_tsl_size("p1").
int32_t ondra_inner_get_config_info_size(const char* key) {
  return config_size(key, "", "key is invalid\r\n");
}
int32_t ondra_inner_get_config_info(const char* key, char* buffer, int32_t size) {
  return config_read(key, "", "key is invalid\r\n", buffer, size, "info is invalid\r\n",
                     "size is less than real config info\r\n");
}

int32_t ondra_register_config_changed_callback(const char* module_name,
                                               ondra_config_changed_fn callback) {
  if (!ondra_utf8_valid(module_name)) {
    ONDRA_ERROR("module name is invalid\r\n");
    return ONDRA_ERR_INVALID_PARAM;
  }
  if (!callback) {
    ONDRA_ERROR("config_cb is null\r\n");
    return ONDRA_ERR_INVALID_PARAM;
  }
  try {
    Message m = _ondra_create_methodcall(kOndraConfig, "subscribe_config");
    // The subscriber is this driver's bus name, built from the name that ondra_init stored, so the
    // SDK has to be initialised first. The module whose configuration is watched may be a
    // different one.
    const std::string subscriber = kOndraDriverPrefix + ondra_driver_name();
    const std::string key = std::string("gw_driverconfig_") + module_name;
    if (!m || !m.append(subscriber, key, int32_t(1))) {
      ONDRA_ERROR("create method call failed\r\n");
      return ONDRA_ERR_UNKNOWN;
    }
    ondra_retmsg r;
    int ret = _ondra_send_with_replay(m, kOndraReplyPolls, &r);
    const int code = r.code;
    ondra_retmsg_clear(&r);
    if (ret != 0 || code != 0) {
      ONDRA_ERROR("call method failed, ret:%d code:%d\r\n", ret, code);
      return ONDRA_ERR_UNKNOWN;
    }
    // The callback is stored only once the subscription has been accepted, and under the plain
    // module name, not under the prefixed key.
    if (ondra_insert_device_configcb(module_name, callback) != 0) {
      ONDRA_ERROR("no memory\n");
      return ONDRA_ERR_NO_MEMORY;
    }
    return 0;
  } catch (...) {
    return ONDRA_ERR_UNKNOWN;
  }
}

int32_t ondra_feed_watchdog(const char* module_name, const char* thread_name, int32_t count_down) {
  if (!ondra_utf8_valid(module_name)) {
    ONDRA_ERROR("module_name is invaild\r\n");
    return ONDRA_ERR_INVALID_PARAM;
  }
  if (!ondra_utf8_valid(thread_name)) {
    ONDRA_ERROR("thread_name is invaild\r\n");
    return ONDRA_ERR_INVALID_PARAM;
  }
  try {
    // The path needs the module name turned into a path label, while the bus name passed to
    // feed_dog below uses it unchanged.
    const std::string path = kOndraDriverPath + ondra_path_label(module_name);
    // A path libdbus refuses means no signal can be built, which is reported apart from a
    // failed send.
    if (!dbus_validate_path(path.c_str(), nullptr)) {
      ONDRA_ERROR("dbus new signal failed\r\n");
      return ONDRA_ERR_UNKNOWN;
    }
    corvex::bus::Connection* c = ondra_connection();
    // feed_dog receives the connection directly instead of going through ondra_send, and the flush
    // is then requested separately. `count_down` is passed on without a range check.
    if (!c || !corvex::bus::feed_dog(*c, path, kOndraDriverPrefix + std::string(module_name),
                                     thread_name, count_down)) {
      ONDRA_ERROR("dbus send failed\r\n");
      return ONDRA_ERR_UNKNOWN;
    }
    ondra_flush_soon();
    return 0;
  } catch (...) {
    return ONDRA_ERR_UNKNOWN;
  }
}

}  // extern "C"
