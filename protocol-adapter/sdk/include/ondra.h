/* The driver SDK: how a protocol driver joins the gateway.
 *
 * A driver links this library, calls ondra_init once with its name, brings its devices online
 * with one of the ondra_register_and_online_* calls, reports their properties and events, and
 * answers the calls the gateway makes to them through the callbacks it registers. It never
 * touches the bus itself.
 *
 * Conventions:
 *  - Every call returns an int32_t: 0 on success, otherwise one of the ONDRA_ERR_* codes
 *    (the device calls return a device handle, 0 or more, or -1; see each call).
 *  - Texts are zero-terminated UTF-8; invalid UTF-8 is refused with ONDRA_ERR_INVALID_PARAM
 *    before anything is sent.
 *  - Calls may come from any thread of the driver. Device callbacks run on the SDK's worker
 *    threads (ondra_init's count), callbacks of different calls possibly at the same time; the
 *    configuration callback runs on the SDK's bus thread, so it must not wait for another SDK
 *    call that asks a gateway service (the answer could not be read meanwhile).
 *  - Every call that asks a gateway service waits up to 10 s for the answer.
 *
 * Names on the bus: the driver owns "iot.driver." + driver name, so a driver name must make a
 * valid bus name (letters, digits, '_' and '-', elements separated by single '.', none starting
 * with a digit). Each online device owns "iot.device.id" + its cloud id. A cloud id or driver
 * name that cannot stand in a bus name, object path or interface as it is appears there in an
 * escaped form: '_' followed by the text with every byte other than a letter or digit written
 * as '_' and two lowercase hex digits ("a1B2c3D4e5F_lamp-1" -> "_a1B2c3D4e5F_5flamp_2d1" in
 * paths and interfaces; its bus name "iot.device.ida1B2c3D4e5F_lamp-1" is valid as it is).
 * Texts that are valid as they are never start with '_', so the form can always be undone.
 * Event names become signal members and must be valid members (letters, digits, '_', not
 * starting with a digit, at most 255 bytes); others are refused with ONDRA_ERR_INVALID_PARAM. */
#ifndef ONDRA_H
#define ONDRA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes; every JSON answer carries the code and the message named beside it. */
#define ONDRA_OK 0                      /* "Ok" */
#define ONDRA_ERR_UNKNOWN 100000        /* "Unknow error": bus failures and time-outs too */
#define ONDRA_ERR_INVALID_PARAM 100001  /* "Invalid params" */
#define ONDRA_ERR_NO_MEMORY 100002      /* "Alloc memery failed" */
#define ONDRA_ERR_CREATE_MUTEX 100003   /* "Create mutex failed" */
#define ONDRA_ERR_WRITE_FILE 100004     /* "Write file failed" */
#define ONDRA_ERR_READ_FILE 100005      /* "Read file failed" */
#define ONDRA_ERR_TIMEOUT 100006        /* "Tiemout" */
#define ONDRA_ERR_RANGE 100007          /* "Param range overflow" */
#define ONDRA_ERR_UNREACHABLE 100008    /* "Service unreachable" */
#define ONDRA_ERR_NO_FILE 100009        /* "No file exist" */
#define ONDRA_ERR_NOT_REGISTERED 109000 /* "Device not register" */
#define ONDRA_ERR_OFFLINE 109001        /* "Device offline" */
#define ONDRA_ERR_NO_PROPERTY 109002    /* "Property no exist" */
#define ONDRA_ERR_READ_ONLY 109003      /* "Property only support read" */
#define ONDRA_ERR_WRITE_ONLY 109004     /* "Property only support write" */
#define ONDRA_ERR_NO_SERVICE 109005     /* "Service no exist" */
#define ONDRA_ERR_SERVICE_PARAM 109006  /* "Service param invalid" */
#define ONDRA_ERR_BAD_JSON 109007       /* "Json formate invalid" */
#define ONDRA_ERR_PARAM_TYPE 109008     /* "Param type invalid" */

/* Data types of ondra_data_item.type, with how the value text is written. */
#define ONDRA_TYPE_INT 0     /* decimal integer ("int" in the device model) */
#define ONDRA_TYPE_BOOL 1    /* 0 or 1 ("bool") */
#define ONDRA_TYPE_FLOAT 2   /* decimal number, single precision ("float") */
#define ONDRA_TYPE_TEXT 3    /* the string ("text") */
#define ONDRA_TYPE_DATE 4    /* the string ("date") */
#define ONDRA_TYPE_ENUM 5    /* decimal integer ("enum") */
#define ONDRA_TYPE_STRUCT 6  /* JSON text of an object */
#define ONDRA_TYPE_ARRAY 7   /* JSON text of an array */
#define ONDRA_TYPE_DOUBLE 8  /* decimal number, double precision ("double") */
#define ONDRA_TYPE_UNKNOWN 9 /* unknown or not filled in */

#define ONDRA_KEY_SIZE 64
#define ONDRA_VALUE_SIZE 2048

/* One property value, service input or service output. */
typedef struct ondra_data_item {
  int32_t type;                 /* ONDRA_TYPE_* */
  char key[ONDRA_KEY_SIZE];     /* zero-terminated, at most 63 bytes */
  char value[ONDRA_VALUE_SIZE]; /* zero-terminated, at most 2047 bytes */
} ondra_data_item;

/* Fills type and value of each item; the keys name the properties asked for. */
typedef int32_t (*ondra_get_properties_fn)(int32_t handle, ondra_data_item* items, int32_t count,
                                           int32_t user_data);
/* Applies the items (key, type, value) to the device. */
typedef int32_t (*ondra_set_properties_fn)(int32_t handle, ondra_data_item* items, int32_t count,
                                           int32_t user_data);
/* Runs service `service_name`. `outputs` has service_output_max_count slots, each preset to
 * ONDRA_TYPE_UNKNOWN; fill them from the first one on. The SDK answers with the filled slots up
 * to the first one still of type ONDRA_TYPE_UNKNOWN. */
typedef int32_t (*ondra_call_service_fn)(int32_t handle, const char* service_name,
                                         const ondra_data_item* inputs, int32_t input_count,
                                         ondra_data_item* outputs, int32_t user_data);

typedef struct ondra_device_callbacks {
  ondra_get_properties_fn get_properties;
  ondra_set_properties_fn set_properties;
  ondra_call_service_fn call_service;
  int32_t service_output_max_count;
} ondra_device_callbacks;

/* A change of the configuration entry `key` (see ondra_register_config_changed_callback). The
 * result goes back to the configuration service. */
typedef int32_t (*ondra_config_changed_fn)(const char* key, const char* value);

/* ---- Lifecycle ---- */

/* Joins the bus (retrying every 5 s while it cannot be opened), claims "iot.driver." +
 * `driver_name`, starts the bus thread and `worker_thread_nums` worker threads and registers the
 * driver with the device manager. Ends the process (status 0) when another process already owns
 * the driver's name. On failure everything is undone, so the call may be repeated.
 * 100001: bad name or count; 100000: bus or registration failure. */
int32_t ondra_init(const char* driver_name, int32_t worker_thread_nums);

/* Unregisters the driver, stops the SDK's threads and ends the process with status 0. */
void ondra_exit(void);

/* ---- Devices ---- */

/* Registers the device with the device manager and brings it online. Returns the device's
 * handle (0 or more; the same handle for the same device every time), -1 on failure, or 100000
 * when the device's bus name cannot be requested. Registering a device that is online already
 * returns its handle without asking the device manager again. `callbacks` is copied; all three
 * functions must be set. The _ex forms take the is-local flag (0 or 1: the device stays local,
 * the gateway does not log it in to the cloud). */
int32_t ondra_register_and_online_by_name(const char* product_key, const char* device_name,
                                          const ondra_device_callbacks* callbacks,
                                          int32_t user_data);
int32_t ondra_register_and_online_by_name_ex(const char* product_key, const char* device_name,
                                             const ondra_device_callbacks* callbacks,
                                             int32_t is_local, int32_t user_data);
int32_t ondra_register_and_online_by_local_id(const char* product_key, const char* local_id,
                                              const ondra_device_callbacks* callbacks,
                                              int32_t user_data);
int32_t ondra_register_and_online_by_local_id_ex(const char* product_key, const char* local_id,
                                                 const ondra_device_callbacks* callbacks,
                                                 int32_t is_local, int32_t user_data);

/* Brings a registered device online again. 0 (also when it is online already); 100001 for an
 * unknown handle; 100000 when the device manager refused it. */
int32_t ondra_online(int32_t handle);
/* Takes the device offline (it stays registered). 0; 100001 unknown handle; 100000 refused. */
int32_t ondra_offline(int32_t handle);
/* Takes the device offline if need be and unregisters it; the handle is gone afterwards
 * whatever the answer. 0; 100001 unknown handle; 100000 refused. */
int32_t ondra_unregister(int32_t handle);
/* The handle of a registered device by product key and the name given at registration; -1 when
 * there is none. */
int32_t ondra_get_device_handle(const char* product_key, const char* device_name);

/* ---- Reports ---- */

/* Reports property values of an online device to the cloud. 0; 109000 unknown handle; 109001
 * offline; 100001 no items; 100002 an item of an unknown type; 109007 a value that is not JSON
 * where JSON is expected. */
int32_t ondra_report_properties(int32_t handle, const ondra_data_item* items, int32_t count);
/* Reports an event with its items (none: count 0). Codes as above; 100001 for a missing or
 * invalid event name ("propertiesChanged" is taken by property reports). */
int32_t ondra_report_event(int32_t handle, const char* event_name, const ondra_data_item* items,
                           int32_t count);

/* ---- Configuration ---- */

/* Size calls: the length of the value plus one, 0 when there is none or on any failure.
 * Read calls: copy the value with its terminating zero into `buffer` (at least length plus one
 * bytes, else 100001) and return 0; 100000 when the value cannot be had.
 * Keys: "gw_driverconfig_" + module name, "gw_TSL_" + product key, "gw_TSL_config_" + product
 * key, or the key itself for the inner calls. */
int32_t ondra_get_config_size(const char* module_name);
int32_t ondra_get_config(const char* module_name, char* buffer, int32_t size);
int32_t ondra_get_tsl_size(const char* product_key);
int32_t ondra_get_tsl(const char* product_key, char* buffer, int32_t size);
int32_t ondra_get_tsl_config_size(const char* product_key);
int32_t ondra_get_tsl_config(const char* product_key, char* buffer, int32_t size);
int32_t ondra_inner_get_config_info_size(const char* key);
int32_t ondra_inner_get_config_info(const char* key, char* buffer, int32_t size);

/* Subscribes "gw_driverconfig_" + `module_name`; `callback` then gets every change of a key in
 * which `module_name` occurs (the first registered module that matches wins). 0; 100001; 100000
 * when the configuration service refused; 100002. */
int32_t ondra_register_config_changed_callback(const char* module_name,
                                               ondra_config_changed_fn callback);

/* Feeds the watchdog for "iot.driver." + `module_name`, thread `thread_name`, with the count-down
 * in seconds. 0; 100001; 100000 when the signal cannot be sent. */
int32_t ondra_feed_watchdog(const char* module_name, const char* thread_name, int32_t count_down);

#ifdef __cplusplus
}
#endif

#endif
