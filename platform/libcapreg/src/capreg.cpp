/*
 * Keeps one process-wide table of named JSON descriptions and answers the D-Bus self-description
 * call with the whole table as a single string. Registration parses each description and prints it
 * again before storing it, so the reply builder only meets text that cJSON printed itself. Both
 * sides share the table under one mutex, which is released before the reply is printed and sent.
 */
#include "capreg.h"

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_mu;
std::map<std::string, std::string> g_abilities;  // name -> compact JSON description

}  // namespace

int registerAbility(DBusConnection*, const char* name, const char* description) {
  if (!name || !name[0] || !description) return -1;
  cJSON* parsed = cJSON_Parse(description);
  if (!parsed) return -1;
  char* compact = cJSON_PrintUnformatted(parsed);
  cJSON_Delete(parsed);
  if (!compact) return -1;
  // The string and map operations can throw when memory runs out. The exception must not reach a C
  // caller, and compact is freed on both paths.
  try {
    std::lock_guard<std::mutex> lock(g_mu);
    g_abilities[name] = compact;
  } catch (...) {
    free(compact);
    return -1;
  }
  free(compact);
  return 0;
}

char* capreg_describe(void) {
  cJSON* root = cJSON_CreateObject();
  if (!root) return nullptr;
  cJSON_AddNumberToObject(root, "code", 0);
  cJSON_AddStringToObject(root, "message", "success");
  cJSON* data = cJSON_AddObjectToObject(root, "data");
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto& kv : g_abilities)
      cJSON_AddItemToObject(data, kv.first.c_str(), cJSON_Parse(kv.second.c_str()));
  }
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  return text;
}

int methodCall_getAbilitiesMethod(DBusConnection* conn, DBusMessage* msg) {
  if (!conn || !msg || !dbus_message_is_method_call(msg, CAPREG_INTERFACE, CAPREG_MEMBER))
    return -1;
  if (dbus_message_get_no_reply(msg)) return -1;
  char* text = capreg_describe();
  if (!text) return -1;
  DBusMessage* reply = dbus_message_new_method_return(msg);
  int rc = -1;
  // libdbus copies the string into the message and the connection keeps its own reference once
  // sent, so both are released below whatever the outcome.
  if (reply && dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) &&
      dbus_connection_send(conn, reply, nullptr))
    rc = 0;
  if (reply) dbus_message_unref(reply);
  free(text);
  return rc;
}
