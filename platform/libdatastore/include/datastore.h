/* Client of the data manager service "iot.dmp.datastore": named values kept, protected, by the
 * gateway's keychain. Both calls are one blocking bus call on the caller's connection.
 *
 * Result codes: 0 success; 100001 a required argument is null or a length/time-out is
 * negative; 100002 out of memory; 100008 the call could not be sent, timed out, or was answered
 * with a bus error or an unreadable reply; any other value is the service's own code (100000 no
 * key, 100300 nothing stored under the key, 100301 the value could not be stored). */
#ifndef DATASTORE_H
#define DATASTORE_H

#include <dbus/dbus.h>

#include "corvex/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the value stored under `key`. On 0, `*value` is a new heap block (release it with
 * free) holding the `*len` stored bytes followed by one extra zero byte that is not counted,
 * so a stored text can be used as a C string. On any other result `*value` and `*len` are left
 * untouched. */
CORVEX_EXPORT int get_data(DBusConnection* conn, const char* key, char** value, int* len,
                           int timeout_ms);

/* Stores the `len` bytes at `value` under `key`, replacing what was there. A `len` of 0
 * stores nothing and deletes nothing (the service answers 0). */
CORVEX_EXPORT int set_data(DBusConnection* conn, const char* key, const char* value, int len,
                           int timeout_ms);

/* Stores `count` values as set_data would, sending every call before waiting for any reply,
 * so that the data manager has them all at once. `codes[i]` receives set_data's result for
 * item i. Returns 0 when every item was stored, else the first non-zero code (100001 for a
 * null array or a count below 1, without storing anything). */
CORVEX_EXPORT int set_data_many(DBusConnection* conn, int count, const char* const* keys,
                                const char* const* values, const int* lens, int* codes,
                                int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
