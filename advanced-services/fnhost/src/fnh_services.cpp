/*
 * Serves what function runtimes ask of the host and turns bus signals into function tasks.
 * Publishing and tag queries are answered within the handler. Device and credential calls go out
 * on the bus while the request waits under the call's serial, and a callback here later builds the
 * answer for the runtime from the bus reply. The device table is replaced as a whole by
 * fnh_update_device_table and read by get_devices_by_tag, both under one lock.
 */
#include "fnh_services.h"

#include <cjson/cJSON.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <vector>

#include "fnh_b64.h"
#include "fnh_engine.h"
#include "fnh_errors.h"
#include "fnh_invoke.h"
#include "fnh_json.h"
#include "fnh_pending_requests.h"
#include "fnh_state.h"
#include "fnh_table.h"
#include "slog_macros.h"

namespace {

// One device with its tags as key and value pairs. Nothing merges duplicates, so a key may occur
// more than once.
struct device_tags {
  std::string product_key, device_name;
  std::vector<std::pair<std::string, std::string>> tags;
};

// Runs at each lock of g_tag_mu, so the region must be mapped before the device table is first
// used. The index is ignored because there is a single tag list.
fnh_sem_t* tag_sem(unsigned) { return &g_fnh.region->shm->tag_list.lock; }

// The device-tag table; its lock is the one in the status region.
FnhSemMutex g_tag_mu(tag_sem, 0);
std::vector<device_tags> g_devices GUARDED_BY(g_tag_mu);

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// Used for log text; an unknown token gives an empty name. The result points into the shared table
// and is not a copy, so it should be used at once.
const char* fc_name_of(const ws_req& req) {
  int i = find_fc_by_token(g_fnh.region, req.auth_token.c_str());
  return i >= 0 ? g_fnh.region->shm->fc_table[i].function_name : "";
}

// Answer to a runtime's device call, from the device's reply text.
void fc_call_device_service_callback(ws_req* waiting, const ws_req*, const std::string* reply) {
  waiting->reply_us = fnh_mono_us();
  // A missing reply becomes empty text, which fails to parse below and takes the same error path
  // as a malformed one.
  std::string text = reply ? *reply : "";
  SLOG_DEBUG("CX dbus Reply=%s\n", text.c_str());
  SLOG_DEBUG("[Request-uuid=%s][Round-Trip Time=%ld us].\n", waiting->tag.c_str(),
             long(waiting->reply_us - waiting->forward_us));
  std::string message;
  cJSON* root = cJSON_Parse(text.c_str());
  // The guard frees the tree at every return. The items fetched below point into it and must not
  // be deleted on their own.
  JsonPtr guard(root, cJSON_Delete);
  const cJSON* code = root ? cJSON_GetObjectItemCaseSensitive(root, "code") : nullptr;
  const cJSON* msg = root ? cJSON_GetObjectItemCaseSensitive(root, "message") : nullptr;
  if (cJSON_IsString(msg)) message = msg->valuestring;
  if (!root || !cJSON_IsNumber(code)) {
    SLOG_ERROR("parse lcoal reply packet error!\n");
    waiting->error_code = ERROR_FC_DRIVER_HANDLE_FAIL;
    error_handle_ws_req(*waiting, message.c_str());
    return;
  }
  const cJSON* params = cJSON_GetObjectItemCaseSensitive(root, "params");
  // fnh_json_print_free frees what it prints, and params still belongs to root, so a duplicate is
  // printed.
  std::string params_text = params ? fnh_json_print_free(cJSON_Duplicate(params, 1)) : "{}";
  SLOG_DEBUG("Reply from device code:%d, message:%s, params:%s", code->valueint, message.c_str(),
             params_text.c_str());
  std::string answer;
  int status = 200;
  std::string error_text;
  // The outer code tells whether the device call itself worked; the service's own result is judged
  // further down.
  if (code->valueint != 0) {
    waiting->error_code = ERROR_FC_DRIVER_HANDLE_FAIL;
    error_handle_ws_req(*waiting, message.c_str());
    return;
  }
  // "set" and "get" hand params back as it stands. Other services nest a second code, message and
  // data in it: with params {"code":0,"data":{"a":1}} the runtime receives {"a":1}.
  if (waiting->service_name == "set" || waiting->service_name == "get") {
    answer = params_text;
  } else {
    const cJSON* icode = params ? cJSON_GetObjectItemCaseSensitive(params, "code") : nullptr;
    const cJSON* imsg = params ? cJSON_GetObjectItemCaseSensitive(params, "message") : nullptr;
    const cJSON* idata = params ? cJSON_GetObjectItemCaseSensitive(params, "data") : nullptr;
    if (!cJSON_IsNumber(icode)) {
      SLOG_ERROR("parse lcoal reply packet error!\n");
      waiting->error_code = ERROR_FC_DRIVER_HANDLE_FAIL;
      error_handle_ws_req(*waiting, message.c_str());
      return;
    }
    if (icode->valueint == 0) {
      // A service may succeed without data, and the runtime still gets an object. String data is
      // passed on without JSON quotes, other types as JSON text.
      if (!idata)
        answer = "{}";
      else if (cJSON_IsString(idata))
        answer = idata->valuestring;
      else
        answer = fnh_json_print_free(cJSON_Duplicate(idata, 1));
    } else {
      // A failure reported by the service is still delivered as a response, but with this status
      // in place of 200. The inner number is not passed on: params {"code":5,"message":"busy"}
      // sends only the text "busy".
      status = ERROR_FC_PARAM_PARSE_FAIL;
      error_text = cJSON_IsString(imsg) ? imsg->valuestring : "ErrorDefault";
    }
  }
  std::string out;
  if (status == 200) {
    std::string body = fnh_b64_encode(answer);
    out = fnh_build_response(waiting->tag, 200, nullptr, &body);
  } else {
    cJSON* headers = cJSON_CreateObject();
    // The header marks the body as the text of a function error instead of a result.
    cJSON_AddStringToObject(headers, "X-Fc-Function-Error", "Handled");
    std::string body = fnh_b64_encode(error_text);
    out = fnh_build_response(waiting->tag, status, headers, &body);
  }
  if (fnh_ws_send_response(*waiting, out, "CX Driver Reply", nullptr) != 0) {
    waiting->error_code = ERROR_FC_DRIVER_HANDLE_FAIL;
    error_handle_ws_req(*waiting, message.c_str());
    return;
  }
  // Reached only after a successful send; a service failure that was delivered is recorded apart
  // from a plain answer.
  waiting->state = status == 200 ? WS_REQ_ANSWERED : WS_REQ_ANSWERED_ERROR;
}

// Answer to a runtime's credential request. Neither the reply nor its values are logged.
void fc_get_credential_callback(ws_req* waiting, const ws_req*, const std::string* reply) {
  waiting->reply_us = fnh_mono_us();
  SLOG_DEBUG("[Request-uuid=%s][Round-Trip Time=%ld us].\n", waiting->tag.c_str(),
             long(waiting->reply_us - waiting->forward_us));
  // This default stands unless the reply names a usable cause. It also covers malformed JSON, a
  // code of 0 with fields missing, and a failed send.
  std::string error = "GetCredentialErrorUnknown";
  int code_value = 0;
  cJSON* root = cJSON_Parse(reply ? reply->c_str() : "");
  JsonPtr guard(root, cJSON_Delete);
  const cJSON* code = root ? cJSON_GetObjectItemCaseSensitive(root, "code") : nullptr;
  if (cJSON_IsNumber(code)) {
    code_value = code->valueint;
    if (code_value == 0) {
      const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
      const cJSON* id =
          cJSON_IsObject(data) ? cJSON_GetObjectItemCaseSensitive(data, "accessKeyId") : nullptr;
      const cJSON* secret = cJSON_IsObject(data)
                                ? cJSON_GetObjectItemCaseSensitive(data, "accessKeySecret")
                                : nullptr;
      const cJSON* token =
          cJSON_IsObject(data) ? cJSON_GetObjectItemCaseSensitive(data, "securityToken") : nullptr;
      // A partial credential is never forwarded: all three values must be strings, or control
      // falls through to the error answer.
      if (cJSON_IsString(id) && cJSON_IsString(secret) && cJSON_IsString(token)) {
        cJSON* cred = cJSON_CreateObject();
        cJSON_AddStringToObject(cred, "accessKeyId", id->valuestring);
        cJSON_AddStringToObject(cred, "accessKeySecret", secret->valuestring);
        cJSON_AddStringToObject(cred, "securityToken", token->valuestring);
        cJSON* headers = cJSON_CreateObject();
        // The three values travel as one JSON text in a response header, and the response has no
        // body.
        cJSON_AddStringToObject(headers, "X-Provider-Credential",
                                fnh_json_print_free(cred).c_str());
        std::string out = fnh_build_response(waiting->tag, 200, headers, nullptr);
        if (fnh_ws_send_response(*waiting, out, "Credential", "(credential withheld)") == 0) {
          waiting->state = WS_REQ_ANSWERED;
          return;
        }
      }
    } else {
      // Here "message" is an object with a "cause", unlike the plain string in a device reply. A
      // cause over 1024 characters is dropped and the default text stays.
      const cJSON* msg = cJSON_GetObjectItemCaseSensitive(root, "message");
      const cJSON* cause =
          cJSON_IsObject(msg) ? cJSON_GetObjectItemCaseSensitive(msg, "cause") : nullptr;
      if (cJSON_IsString(cause) && strlen(cause->valuestring) <= 1024) error = cause->valuestring;
    }
  }
  SLOG_ERROR("Get credential fail. Error message=%s.\n", error.c_str());
  // Code 0 can reach this point when fields were missing or the send failed, so an error code
  // takes its place. Any other code from the reply goes on unchanged.
  waiting->error_code = code_value == 0 ? ERROR_FC_PARAM_PARSE_FAIL : code_value;
  error_handle_ws_req(*waiting, error.c_str());
}

// Destination and object path of a device: "iot.device.id<pk>_<dn>" and its path form.
bool device_address(const ws_req& req, std::string& dest, std::string& path) {
  // Product key "abc" and device name "lamp1" give "iot.device.idabc_lamp1" and the path
  // "/iot/device/idabc_lamp1". The same text serves as bus name and interface, so it must satisfy
  // the rules of both.
  dest = "iot.device.id" + req.product_key + "_" + req.device_name;
  // A final dot would turn into a trailing slash, which an object path may not have. The fixed
  // prefix means that back() never meets an empty string.
  if (dest.size() > 127 || dest.back() == '.') return false;
  path = "/" + dest;
  for (char& c : path)
    if (c == '.') c = '/';
  // Device names may hold characters a bus name or path cannot carry ('-', '@', ':'); libdbus
  // would abort on them, so such a call cannot be made.
  return dbus_validate_bus_name(dest.c_str(), nullptr) &&
         dbus_validate_interface(dest.c_str(), nullptr) &&
         dbus_validate_path(path.c_str(), nullptr);
}

}  // namespace

// Publishes the runtime's message as a bus signal and then acknowledges the request.
void fnh_handle_router(ws_req& req) {
  // A bus interface element holds only letters, digits and '_': the other characters of a
  // source (function ids are often UUIDs) become '_' rather than making the publish fail.
  std::string source = req.publish_source;
  // Source "a1-b2" gives "iot.fc.FCShort_a1_b2". The cast matters because isalnum is undefined for
  // negative char values.
  for (char& c : source)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  std::string iface = "iot.fc.FCShort_" + source;
  bool sent = false;
  // libdbus aborts the process on a name or path it cannot carry: the source and topic come
  // from the runtime, so they are checked here first.
  if (dbus_validate_interface(iface.c_str(), nullptr) &&
      dbus_validate_path(req.topic.c_str(), nullptr)) {
    corvex::bus::Message sig =
        corvex::bus::Message::signal(req.topic.c_str(), iface.c_str(), "fc_event");
    // With a destination set, the signal goes to that one bus name instead of being broadcast.
    if (sig && dbus_message_set_destination(sig.get(), "iot.dmp.subscribe") && sig.append(req.body))
      sent = fnh_bus_send(sig);
  }
  if (sent)
    SLOG_DEBUG("[FC:%s] Publish message[topic=%s][payload=%s].\n", fc_name_of(req),
               req.topic.c_str(), req.body.c_str());
  else
    SLOG_ERROR("fnh_publish_message failed.\n");
  // The acknowledgement goes out whether or not the publish worked; a failed publish shows only in
  // the log.
  fnh_send_ack(req);
}

// Lists the devices that carry every wanted tag, with key and value both equal. An empty wish list
// therefore matches every device, and no match gives "[]".
std::string get_devices_by_tag(const ws_req& req) {
  cJSON* list = cJSON_CreateArray();
  {
    // The inner block ends the lock before the list is printed and logged; by then the JSON tree
    // holds its own copies of the strings.
    FnhSemLock lock(g_tag_mu);
    for (const device_tags& d : g_devices) {
      bool match = true;
      for (const auto& want : req.tags) {
        bool found = false;
        for (const auto& have : d.tags)
          if (have == want) found = true;
        if (!found) {
          match = false;
          break;
        }
      }
      if (!match) continue;
      cJSON* obj = cJSON_CreateObject();
      cJSON_AddStringToObject(obj, "productKey", d.product_key.c_str());
      cJSON_AddStringToObject(obj, "deviceName", d.device_name.c_str());
      cJSON* tags = cJSON_AddArrayToObject(obj, "tags");
      // Only the tags asked for are returned, each as an object named by its key. A device with
      // room=hall and floor=1, queried for room=hall, shows just {"room":"hall"}.
      for (const auto& want : req.tags) {
        cJSON* t = cJSON_CreateObject();
        cJSON_AddStringToObject(t, want.first.c_str(), want.second.c_str());
        cJSON_AddItemToArray(tags, t);
      }
      cJSON_AddItemToArray(list, obj);
    }
  }
  std::string out = fnh_json_print_free(list);
  SLOG_DEBUG("Device list = %s\n", out.c_str());
  return out;
}

void fnh_handle_thing_by_tag(ws_req& req) {
  std::string list = get_devices_by_tag(req);
  std::string body = fnh_b64_encode(list);
  std::string out = fnh_build_response(req.tag, 200, nullptr, &body);
  // A query without matches yields "[]", so empty text here is treated as a failure to build the
  // list and not as an empty result.
  if (list.empty() || out.empty()) {
    SLOG_ERROR("Build device list response msg error!\n");
    req.error_code = ERROR_FNHOST_HANDLE_FAIL;
    error_handle_ws_req(req, "ERROR_FNHOST_HANDLE_FAIL");
    return;
  }
  if (fnh_ws_send_response(req, out, "Device-Tag List", list.c_str()) != 0)
    SLOG_ERROR("WebSocket send:[%s] failed.\n", out.c_str());
}

// Forwards a service call to a device. On success nothing is answered here:
// fc_call_device_service_callback does that when the reply arrives, or fnh_runtime_timeout_cb when
// none does.
void fnh_handle_thing(ws_req& req) {
  std::string dest, path;
  // Parsed ahead of the address check, so that error path has to free the tree itself. Later the
  // wrapper owns it.
  cJSON* params = cJSON_Parse(req.body.c_str());
  // A call that cannot even be made is answered at once; left unanswered, the function would
  // wait until its own time-out kills it.
  if (!device_address(req, dest, path)) {
    cJSON_Delete(params);
    SLOG_ERROR("Call device service failed.\n");
    req.error_code = ERROR_FC_DRIVER_HANDLE_FAIL;
    error_handle_ws_req(req, "device name cannot be called on the bus");
    return;
  }
  if (!params) {
    SLOG_ERROR("Parse [ws_req->body:%s] failed.\n", req.body.c_str());
    SLOG_ERROR("Call device service failed.\n");
    req.error_code = ERROR_FC_PARAM_PARSE_FAIL;
    error_handle_ws_req(req, "ERROR_FC_PARAM_PARSE_FAIL");
    return;
  }
  // A body of {"on":1} is sent to the device as {"params":{"on":1}}.
  cJSON* wrapper = cJSON_CreateObject();
  cJSON_AddItemToObject(wrapper, "params", params);
  std::string arg = fnh_json_print_free(wrapper);
  SLOG_DEBUG("Call Devices Service[WKN=%s][ServiceName=%s][payload=%s].\n", dest.c_str(),
             req.service_name.c_str(), arg.c_str());
  corvex::bus::Message call =
      corvex::bus::Message::method_call(dest.c_str(), path.c_str(), dest.c_str(), "callServices");
  if (!call || !call.append(req.service_name, arg)) {
    SLOG_ERROR("Call device service failed.\n");
    req.error_code = ERROR_FC_DRIVER_HANDLE_FAIL;
    error_handle_ws_req(req, "ERROR_FC_DRIVER_HANDLE_FAIL");
    return;
  }
  // The times, the id and both callbacks are filled in before ws_req_store, so that the waiting
  // request is complete once it can be found.
  req.forward_us = fnh_mono_us();
  req.hash_id = fnh_local_id();
  req.timeout_s = 0;
  req.on_result = fc_call_device_service_callback;
  req.on_timeout = fnh_runtime_timeout_cb;
  // A D-Bus reply names the serial of the call it answers. Using the request's id as that serial
  // lets the reply be matched to the waiting request.
  dbus_message_set_serial(call.get(), req.hash_id);
  // Storing comes before sending, because a quick reply could otherwise arrive while no request is
  // waiting for it.
  if (ws_req_store(req) != 0) {
    SLOG_ERROR("Call device service failed.\n");
    return;
  }
  if (!fnh_bus_send(call)) SLOG_ERROR("Send device call failed; it will time out.\n");
}

// Asks the gateway's credential service on behalf of a runtime. It waits for the reply in the same
// way as fnh_handle_thing, with fc_get_credential_callback building the answer.
void fnh_handle_credential(ws_req& req) {
  corvex::bus::Message call =
      corvex::bus::Message::method_call("iot.gateway.credential", "/iot/gateway/credential",
                                        "iot.gateway.credential", "getCredential");
  if (!call || !call.append("")) {
    req.error_code = ERROR_FNHOST_HANDLE_FAIL;
    error_handle_ws_req(req, "ERROR_FNHOST_HANDLE_FAIL");
    return;
  }
  req.forward_us = fnh_mono_us();
  req.hash_id = fnh_local_id();
  req.timeout_s = 0;
  req.on_result = fc_get_credential_callback;
  req.on_timeout = fnh_runtime_timeout_cb;
  dbus_message_set_serial(call.get(), req.hash_id);
  // If the request cannot be stored, the call is not sent and no callback would ever run, so the
  // runtime is told here.
  if (ws_req_store(req) != 0) {
    req.error_code = ERROR_FNHOST_HANDLE_FAIL;
    error_handle_ws_req(req, "ERROR_FNHOST_HANDLE_FAIL");
    return;
  }
  if (!fnh_bus_send(call)) SLOG_ERROR("Send credential call failed; it will time out.\n");
}

// Replaces the device table from a JSON array, all or nothing: one bad device or tag empties the
// whole table and returns -1. An empty array is valid, leaving an empty table and returning 0.
int fnh_update_device_table(const char* value) {
  cJSON* root = cJSON_Parse(value ? value : "");
  JsonPtr guard(root, cJSON_Delete);
  std::vector<device_tags> fresh;
  bool ok = root && cJSON_IsArray(root);
  if (!root) SLOG_ERROR("Get device_list root failed: %s", value ? value : "");
  int n = 0;
  // Anything but an array skips the loop. `ok` is also part of the condition, so a bad tag found
  // in the inner loop ends the outer one too.
  for (const cJSON* item = ok ? root->child : nullptr; item && ok; item = item->next, ++n) {
    device_tags d;
    // Each buffer is one byte longer than the limit passed with it, which leaves room for the
    // terminator.
    char dn[33], pk[17];
    const cJSON* tags = nullptr;
    if (!cJSON_IsObject(item) ||
        fnh_json_get_string(item, "deviceName", dn, sizeof dn, 32, 1) != 0 ||
        fnh_json_get_string(item, "productKey", pk, sizeof pk, 16, 1) != 0 ||
        !(tags = fnh_json_get_array(item, "tags", 1))) {
      SLOG_ERROR("get group config device_item %d failed.", n);
      ok = false;
      break;
    }
    d.device_name = dn;
    d.product_key = pk;
    int t = 0;
    for (const cJSON* tag = tags->child; tag; tag = tag->next, ++t) {
      char key[33], val[129];
      if (!cJSON_IsObject(tag) || fnh_json_get_string(tag, "key", key, sizeof key, 32, 1) != 0 ||
          fnh_json_get_string(tag, "value", val, sizeof val, 128, 1) != 0) {
        SLOG_ERROR("get tag item  %d failed.", t);
        ok = false;
        break;
      }
      d.tags.emplace_back(key, val);
    }
    if (ok) fresh.push_back(std::move(d));
  }
  // Parsing runs without the lock, which covers only the exchange. `fresh` is declared before the
  // lock and so destroyed after it, which means the swapped-out entries are freed once the lock is
  // released.
  FnhSemLock lock(g_tag_mu);
  if (ok)
    g_devices.swap(fresh);
  else
    g_devices.clear();
  return ok ? 0 : -1;
}

// Turns a bus signal whose name has the form FC<function id>_<suffix> into a task for that
// function. Signals that do not fit, or that name a function without a slot, are logged and
// dropped.
void invokeFC(const corvex::bus::Message& signal) {
  std::string payload;
  corvex::bus::Reader reader(signal);
  if (!reader.next_string(payload)) {
    SLOG_DEBUG("DBus error:%s!", "signal without a string argument");
    return;
  }
  std::string path = signal.path(), iface = signal.interface(), member = signal.member();
  if (path.empty() || iface.empty() || member.empty()) {
    SLOG_ERROR("Parse Dbus Signal error!");
    return;
  }
  // These signals come from the bus itself, such as name changes, and carry no function event.
  if (iface == "org.freedesktop.DBus") {
    SLOG_DEBUG("Receive Dbus Signal from %s. Ignore it.\n", iface.c_str());
    return;
  }
  if (member.compare(0, 2, "FC") != 0) {
    SLOG_DEBUG("Receive Dbus Signal not for FC. Ignore it.\n");
    return;
  }
  SLOG_DEBUG("Receive Dbus Signal:[obj_path=%s][interface=%s][name=%s][payload=%s]\n", path.c_str(),
             iface.c_str(), member.c_str(), payload.c_str());
  size_t us = member.find('_');
  // The name already starts with "FC", so a '_' can stand at position 2 at the earliest and the
  // subtraction below cannot wrap.
  if (member.size() < 32 || us == std::string::npos) {
    SLOG_ERROR("Parse event name failed.\n");
    return;
  }
  // "FC0123456789abcdef0123456789abcdef_evt" has its first '_' at 34, so the 32 characters from
  // position 2 are the id. The cut is at the first '_', so an id must not contain one.
  std::string id = member.substr(2, us - 2);
  int index = find_fc_by_function_id(g_fnh.region, id.c_str());
  if (index < 0) {
    SLOG_WARN("Receive Dbus Singal to unDeployed FC:%s.\n", id.c_str());
    return;
  }
  fc_record_t* fc = &g_fnh.region->shm->fc_table[index];
  // The task body carries the signal's string argument as payload and its object path as topic;
  // payload stays a JSON string even when it holds JSON itself.
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "type", "device");
  cJSON_AddStringToObject(body, "payload", payload.c_str());
  cJSON_AddStringToObject(body, "topic", path.c_str());
  cJSON* provider = cJSON_AddObjectToObject(body, "provider");
  cJSON_AddNumberToObject(provider, "groupId", double(fc->group_id));
  std::string text = fnh_json_print_free(body);
  SLOG_DEBUG("build task body: %s.\n", text.c_str());
  if (text.empty()) {
    SLOG_ERROR("generate task body for FC:%s failed.\n", fc->function_name);
    return;
  }
  // In engine mode the event goes to the engine, otherwise to the task queue of the function's
  // slot. Both take the body in base64.
  if (g_fnh.engine_mode) {
    fnh_ea_invoke(index, fnh_b64_encode(text), 0);
    return;
  }
  if (fnh_add_task(index, fnh_b64_encode(text), nullptr, 0) < 0)
    SLOG_ERROR("Add new task to FC:%s queue failed.", fc->function_name);
}
