/* Ability library: a service declares what it can do ("abilities", each a name and a JSON
 * description) and answers the self-description method "getSelfDescribing" of interface
 * "iot.gateway.selfDescribing" with them. Thread-safe; the table is process-wide. */
#ifndef CAPREG_H
#define CAPREG_H

#include <dbus/dbus.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CAPREG_INTERFACE "iot.gateway.selfDescribing"
#define CAPREG_MEMBER "getSelfDescribing"

/* Records (or replaces) ability `name` with the JSON text `description`. `conn` names the
 * connection that will answer for it and may be NULL. 0, or -1 for a NULL/empty name or text
 * that is not JSON. */
int registerAbility(DBusConnection* conn, const char* name, const char* description);

/* Answers a "getSelfDescribing" call with one string: {"code":0,"message":"success","data":
 * {name: description, ...}}. 0 when a reply was queued, -1 otherwise (NULL arguments, not that
 * call, out of memory). */
int methodCall_getAbilitiesMethod(DBusConnection* conn, DBusMessage* msg);

/* The reply text itself (a new heap block the caller frees), for tests and tools. */
char* capreg_describe(void);

#ifdef __cplusplus
}
#endif

#endif
