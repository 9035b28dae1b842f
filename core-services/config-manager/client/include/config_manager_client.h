/* Client of the configuration service "iot.dmp.configmanager".
 *
 * Every request function takes the caller's open connection, sends one method call to the
 * service and blocks for its reply up to `timeout` milliseconds (0 or more; handed to libdbus
 * unchanged). The library owns no connection and keeps no state besides the process-wide
 * notification callback.
 *
 * Results: 0 on success, else one of the codes below or the service's own non-zero code,
 * passed through unchanged. Every text handed out through an `out` pointer is a new heap
 * block that the caller releases with free(); on any non-zero result the out pointers are
 * left untouched. Nothing throws.
 *
 * Keys beginning "gw_sls_" or "gw_logger_" hold logging settings: get_config reads them
 * from the local files <run dir>/config-manager/logger/primary.json, then secondary.json,
 * before asking the service, and they are never subscribed at the service. */
#ifndef CONFIG_MANAGER_CLIENT_H
#define CONFIG_MANAGER_CLIENT_H

#include <dbus/dbus.h>
#include <stdint.h>

#include "corvex/codes.h"
#include "corvex/export.h"

#define CFG_OK CORVEX_OK
#define CFG_ERR_BAD_REPLY CORVEX_ERR_INTERNAL /* the reply does not begin with an int32 */
#define CFG_ERR_INVALID_ARG \
  CORVEX_ERR_INVALID_PARAM                     /* null pointer, negative time-out, not UTF-8 */
#define CFG_ERR_NO_MEMORY CORVEX_ERR_NO_MEMORY /* out of memory */
#define CFG_ERR_BUS CORVEX_ERR_BUS_CALL        /* not sent, timed out, bus error, no filter */
#define CFG_ERR_MISSING_VALUE 100100           /* code 0 but the value that must follow is absent */
#define CFG_ERR_BATCH_INVALID_ARG 100102       /* invalid argument of get_config_batch */
#define CFG_ERR_BAD_FLAG 100104                /* subscribe_config: flag neither 0 nor 1 */
#define CFG_ERR_BAD_BUS_NAME 100106            /* subscribe_config: not a valid bus name */

#ifdef __cplusplus
extern "C" {
#endif

/* Called for each "notify_config" the service sends; its result (0 = accepted) is the
 * answer the service receives. */
typedef int (*notify_config_cb)(const char* key, const char* value, void* user_data);

CORVEX_EXPORT int get_config(DBusConnection* conn, const char* key, char** value, int timeout);
CORVEX_EXPORT int get_config_with_ts(DBusConnection* conn, const char* key, char** value,
                                     uint64_t* ts, int timeout);
/* `pattern` is a regular expression over keys; `result` a JSON array of {"key","value"}. */
CORVEX_EXPORT int get_config_batch(DBusConnection* conn, const char* pattern, char** result,
                                   int timeout);
/* As get_config_batch; each element also has "ts" (milliseconds since the epoch). */
CORVEX_EXPORT int get_config_batch_with_ts(DBusConnection* conn, const char* pattern, char** result,
                                           int timeout);
CORVEX_EXPORT int get_config_keylist(DBusConnection* conn, const char* text, char** result,
                                     int timeout);
CORVEX_EXPORT int set_config(DBusConnection* conn, const char* key, const char* value, int timeout);
/* A timestamp of 0 is not sent: the service then stamps the entry itself. */
CORVEX_EXPORT int set_config_with_ts(DBusConnection* conn, const char* key, const char* value,
                                     uint64_t ts, int timeout);
/* Asks the service to call "notify_config" on `bus_name` when `key` changes. */
CORVEX_EXPORT int subscribe_config(DBusConnection* conn, const char* bus_name, const char* key,
                                   int flag, int timeout);
CORVEX_EXPORT int unsubscribe_config(DBusConnection* conn, const char* bus_name, const char* key,
                                     int timeout);
CORVEX_EXPORT int flush_config(DBusConnection* conn, int timeout);
CORVEX_EXPORT int reset_config(DBusConnection* conn, int timeout);

/* Answers one incoming "notify_config" call with `cb`'s result (100000 without calling it
 * when the call lacks its two text arguments). The answer is queued, not flushed.
 * Returns 100001 for a null argument, else 0. */
CORVEX_EXPORT int handle_notify_config(DBusConnection* conn, DBusMessage* msg, notify_config_cb cb,
                                       void* user_data);
/* Adds a filter to `conn` that answers every "notify_config" call (any interface or path)
 * with `cb`, and makes `cb` the process-wide callback. Returns 100001 for a null argument,
 * 100008 when the filter cannot be added, else 0. */
CORVEX_EXPORT int add_notify_config_callback(DBusConnection* conn, notify_config_cb cb,
                                             void* user_data);

#ifdef __cplusplus
}

#include <string>

/* True when `key` names a logging setting ("gw_sls_..." or "gw_logger_..."). */
CORVEX_EXPORT bool log_config_match(const std::string& key);
/* Looks `key` up as a top-level string member of the JSON object in `path`. */
CORVEX_EXPORT bool config_load_json(const std::string& path, const std::string& key,
                                    std::string& value);
/* config_load_json on the primary logging-settings file, then on the secondary one. */
CORVEX_EXPORT bool get_log_config(const std::string& key, std::string& value);
#endif

#endif
