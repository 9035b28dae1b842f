/*
 * Implements the C client of the configuration service on top of libdbus. Each request function
 * checks its arguments, fills a Request and passes it to call_text, call_code_only or exchange,
 * which block for the reply and turn it into a result code. Logging keys take a shortcut:
 * get_config tries two local JSON files first, and the subscription calls return 0 without
 * sending. In the other direction, a connection filter hands incoming notifications to one
 * process-wide callback and sends its result back. The C functions run their bodies inside c_edge,
 * which turns exceptions into codes.
 */
#include "config_manager_client.h"

#include <rapidjson/document.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>

#include "corvex/json_parse.h"
#include "corvex/settings.h"
#include "dbus_message.h"
#include "slog_macros.h"

using Maruvo::Iot::DBus::CDBusRequest;
using Maruvo::Iot::DBus::CDBusResponse;

namespace {

const char kService[] = "iot.dmp.configmanager";
const char kPath[] = "/iot/dmp/configmanager";
const char kPrimaryLogFile[] = "/corvex/run/config-manager/logger/primary.json";
const char kSecondaryLogFile[] = "/corvex/run/config-manager/logger/secondary.json";

// Atomic because the filter may load it on a dispatching thread while another thread registers. A
// later registration replaces the callback for connections that already have the filter, whereas
// user_data stays with each filter.
std::atomic<notify_config_cb> g_notify_cb{nullptr};

// Uses malloc because callers release the text with free(). The extra byte copies the terminator;
// null means out of memory.
char* dup_text(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Logs and releases a libdbus error; true when there was one.
bool check_and_abort(DBusError* err) {
  if (!dbus_error_is_set(err)) return false;
  SLOG_ERROR("dbus error:%s.", err->message ? err->message : "");
  dbus_error_free(err);
  return true;
}

// A request to the service, filled by the caller with its arguments.
struct Request {
  // The service's name serves both as bus destination and as interface.
  explicit Request(const char* member) : msg(kService, kPath, kService, member) {}
  CDBusRequest msg;
};

// Sends `req`, waits for the reply and reads its leading code. On 0, `reply` holds the
// response with its read cursor after the code.
int exchange(DBusConnection* conn, Request& req, int timeout,
             std::unique_ptr<CDBusResponse>& reply) {
  // Without a message there is nothing to send, for example when its creation failed.
  if (!req.msg.get_dbus_message()) return CFG_ERR_BUS;
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* raw =
      dbus_connection_send_with_reply_and_block(conn, req.msg.get_dbus_message(), timeout, &err);
  if (check_and_abort(&err) || !raw) {
    if (raw) dbus_message_unref(raw);
    return CFG_ERR_BUS;
  }
  reply.reset(new CDBusResponse(raw));
  // Gives up the reference obtained from the blocking call; from here on the reply is read through
  // the wrapper.
  dbus_message_unref(raw);
  int32_t code = 0;
  // The reply must open with an int32. An empty reply, or one that starts with a text, ends here
  // and not as a service code.
  if (!reply->get_int32(code)) return CFG_ERR_BAD_REPLY;
  return code;
}

// Request whose reply is the code alone.
int call_code_only(DBusConnection* conn, Request& req, int timeout) {
  std::unique_ptr<CDBusResponse> reply;
  return exchange(conn, req, timeout, reply);
}

// Request whose reply is the code followed by one text.
int call_text(DBusConnection* conn, Request& req, int timeout, char** out) {
  std::unique_ptr<CDBusResponse> reply;
  int rc = exchange(conn, req, timeout, reply);
  // A non-zero code wins over whatever follows it: a reply of 100101 and "x" returns 100101, and
  // the text is never read.
  if (rc != 0) return rc;
  std::string text;
  if (!reply->get_string(text)) return CFG_ERR_MISSING_VALUE;
  char* copy = dup_text(text);
  if (!copy) return CFG_ERR_NO_MEMORY;
  *out = copy;
  return 0;
}

// The text arguments must be appendable (valid UTF-8); anything else is the caller's error.
bool append_texts(Request& req, std::initializer_list<const char*> texts) {
  // Appends in list order, which is the argument order the service sees. On failure the request
  // may be partly filled, so callers drop it unsent.
  for (const char* t : texts) {
    if (!req.msg.set_string(t)) return false;
  }
  return true;
}

// A filter sees every message arriving on its connection, including signals and replies, hence the
// type check first. Only the member name is compared, so interface and path do not matter.
// Returning "handled" keeps libdbus from offering the call to other handlers, while "not yet
// handled" leaves it to them.
DBusHandlerResult notify_filter(DBusConnection* conn, DBusMessage* msg, void* user_data) {
  if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  const char* member = dbus_message_get_member(msg);
  if (!member || strcmp(member, "notify_config") != 0) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  // Guarded like every function of the C interface: nothing unwinds into libdbus.
  handle_notify_config(conn, msg, g_notify_cb.load(), user_data);
  return DBUS_HANDLER_RESULT_HANDLED;
}

// No exception crosses the C interface: running out of memory inside a call answers
// CFG_ERR_NO_MEMORY, anything else CFG_ERR_BAD_REPLY.
template <typename F>
int c_edge(F&& f) noexcept {
  // The strings and smart pointers used in the bodies can throw, and the callers may be C code
  // that cannot unwind. Because c_edge is noexcept, an exception that slipped past these handlers
  // would end the process.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return CFG_ERR_NO_MEMORY;
  } catch (...) {
    return CFG_ERR_BAD_REPLY;
  }
}

}  // namespace

extern "C" {

int get_config(DBusConnection* conn, const char* key, char** value, int timeout) {
  return c_edge([&]() -> int {
    if (!conn || !key || !value || timeout < 0) return CFG_ERR_INVALID_ARG;
    // A value found locally returns without any bus traffic. If neither file yields one, the key
    // goes to the service like any other. The connection and time-out were checked above, so they
    // must be valid even for a local hit.
    if (log_config_match(key)) {
      std::string local;
      if (get_log_config(key, local)) {
        char* copy = dup_text(local);
        if (!copy) return CFG_ERR_NO_MEMORY;
        *value = copy;
        return 0;
      }
    }
    Request req("get_config");
    if (!append_texts(req, {key})) return CFG_ERR_INVALID_ARG;
    return call_text(conn, req, timeout, value);
  });
}

int get_config_with_ts(DBusConnection* conn, const char* key, char** value, uint64_t* ts,
                       int timeout) {
  return c_edge([&]() -> int {
    if (!conn || !key || !value || timeout < 0) return CFG_ERR_INVALID_ARG;
    // Logging keys get no local lookup here; they are asked of the service too.
    Request req("get_config_with_ts");
    if (!append_texts(req, {key})) return CFG_ERR_INVALID_ARG;
    std::unique_ptr<CDBusResponse> reply;
    int rc = exchange(conn, req, timeout, reply);
    if (rc != 0) return rc;
    std::string text;
    uint64_t stamp = 0;
    // The read cursor moves forward, so the text must be read before the timestamp. Both must be
    // present before either output is written.
    if (!reply->get_string(text) || !reply->get_uint64(stamp)) return CFG_ERR_MISSING_VALUE;
    char* copy = dup_text(text);
    if (!copy) return CFG_ERR_NO_MEMORY;
    *value = copy;
    // The timestamp output is the caller's to supply; a null one is not written through.
    if (ts) *ts = stamp;
    return 0;
  });
}

int get_config_batch(DBusConnection* conn, const char* pattern, char** result, int timeout) {
  return c_edge([&]() -> int {
    // This function has its own code for bad arguments, 100102, where its sibling with timestamps
    // returns 100001.
    if (!conn || !pattern || !result || timeout < 0) return CFG_ERR_BATCH_INVALID_ARG;
    Request req("get_config_batch");
    if (!append_texts(req, {pattern})) return CFG_ERR_BATCH_INVALID_ARG;
    return call_text(conn, req, timeout, result);
  });
}

int get_config_batch_with_ts(DBusConnection* conn, const char* pattern, char** result,
                             int timeout) {
  return c_edge([&]() -> int {
    if (!conn || !pattern || !result || timeout < 0) return CFG_ERR_INVALID_ARG;
    Request req("get_config_batch_with_ts");
    if (!append_texts(req, {pattern})) return CFG_ERR_INVALID_ARG;
    return call_text(conn, req, timeout, result);
  });
}

int get_config_keylist(DBusConnection* conn, const char* text, char** result, int timeout) {
  return c_edge([&]() -> int {
    if (!conn || !text || !result || timeout < 0) return CFG_ERR_INVALID_ARG;
    Request req("get_config_keylist");
    if (!append_texts(req, {text})) return CFG_ERR_INVALID_ARG;
    return call_text(conn, req, timeout, result);
  });
}

int set_config(DBusConnection* conn, const char* key, const char* value, int timeout) {
  return c_edge([&]() -> int {
    if (!conn || !key || !value || timeout < 0) return CFG_ERR_INVALID_ARG;
    Request req("set_config");
    if (!append_texts(req, {key, value})) return CFG_ERR_INVALID_ARG;
    return call_code_only(conn, req, timeout);
  });
}

int set_config_with_ts(DBusConnection* conn, const char* key, const char* value, uint64_t ts,
                       int timeout) {
  return c_edge([&]() -> int {
    if (!conn || !key || !value || timeout < 0) return CFG_ERR_INVALID_ARG;
    Request req("set_config_with_ts");
    if (!append_texts(req, {key, value})) return CFG_ERR_INVALID_ARG;
    // The timestamp goes last and only when set, so the service receives "ss" for 0 and "sst"
    // otherwise.
    if (ts != 0 && !req.msg.set_uint64(ts)) return CFG_ERR_BUS;
    return call_code_only(conn, req, timeout);
  });
}

int subscribe_config(DBusConnection* conn, const char* bus_name, const char* key, int flag,
                     int timeout) {
  return c_edge([&]() -> int {
    if (!conn || !bus_name || !key || timeout < 0) return CFG_ERR_INVALID_ARG;
    // The order of checks decides the answer: a flag of 2 is refused even for a logging key, while
    // the bus name is not looked at for such a key.
    if (flag != 0 && flag != 1) return CFG_ERR_BAD_FLAG;
    if (log_config_match(key)) return 0;
    // Catches a malformed name, such as one with a blank, before anything is sent.
    if (!dbus_validate_bus_name(bus_name, nullptr)) return CFG_ERR_BAD_BUS_NAME;
    Request req("subscribe_config");
    if (!append_texts(req, {bus_name, key})) return CFG_ERR_INVALID_ARG;
    if (!req.msg.set_int32(flag)) return CFG_ERR_BUS;
    return call_code_only(conn, req, timeout);
  });
}

int unsubscribe_config(DBusConnection* conn, const char* bus_name, const char* key, int timeout) {
  return c_edge([&]() -> int {
    if (!conn || !bus_name || !key || timeout < 0) return CFG_ERR_INVALID_ARG;
    // Such keys were never subscribed at the service, so there is nothing to cancel.
    if (log_config_match(key)) return 0;
    Request req("unsubscribe_config");
    if (!append_texts(req, {bus_name, key})) return CFG_ERR_INVALID_ARG;
    return call_code_only(conn, req, timeout);
  });
}

int flush_config(DBusConnection* conn, int timeout) {
  return c_edge([&]() -> int {
    if (!conn || timeout < 0) return CFG_ERR_INVALID_ARG;
    Request req("flush_config");
    return call_code_only(conn, req, timeout);
  });
}

int reset_config(DBusConnection* conn, int timeout) {
  return c_edge([&]() -> int {
    if (!conn || timeout < 0) return CFG_ERR_INVALID_ARG;
    Request req("reset_config");
    return call_code_only(conn, req, timeout);
  });
}

int handle_notify_config(DBusConnection* conn, DBusMessage* msg, notify_config_cb cb,
                         void* user_data) {
  return c_edge([&]() -> int {
    if (!conn || !msg || !cb) return CFG_ERR_INVALID_ARG;
    // Stays the answer when either text is missing or has another type; the callback is then
    // skipped.
    int32_t answer = CFG_ERR_BAD_REPLY;
    CDBusRequest call(msg);
    std::string key, value;
    if (call.get_string(key) && call.get_string(value)) {
      // Both pointers refer to local strings and are valid only during the callback, which must
      // copy what it wants to keep.
      answer = cb(key.c_str(), value.c_str(), user_data);
    }
    DBusMessage* ret = dbus_message_new_method_return(msg);
    if (!ret) return 0;
    CDBusResponse reply(ret);
    dbus_message_unref(ret);
    if (reply.set_int32(answer)) dbus_connection_send(conn, reply.get_dbus_message(), nullptr);
    return 0;
  });
}

int add_notify_config_callback(DBusConnection* conn, notify_config_cb cb, void* user_data) {
  return c_edge([&]() -> int {
    if (!conn || !cb) return CFG_ERR_INVALID_ARG;
    // Stored before the filter is added, so that the filter cannot run while the callback is still
    // null.
    g_notify_cb.store(cb);
    if (!dbus_connection_add_filter(conn, notify_filter, user_data, nullptr)) return CFG_ERR_BUS;
    return 0;
  });
}

}  // extern "C"

// The counts are the prefix lengths. compare() clamps to the key's length, so a short or empty key
// simply does not match.
bool log_config_match(const std::string& key) {
  return key.compare(0, 7, "gw_sls_") == 0 || key.compare(0, 10, "gw_logger_") == 0;
}

// Assigns value only on success, so a failed lookup leaves it as it was. A file that cannot be
// opened fails silently; the later failures are logged.
bool config_load_json(const std::string& path, const std::string& key, std::string& value) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document doc;
  if (!corvex::json::parse(doc, text)) {
    SLOG_ERROR("document parse fail, file:%s.", path.c_str());
    return false;
  }
  if (!doc.IsObject()) {
    SLOG_ERROR("document isobjetc fail, file:%s.", path.c_str());
    return false;
  }
  // Passing the length makes the whole key count, even with a zero byte inside; the value is
  // copied by length below for the same effect.
  auto it = doc.FindMember(rapidjson::Value(key.c_str(), rapidjson::SizeType(key.size())));
  if (it == doc.MemberEnd()) {
    SLOG_ERROR("document FindMember key fail, key:%s, file:%s.", key.c_str(), path.c_str());
    return false;
  }
  if (!it->value.IsString()) {
    SLOG_ERROR("document type fail, key:%s, file:%s.", key.c_str(), path.c_str());
    return false;
  }
  value.assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

// Any failure on the primary file leads to the secondary one: no file, bad JSON, no such key or a
// value that is not a string.
bool get_log_config(const std::string& key, std::string& value) {
  return config_load_json(corvex::run_path(kPrimaryLogFile), key, value) ||
         config_load_json(corvex::run_path(kSecondaryLogFile), key, value);
}
