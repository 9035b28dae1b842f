// The driver's tables (devices, configuration callbacks, pending and early replies), the
// matching of replies to requests, and the bus thread that routes every incoming message.
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <thread>

#include "corvex/clock.h"
#include "corvex/thread_annotations.h"
#include "ondra_internal.h"

using corvex::bus::Connection;
using corvex::bus::Message;

namespace {

// Connects the driver to the bus: one thread reads incoming messages and ondra_route_message sorts
// them. Replies go to the request waiting for their serial, device calls go to the worker pool,
// and driver calls are answered on the bus thread itself. Tables for devices, callbacks and
// replies live in one State, each behind its own mutex. Requests block their caller until the bus
// thread delivers the reply, so they must not be made on that thread. The connection has to be
// open before ondra_start_bus_thread, and _ondra_teardown undoes both in reverse.
struct ReplyEntry {
  uint32_t serial = 0;
  // Empty in a pending entry until _ondra_method_reply_proc fills it in; that is what the waiter
  // tests.
  Message reply;
  // Monotonic seconds, by which ondra_insert_send_reply ages early replies.
  int64_t created_s = 0;
};

// Process-wide state, allocated once and never destroyed: the bus thread and the workers may
// still run while the process ends (a lost bus ends it from the bus thread).
struct State {
  // No mutex guards the pointer: it is set before the bus thread starts, and _ondra_teardown joins
  // that thread before resetting it.
  std::unique_ptr<Connection> conn;
  corvex::Mutex name_mu;
  std::string driver_name GUARDED_BY(name_mu);
  // Tells the bus thread whether the end of its loop was asked for or means a lost bus.
  std::atomic<int> exiting{0};

  corvex::Mutex dev_mu;
  std::list<ondra_device_record> devices GUARDED_BY(dev_mu);
  // Neither removing nor clearing devices rewinds this, so an old handle does not come to mean
  // another device.
  int next_handle GUARDED_BY(dev_mu) = 0;

  corvex::Mutex cfg_mu;
  std::list<std::pair<std::string, ondra_config_changed_fn>> configcbs GUARDED_BY(cfg_mu);

  corvex::Mutex reply_mu;
  // Waits on reply_mu itself (condition_variable_any), so the analysis sees it held throughout.
  std::condition_variable_any reply_cv;
  // One entry per request in progress, added after the send and erased by the thread that waits on
  // it.
  std::list<ReplyEntry> pending GUARDED_BY(reply_mu);
  // Replies that found no waiting entry: they came before the sender had registered its serial, or
  // after it gave up.
  std::list<ReplyEntry> early GUARDED_BY(reply_mu);

  // Outlives the bus thread and is replaced at the next start, so a late wake still finds an
  // object.
  corvex::bus::Loop* loop = nullptr;
  std::thread* bus_thread = nullptr;
};

State& st() {
  static State* s = new State;
  return *s;
}

// The monotonic clock keeps reply ages right when the wall clock is set.
int64_t now_s() { return corvex::mono_ms() / 1000; }

// Something must follow the prefix: "/iot/device/id42" gives "42", while "/iot/device/id" alone
// does not match. `rest` is left alone on failure.
bool after_prefix(const std::string& s, const char* prefix, std::string& rest) {
  size_t n = strlen(prefix);
  if (s.size() <= n || s.compare(0, n, prefix) != 0) return false;
  rest = s.substr(n);
  return true;
}

// The device a message is addressed to: by path, else interface, else destination.
bool device_of(const Message& m, std::string& cloud_id) {
  std::string rest;
  if (!after_prefix(m.path(), kOndraDevicePath, rest) &&
      !after_prefix(m.interface(), kOndraDevicePrefix, rest) &&
      !after_prefix(m.destination(), kOndraDevicePrefix, rest))
    return false;
  // An id that is not a well-formed label is used as it stands, so the table lookup decides on it
  // later.
  if (!ondra_unlabel(rest, cloud_id)) cloud_id = rest;
  return true;
}

// Answers `call` with one string (nothing when the caller asked for no reply).
void answer(const Message& call, const char* text) {
  Connection* c = ondra_connection();
  if (!c || !text) return;
  // Workers answer through here as well, so the bus thread may be asleep with the reply still
  // queued; the flush request wakes it.
  if (c->reply(call, text)) ondra_flush_soon();
}

// When memory runs out text is null, answer() then sends nothing, and free accepts the null.
void answer_retmsg(const Message& call, int code, const char* params) {
  char* text = ondra_retmsg_create(code, params);
  answer(call, text);
  free(text);
}

std::string introspection(const std::string& iface, const char* method_xml) {
  std::string doc =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n  <interface name=\"" +
      iface + "\">\n" + method_xml + "  </interface>\n</node>\n";
  if (doc.size() > 1023) doc.resize(1023);
  return doc;
}

void _ondra_introspect_proc(const Message& m, const std::string& cloud_id) {
  std::string doc = introspection(std::string(kOndraDevicePrefix) + cloud_id,
                                  "    <method name=\"callServices\">\n"
                                  "      <arg direction=\"in\" type=\"s\"/>\n"
                                  "      <arg direction=\"in\" type=\"s\"/>\n"
                                  "      <arg direction=\"out\" type=\"s\"/>\n"
                                  "    </method>\n");
  answer(m, doc.c_str());
}

// Serves both Introspect and getDeviceList. The name taken from the address goes into the log and
// the introspection document; the device list does not depend on it.
void _ondra_driver_message_proc(const Message& m) {
  std::string rest, name;
  if (!after_prefix(m.path(), kOndraDriverPath, rest) &&
      !after_prefix(m.interface(), kOndraDriverPrefix, rest) &&
      !after_prefix(m.destination(), kOndraDriverPrefix, rest))
    return;
  if (!ondra_unlabel(rest, name)) name = rest;
  ONDRA_TRACE("driver_name :%s\r\n", name.c_str());
  if (m.member() == "Introspect") {
    std::string doc = introspection(std::string(kOndraDriverPrefix) + name,
                                    "    <method name=\"getDeviceList\">\n"
                                    "      <arg direction=\"out\" type=\"s\"/>\n"
                                    "    </method>\n");
    answer(m, doc.c_str());
    return;
  }
  std::string filter;
  corvex::bus::Reader rd(m);
  rd.next_string(filter);
  // The values match ondra_device_record::state, 0 online and 1 offline. Any other filter, or
  // none, gives -1 and lists every device.
  int want = filter == "deviceState=online" ? 0 : filter == "deviceState=offline" ? 1 : -1;
  cJSON* list = cJSON_CreateArray();
  int n = 0;
  // Iterates over a snapshot, so dev_mu is not held while the JSON is built.
  for (const ondra_device_record& r : ondra_device_list()) {
    if (want >= 0 && r.state != want) continue;
    cJSON_AddItemToArray(list, cJSON_CreateString(r.cloud_id.c_str()));
    ++n;
  }
  cJSON* params = cJSON_CreateObject();
  // params owns list from here, so the single delete below frees both.
  cJSON_AddItemToObject(params, "devList", list);
  cJSON_AddNumberToObject(params, "devNum", n);
  char* text = cJSON_PrintUnformatted(params);
  cJSON_Delete(params);
  // The text is parsed again and embedded as an object. With two devices online,
  // "deviceState=online" gives params of the form {"devList":["a","b"],"devNum":2}.
  answer_retmsg(m, text ? 0 : ONDRA_ERR_NO_MEMORY, text);
  free(text);
}

// A notification lacking either string is logged and gets no answer. One that matches no
// registered module is answered with code 0.
void _ondra_deviceconfig_message_proc(const Message& m) {
  std::string key, value;
  corvex::bus::Reader rd(m);
  if (!rd.next_string(key) || !rd.next_string(value)) {
    ONDRA_ERROR("configmanager notify device config failed");
    return;
  }
  int code = 0;
  {
    // The callback runs with cfg_mu held and on the bus thread, so it must neither register a
    // configuration callback nor wait for a bus reply.
    corvex::MutexLock<corvex::Mutex> lock(st().cfg_mu);
    for (const auto& e : st().configcbs) {
      // The module name may stand anywhere in the key and the first registered match wins: with
      // "light" registered before "light_rgb", a key containing "light_rgb" goes to "light".
      if (key.find(e.first) == std::string::npos) continue;
      code = e.second(key.c_str(), value.c_str());
      break;
    }
  }
  answer_retmsg(m, code, nullptr);
}

void _ondra_deviceconnect_message_proc(const Message& m) {
  std::string result;
  corvex::bus::Reader rd(m);
  if (rd.next_string(result)) ONDRA_NOTICE("device connect result: %s \r\n", result.c_str());
  answer_retmsg(m, 0, nullptr);
}

// The members a driver's own name answers, whatever interface a call names. A member without a
// row is not answered.
const corvex::bus::Router& driver_router() {
  // Built on first use and kept for the life of the process, like State, so dispatching stays
  // possible while the process ends.
  static const corvex::bus::Router* router = [] {
    auto* r = new corvex::bus::Router;
    auto row = [r](const char* member, void (*proc)(const Message&)) {
      r->add("", member, [proc](Connection&, const Message& m) { proc(m); });
    };
    row("Introspect", _ondra_driver_message_proc);
    row("getDeviceList", _ondra_driver_message_proc);
    row("notify_config", _ondra_deviceconfig_message_proc);
    row("connectResultNotify", _ondra_deviceconnect_message_proc);
    return r;
  }();
  return *router;
}

// Holds its own copies, because the worker runs after the routing of the message has returned.
struct CallTask {
  std::string cloud_id;
  std::string member;
  std::string service;
  std::string params;
  // Kept so that the worker can address its reply to the original call.
  Message call;
};

// Given to the pool for tasks still queued at shutdown; it frees the task without answering the
// call.
void drop_call_task(void* arg) { delete static_cast<CallTask*>(arg); }

// Runs one "callServices" on a worker and answers it.
void _ondra_methodcb_proc(void* arg) {
  // Takes ownership from the pool, so each way out of the function frees the task.
  std::unique_ptr<CallTask> t(static_cast<CallTask*>(arg));
  ondra_device_record rec;
  // Looked up again because the device may have been removed while the task was queued. The copy
  // lets the callbacks run without dev_mu, so they can use the device table themselves.
  if (!ondra_find_by_cloud_id(t->cloud_id, &rec)) {
    answer_retmsg(t->call, ONDRA_ERR_INVALID_PARAM, nullptr);
    return;
  }
  ONDRA_TRACE("proc cloud_id:%s, dev_handle:%d, serial:%d\r\n", t->cloud_id.c_str(), rec.handle,
              int(t->call.serial()));
  // Text that is not JSON gives a null root, and the lookup then gives null params and no items.
  cJSON* root = cJSON_Parse(t->params.c_str());
  const cJSON* params = cJSON_GetObjectItemCaseSensitive(root, "params");
  std::vector<ondra_data_item> items;
  const std::string pk = rec.product_key;
  // Blocks this worker until the bus thread brings the replies, which is one reason why calls do
  // not run on the bus thread. A failed request only makes the type unknown.
  ondra_model_type_fn model = [&pk](const std::string& service, const std::string& param) {
    // Size, then value: two requests, as ondra_get_tsl_size and ondra_get_tsl make them.
    std::string tsl;
    if (_ondra_get_config_info("gw_TSL_" + pk, tsl) != 0) return int(ONDRA_TYPE_UNKNOWN);
    if (_ondra_get_config_info("gw_TSL_" + pk, tsl) != 0) return int(ONDRA_TYPE_UNKNOWN);
    return ondra_model_type(tsl.c_str(), service, param);
  };
  char* text = nullptr;
  int code = 0;
  try {
    // The result is not needed: a failed conversion leaves items empty, which "get" and "set"
    // refuse below and other services see as a call without parameters.
    ondra_json_to_items(params, t->service, model, items);
    cJSON_Delete(root);
    // The handlers below delete root as well; null keeps them from freeing it twice.
    root = nullptr;
    const int n = int(items.size());
    // "get" and "set" are reserved names for property access; other names go to the driver's
    // call_service.
    if (t->service == "get" || t->service == "set") {
      if (n == 0) {
        code = ONDRA_ERR_INVALID_PARAM;
        text = ondra_retmsg_create(code, nullptr);
      } else if (t->service == "get") {
        // The callback fills the same items it was given. Items that came as bare names have an
        // unknown type, so it must set the type too, or ondra_items_to_json gives null and the
        // answer carries {}.
        code = rec.callbacks.get_properties(rec.handle, items.data(), n, rec.user_data);
        char* json = ondra_items_to_json(items.data(), n);
        text = ondra_retmsg_create(code, json);
        free(json);
      } else {
        code = rec.callbacks.set_properties(rec.handle, items.data(), n, rec.user_data);
        text = ondra_retmsg_create(code, nullptr);
      }
    } else {
      // The driver states its largest output count beforehand, since the array is allocated here
      // and call_service gets no size.
      const int max = rec.callbacks.service_output_max_count;
      std::vector<ondra_data_item> out(max > 0 ? size_t(max) : 0);
      for (auto& o : out) {
        memset(&o, 0, sizeof o);
        // Unknown marks a slot as unused; the count below relies on it.
        o.type = ONDRA_TYPE_UNKNOWN;
      }
      code = rec.callbacks.call_service(rec.handle, t->service.c_str(), n ? items.data() : nullptr,
                                        n, out.empty() ? nullptr : out.data(), rec.user_data);
      // Outputs have to be filled from the front without gaps: with types set in slots 0 and 2 of
      // 3, filled is 1 and slot 2 is not sent.
      int filled = 0;
      while (filled < int(out.size()) && out[filled].type != ONDRA_TYPE_UNKNOWN) ++filled;
      char* mret = ondra_mothedret_create(code, out.data(), filled);
      // The service result is nested, so the code appears twice:
      // {"code":0,"message":"Ok","params":{"code":0,"message":"Ok","data":{}}}.
      text = ondra_retmsg_create(code, mret);
      free(mret);
    }
  } catch (const std::bad_alloc&) {
    cJSON_Delete(root);
    free(text);
    // Replaces whatever was built so far, so that the caller still gets an answer instead of
    // waiting for its timeout.
    text = ondra_retmsg_create(ONDRA_ERR_NO_MEMORY, nullptr);
  } catch (...) {
    // A callback of a C++ driver threw: answer like any unknown failure.
    cJSON_Delete(root);
    free(text);
    text = ondra_retmsg_create(ONDRA_ERR_UNKNOWN, nullptr);
  }
  ONDRA_TRACE("return cloud_id:%s, method:%s, services:%s, serial:%d params:%s \r\n",
              t->cloud_id.c_str(), t->member.c_str(), t->service.c_str(), int(t->call.serial()),
              text ? text : "");
  answer(t->call, text);
  free(text);
}

// Queues an incoming device call for the worker pool (on the bus thread).
void _ondra_methodcb_send(const Message& m, const std::string& cloud_id) {
  // Other members are refused here on the bus thread, without using a worker.
  const std::string member = m.member();
  if (member != "callServices") {
    ONDRA_ERROR("method:%s not support\r\n", member.c_str());
    answer_retmsg(m, ONDRA_ERR_INVALID_PARAM, nullptr);
    return;
  }
  corvex::bus::Reader rd(m);
  std::string service, params;
  if (!rd.next_string(service)) {
    answer_retmsg(m, ONDRA_ERR_INVALID_PARAM, nullptr);
    return;
  }
  // The second argument is optional: a call without it is still queued.
  rd.next_string(params);
  CallTask* t = new (std::nothrow) CallTask;
  if (!t) {
    answer_retmsg(m, ONDRA_ERR_NO_MEMORY, nullptr);
    return;
  }
  t->cloud_id = cloud_id;
  t->member = member;
  t->service = service;
  t->params = params;
  t->call = m;
  ONDRA_TRACE("add thread cloud_id:%s, method:%s, services:%s, serial:%d, params:%s \r\n",
              cloud_id.c_str(), member.c_str(), service.c_str(), int(m.serial()), params.c_str());
  // Ownership of t passes here. A worker may already have deleted it when the call returns, so it
  // must not be touched afterwards.
  ondra_pool_add_worker(_ondra_methodcb_proc, t, drop_call_task);
}

void ondra_methodcb_thread(int workers) {
  pthread_setname_np(pthread_self(), "ondra_main_thread");
  ONDRA_NOTICE("ondra_method_thread\r\n");
  // The pool has to run before the loop does, because ondra_pool_add_worker otherwise runs device
  // calls on the bus thread, where their own bus requests could not be answered.
  ondra_pool_init(workers);
  int rc = st().loop->run(*st().conn, [](const Message& m) { ondra_route_message(m); });
  if (rc != 0 && !st().exiting.load()) {
    ONDRA_LOG(4,
              "the connection with the dbus daemon disconnect!!! the driver have to exit!!!\r\n");
    // Leaves without running exit handlers or static destructors, which could pull objects away
    // from workers that are still running.
    _exit(0);
  }
  // ondra_stop_bus_thread joins this thread, so the pool is shut down before _ondra_teardown
  // closes the connection that workers answer on.
  ondra_pool_destroy();
}

}  // namespace

// ---- device table ----

bool ondra_find_by_handle(int handle, ondra_device_record* out) {
  // `out` may be null in the three lookups, which makes them plain existence tests;
  // ondra_route_message uses that.
  corvex::MutexLock<corvex::Mutex> lock(st().dev_mu);
  for (const auto& r : st().devices) {
    if (r.handle != handle) continue;
    if (out) *out = r;
    return true;
  }
  return false;
}

bool ondra_find_by_cloud_id(const std::string& cloud_id, ondra_device_record* out) {
  corvex::MutexLock<corvex::Mutex> lock(st().dev_mu);
  for (const auto& r : st().devices) {
    if (r.cloud_id != cloud_id) continue;
    if (out) *out = r;
    return true;
  }
  return false;
}

bool ondra_find_by_key_name(const std::string& pk, const std::string& name,
                            ondra_device_record* out) {
  corvex::MutexLock<corvex::Mutex> lock(st().dev_mu);
  for (const auto& r : st().devices) {
    if (r.product_key != pk || r.name != name) continue;
    if (out) *out = r;
    return true;
  }
  return false;
}

// A known cloud id keeps its old record untouched and only its handle is returned, so the other
// fields of `rec` are ignored then.
int ondra_insert_device(const ondra_device_record& rec) {
  corvex::MutexLock<corvex::Mutex> lock(st().dev_mu);
  for (const auto& r : st().devices)
    if (r.cloud_id == rec.cloud_id) return r.handle;
  try {
    st().devices.push_back(rec);
  } catch (...) {
    return -1;
  }
  ondra_device_record& r = st().devices.back();
  // Overrides whatever the caller put in handle and state. Counting up after push_back means a
  // failed insert uses up no handle.
  r.handle = st().next_handle++;
  r.state = 1;
  return r.handle;
}

int ondra_set_methodcb_online(int handle, int state) {
  if (state != 0 && state != 1) {
    ONDRA_ERROR("state is invalid\r\n");
    return ONDRA_ERR_INVALID_PARAM;
  }
  corvex::MutexLock<corvex::Mutex> lock(st().dev_mu);
  for (auto& r : st().devices) {
    if (r.handle != handle) continue;
    r.state = state;
    return 0;
  }
  return ONDRA_ERR_NOT_REGISTERED;
}

// An unknown handle changes nothing. A worker already serving the device carries on with its own
// copy of the record.
void ondra_remove_device(int handle) {
  corvex::MutexLock<corvex::Mutex> lock(st().dev_mu);
  st().devices.remove_if([handle](const ondra_device_record& r) { return r.handle == handle; });
}

void ondra_clear_devices() {
  corvex::MutexLock<corvex::Mutex> lock(st().dev_mu);
  st().devices.clear();
}

std::vector<ondra_device_record> ondra_device_list() {
  corvex::MutexLock<corvex::Mutex> lock(st().dev_mu);
  return std::vector<ondra_device_record>(st().devices.begin(), st().devices.end());
}

// ---- configuration callbacks ----

int ondra_insert_device_configcb(const std::string& module, ondra_config_changed_fn cb) {
  corvex::MutexLock<corvex::Mutex> lock(st().cfg_mu);
  for (auto& e : st().configcbs) {
    if (e.first != module) continue;
    // Registering a module again swaps its callback but keeps its place in the search order.
    e.second = cb;
    return 0;
  }
  try {
    st().configcbs.emplace_back(module, cb);
  } catch (...) {
    return ONDRA_ERR_NO_MEMORY;
  }
  return 0;
}

void ondra_clear_configcb() {
  corvex::MutexLock<corvex::Mutex> lock(st().cfg_mu);
  st().configcbs.clear();
}

// ---- connection and driver name ----

corvex::bus::Connection* ondra_connection() { return st().conn.get(); }

// Returns a copy, since a reference would be read after the lock is gone.
std::string ondra_driver_name() {
  corvex::MutexLock<corvex::Mutex> lock(st().name_mu);
  return st().driver_name;
}

void ondra_set_driver_name(const std::string& name) {
  corvex::MutexLock<corvex::Mutex> lock(st().name_mu);
  st().driver_name = name;
}

// Blocks until a connection opens, so the return value is 0 whenever it returns.
int ondra_open_bus() {
  for (;;) {
    corvex::bus::Error err;
    Connection c = Connection::open(err);
    if (c) {
      st().conn.reset(new Connection(std::move(c)));
      return 0;
    }
    ONDRA_ERROR("dbus connection failed:%s\r\n", err.message());
    sleep(5);
  }
}

void ondra_close_bus() {
  if (!st().conn) return;
  // Releasing the driver's name before closing lets a new ondra_init in this process, or a new
  // copy of the driver, find it free at once.
  const std::string name = ondra_driver_name();
  // Releasing waits for the daemon's answer, so it is skipped on a lost connection. A failure
  // lands in err and does not stop the close.
  if (!name.empty() && st().conn->connected()) {
    corvex::bus::Error err;
    dbus_bus_release_name(st().conn->get(), (kOndraDriverPrefix + name).c_str(), err.get());
  }
  st().conn.reset();
}

// ---- requests and replies ----

bool ondra_send(const Message& m, dbus_uint32_t* serial) {
  Connection* c = ondra_connection();
  if (!c || !m || !dbus_connection_send(c->get(), m.get(), serial)) return false;
  ondra_flush_soon();
  return true;
}

void ondra_flush_soon() {
  Connection* c = ondra_connection();
  // What the socket did not take at once is written by the bus thread, which sleeps on the
  // socket's input: wake it so that it flushes.
  if (c && st().loop && dbus_connection_has_messages_to_send(c->get())) st().loop->wake();
}

// The well-known name doubles as destination and interface.
Message _ondra_create_methodcall(const char* wkn, const char* member) {
  const std::string path = corvex::bus::path_of(wkn);
  ONDRA_TRACE("new method wkn:%s obj_path:%s method:%s\r\n", wkn, path.c_str(), member);
  return Message::method_call(wkn, path.c_str(), wkn, member);
}

// On success an entry for the serial is in pending, with its reply already filled in if that came
// early. The caller has to erase the entry, as _ondra_send_with_replay does.
int ondra_insert_send_reply(uint32_t serial) {
  corvex::MutexLock<corvex::Mutex> lock(st().reply_mu);
  // `_ondra_get_reply_from_reveive`: claim an early reply, dropping the stale ones on the way.
  const int64_t now = now_s();
  ReplyEntry entry;
  entry.serial = serial;
  entry.created_s = now;
  for (auto it = st().early.begin(); it != st().early.end();) {
    // Ages are whole seconds, so an entry of 10 stays and one of 11 goes. The age test comes
    // first, so a stale reply is dropped even if its serial matches.
    if (now - it->created_s > 10) {
      ONDRA_TRACE("reply:%d timeout:%d\n", int(it->serial), int(now - it->created_s));
      it = st().early.erase(it);
    } else if (it->serial == serial) {
      entry.reply = it->reply;
      it = st().early.erase(it);
    } else {
      ++it;
    }
  }
  try {
    st().pending.push_back(entry);
  } catch (...) {
    ONDRA_ERROR("serial_id insert failed\r\n");
    return ONDRA_ERR_NO_MEMORY;
  }
  ONDRA_TRACE("insert reply serial_id:%d\n", int(serial));
  return 0;
}

int _ondra_method_reply_proc(const Message& reply) {
  const uint32_t serial = reply.reply_serial();
  corvex::MutexLock<corvex::Mutex> lock(st().reply_mu);
  for (auto& e : st().pending) {
    // An entry that already has a reply is passed over, so a second reply with the same serial
    // cannot replace the first.
    if (e.serial != serial || e.reply) continue;
    e.reply = reply;
    // The waiters share one condition variable, so all are woken and each looks at its own entry.
    st().reply_cv.notify_all();
    ONDRA_TRACE("serial:%d set success.\n", int(serial));
    return 0;
  }
  try {
    // Replies to requests that timed out end up here too; they stay until a later
    // ondra_insert_send_reply finds them stale or the tables are cleared.
    st().early.push_back(ReplyEntry{serial, reply, now_s()});
  } catch (...) {
    ONDRA_ERROR("serial:%d reply proc failed.\n", int(serial));
    return ONDRA_ERR_NO_MEMORY;
  }
  ONDRA_TRACE("serial:%d insert success.\n", int(serial));
  return 0;
}

// A waiting request holds an iterator into pending, so this must run when no request is waiting.
void ondra_clear_replies() {
  corvex::MutexLock<corvex::Mutex> lock(st().reply_mu);
  st().pending.clear();
  st().early.clear();
}

size_t ondra_early_reply_count() {
  corvex::MutexLock<corvex::Mutex> lock(st().reply_mu);
  return st().early.size();
}

// Sends, registers the serial, waits, then parses. Failed sends, timeouts and D-Bus error replies
// give ONDRA_ERR_UNKNOWN. A return of 0 means an answer was parsed; its own result is in
// out->code. The caller clears `out`.
int _ondra_send_with_replay(const Message& call, int polls, ondra_retmsg* out) {
  ondra_retmsg_clear(out);
  Connection* c = ondra_connection();
  dbus_uint32_t serial = 0;
  if (!c || !call || !ondra_send(call, &serial)) {
    ONDRA_ERROR("dbus send failed\r\n");
    return ONDRA_ERR_UNKNOWN;
  }
  int rc = ondra_insert_send_reply(serial);
  if (rc != 0) return rc;
  Message reply;
  {
    corvex::MutexLock<corvex::Mutex> lock(st().reply_mu);
    // The entry exists because the insert above succeeded. List iterators survive insertions and
    // the erasing of other entries, so `mine` stays valid while the wait releases the lock.
    auto mine = st().pending.end();
    for (auto it = st().pending.begin(); it != st().pending.end(); ++it)
      if (it->serial == serial) mine = it;
    // The bus thread hands the reply over and signals; no polling.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(polls);
    // Wakes meant for other requests just loop again; the fixed deadline keeps them from
    // stretching the wait.
    while (!mine->reply &&
           st().reply_cv.wait_until(st().reply_mu, deadline) == std::cv_status::no_timeout) {
    }
    // Read again after the loop, so a reply that landed just as the wait timed out still counts.
    reply = mine->reply;
    st().pending.erase(mine);
  }
  if (!reply) {
    ONDRA_ERROR("get_reply:%d failed\r\n", int(serial));
    return ONDRA_ERR_UNKNOWN;
  }
  if (reply.type() == DBUS_MESSAGE_TYPE_ERROR) {
    std::string text;
    corvex::bus::Reader(reply).next_string(text);
    ONDRA_ERROR("reply:%d error %s: %s\r\n", int(serial), reply.error_name().c_str(), text.c_str());
    return ONDRA_ERR_UNKNOWN;
  }
  // The request's member tells ondra_retmsg_parse which answer layout to expect.
  const std::string member = call.member();
  int ret = ondra_retmsg_parse(reply.get(), member.c_str(), out);
  ONDRA_TRACE("ret:%d result:%s retmsg: {code:%d message:%s params:%s}\r\n", ret, member.c_str(),
              out->code, out->message ? out->message : "", out->params ? out->params : "");
  return ret;
}

// ---- routing ----

void ondra_route_message(const Message& m) {
  const int type = m.type();
  // Checked before the address, since a reply is matched by serial and must not be taken for a
  // call.
  if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
    _ondra_method_reply_proc(m);
    return;
  }
  std::string cloud_id;
  if (!device_of(m, cloud_id)) {
    if (m.interface() == "org.freedesktop.DBus.Properties") {
      Connection* c = ondra_connection();
      // Property calls outside a device address get an empty reply, so the caller does not wait
      // for a timeout.
      if (c && type == DBUS_MESSAGE_TYPE_METHOD_CALL && c->reply(m)) ondra_flush_soon();
      return;
    }
    Connection* c = ondra_connection();
    if (c && type == DBUS_MESSAGE_TYPE_METHOD_CALL) driver_router().dispatch(*c, m);
    return;
  }
  // Signals addressed to a device are dropped here.
  if (type != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
  // Comes before the table lookup, so an id that is not registered gets a document too.
  if (m.member() == "Introspect") {
    _ondra_introspect_proc(m, cloud_id);
    return;
  }
  // Calls for a device this process does not hold go unanswered, unlike those whose device
  // vanishes while queued, which get an error.
  if (!ondra_find_by_cloud_id(cloud_id, nullptr)) return;
  _ondra_methodcb_send(m, cloud_id);
}

namespace {

// Messages can reach libdbus's queue while the bus thread writes (a flush reads too); the bus
// thread then sleeps on a socket that has nothing more to say. libdbus reports every such change
// here, and the bus thread is woken to dispatch them.
void on_dispatch_status(DBusConnection*, DBusDispatchStatus status, void*) {
  if (status == DBUS_DISPATCH_DATA_REMAINS && st().loop) st().loop->wake();
}

}  // namespace

int ondra_start_bus_thread(int workers) {
  // Clears the mark a previous stop left; otherwise a lost bus would go unnoticed after a restart.
  st().exiting.store(0);
  // The previous bus thread must have been joined, because it ran on this loop. The new loop is
  // set before the status handler is installed and the thread starts, as both use it.
  delete st().loop;
  st().loop = new corvex::bus::Loop;
  if (st().conn)
    dbus_connection_set_dispatch_status_function(st().conn->get(), on_dispatch_status, nullptr,
                                                 nullptr);
  try {
    // If this throws, bus_thread stays null and ondra_stop_bus_thread skips the join.
    st().bus_thread = new std::thread(ondra_methodcb_thread, workers);
  } catch (...) {
    ONDRA_ERROR("create thread failed\r\n");
    return ONDRA_ERR_UNKNOWN;
  }
  return 0;
}

void ondra_stop_bus_thread() {
  // Must precede stop(), or the bus thread could take the end of its loop for a lost bus and end
  // the process.
  st().exiting.store(1);
  if (st().loop) st().loop->stop();
  if (st().bus_thread) {
    // Cannot be called from the bus thread, which would then join itself. The null set below makes
    // a repeated stop harmless.
    st().bus_thread->join();
    delete st().bus_thread;
    st().bus_thread = nullptr;
  }
  if (st().conn)
    dbus_connection_set_dispatch_status_function(st().conn->get(), nullptr, nullptr, nullptr);
}

// The order matters: the bus thread uses the connection and the tables, so it stops first, and
// ondra_close_bus still needs the driver name to release it, so the name is cleared last.
void _ondra_teardown() {
  ondra_stop_bus_thread();
  ondra_close_bus();
  ondra_clear_devices();
  ondra_clear_configcb();
  ondra_clear_replies();
  ondra_set_driver_name("");
}
