// Internals of the driver SDK shared by its units: ondra (public calls), ondra_base (JSON
// helpers, names and the result table), ondra_methodcb (tables, reply matching and the bus
// thread) and ondra_trpool (worker pool). Not installed; tests and the fuzz target use it.
#ifndef ONDRA_INTERNAL_H
#define ONDRA_INTERNAL_H

#include <cjson/cJSON.h>
#include <dbus/dbus.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "corvex/bus.h"
#include "ondra.h"
#include "slog_macros.h"

// Every SDK line goes through the logging library with the calling place.
#define ONDRA_LOG(level, ...) SLOG((level), __VA_ARGS__)
#define ONDRA_TRACE(...) SLOG(0, __VA_ARGS__)
#define ONDRA_NOTICE(...) SLOG(1, __VA_ARGS__)
#define ONDRA_ERROR(...) SLOG(3, __VA_ARGS__)

constexpr char kOndraHub[] = "iot.dmp.voda";
constexpr char kOndraConfig[] = "iot.dmp.configmanager";
constexpr char kOndraRouter[] = "iot.dmp.subscribe";
constexpr char kOndraDriverPrefix[] = "iot.driver.";
constexpr char kOndraDriverPath[] = "/iot/driver/";
constexpr char kOndraDevicePrefix[] = "iot.device.id";
constexpr char kOndraDevicePath[] = "/iot/device/id";
// Polls of 1 ms each that a request waits for its answer: about 10 s.
constexpr int kOndraReplyPolls = 10000;

// ---- ondra_base: texts, names, the result table and JSON ----

// Well-formed UTF-8 in shortest form, no surrogates, nothing above U+10FFFF. Null is invalid.
bool ondra_utf8_valid(const char* s);

// A text as it may stand after a prefix in a bus name ("iot.device.id" + label) or as one element
// of an object path or interface: unchanged when that is valid already, else '_' followed by the
// text with every byte but letters and digits written as "_xx" (lowercase hex).
std::string ondra_bus_name_label(const std::string& prefix, const std::string& text);
std::string ondra_path_label(const std::string& text);
// Undoes either form; false for a text that is neither a plain nor a well-formed escaped label.
bool ondra_unlabel(const std::string& label, std::string& out);
// True when `name` can be a signal member.
bool ondra_member_valid(const char* name);

// The result table: the message of `code`; codes outside the table become 100000.
const char* ondra_code_message(int* code);

// Parsed answer of a request. Strings are heap blocks (malloc) owned by the record.
struct ondra_retmsg {
  int code = 0;
  char* message = nullptr;
  char* params = nullptr;
};
void ondra_retmsg_clear(ondra_retmsg* r);

// {"code":..,"message":..,"params":<params_json parsed, {} when absent or not JSON>}; heap text
// (malloc) or null when out of memory.
char* ondra_retmsg_create(int code, const char* params_json);
// {"code":..,"message":..,"data":{<outputs as JSON>}}; heap text or null.
char* ondra_mothedret_create(int code, const ondra_data_item* outputs, int count);
// Reads the answer of a request sent with `member` into `out`; returns 0 or a code.
int ondra_retmsg_parse(DBusMessage* reply, const char* member, ondra_retmsg* out);
// Heap copy of the string member `key` of the JSON object `json`, or null.
char* ondra_params_parse(const char* json, const char* key);

// One JSON object with a member per item; null for an item of an unknown type or no memory.
char* ondra_items_to_json(const ondra_data_item* items, int count);
// The type of an input parameter of `service` from the device model of `product_key`, 9 when
// the model does not name it.
using ondra_model_type_fn =
    std::function<int(const std::string& service, const std::string& param)>;
// Items from the children of `params` (the "params" member of a call). Returns false when the
// whole conversion yields no items (a name or value too long).
bool ondra_json_to_items(const cJSON* params, const std::string& service,
                         const ondra_model_type_fn& model_type, std::vector<ondra_data_item>& out);
// The model type of `param` of `service` in the device model text `tsl`.
int ondra_model_type(const char* tsl, const std::string& service, const std::string& param);

// Process heap allocation for cJSON, set once.
void ondra_json_hooks();

// ---- ondra_methodcb: tables, requests and the bus thread ----

struct ondra_device_record {
  int handle = -1;
  std::string cloud_id;
  std::string product_key;
  std::string name;
  int state = 1;  // 0 online, 1 offline
  int32_t user_data = 0;
  ondra_device_callbacks callbacks{};
  int name_kind = 0;  // 0 device name, 1 local id
  int is_local = 0;
};

// Device table; every lookup returns a copy taken under the table's mutex.
bool ondra_find_by_handle(int handle, ondra_device_record* out);
bool ondra_find_by_cloud_id(const std::string& cloud_id, ondra_device_record* out);
bool ondra_find_by_key_name(const std::string& pk, const std::string& name,
                            ondra_device_record* out);
// Inserts a new record (next handle, offline) unless one has this cloud id; returns the handle
// of the new or existing record, -1 when out of memory.
int ondra_insert_device(const ondra_device_record& rec);
int ondra_set_methodcb_online(int handle, int state);
void ondra_remove_device(int handle);
void ondra_clear_devices();
std::vector<ondra_device_record> ondra_device_list();

// Configuration callbacks.
int ondra_insert_device_configcb(const std::string& module, ondra_config_changed_fn cb);
void ondra_clear_configcb();

// The process's bus connection (null before ondra_init) and driver name.
corvex::bus::Connection* ondra_connection();
std::string ondra_driver_name();

// Sends `m` on the process's connection (its serial into `serial` when given); false when there
// is no connection or libdbus refuses it.
bool ondra_send(const corvex::bus::Message& m, dbus_uint32_t* serial = nullptr);
// Has the bus thread write out what was queued on the process's connection from another
// thread (a reply, a signal) and not yet taken by the socket.
void ondra_flush_soon();
// A method call to `wkn`, path and interface derived from it.
corvex::bus::Message _ondra_create_methodcall(const char* wkn, const char* member);
// Sends `call` and waits for its answer (`polls` ms at most), parsed into `out`.
int _ondra_send_with_replay(const corvex::bus::Message& call, int polls, ondra_retmsg* out);
// Reads configuration entry `key` ("get_config"): 0 with a non-empty value, else 100000.
int _ondra_get_config_info(const std::string& key, std::string& value);
// Early and pending replies.
int ondra_insert_send_reply(uint32_t serial);
int _ondra_method_reply_proc(const corvex::bus::Message& reply);
void ondra_clear_replies();
size_t ondra_early_reply_count();

// Routes one incoming message as the bus thread does. Replies go out on the process's
// connection when there is one (the fuzz target runs without).
void ondra_route_message(const corvex::bus::Message& m);

// Starts the bus thread on the open connection; stops it (and the pool) again.
int ondra_start_bus_thread(int workers);
void ondra_stop_bus_thread();
// Opens and registers the connection, retrying every 5 s; closes it.
int ondra_open_bus();
void ondra_close_bus();
void ondra_set_driver_name(const std::string& name);
// Stops the bus thread and the workers, closes the connection and empties every table: the
// process is as before ondra_init (used by a failed ondra_init and by tests).
void _ondra_teardown();

// ---- ondra_trpool: worker pool ----

int ondra_pool_init(int threads);
// Queues `fn(arg)`; runs it at once on the calling thread when no pool runs (fuzz target).
// `drop(arg)` frees the argument of a task that shutdown finds still queued.
int ondra_pool_add_worker(void (*fn)(void*), void* arg, void (*drop)(void*) = nullptr);
int ondra_pool_destroy();

#endif
