// The bus engine of a service: one private connection, its well-known name and a reading
// thread that hands incoming calls and signals to a server object, matches replies to the
// blocking and asynchronous calls made through it, and feeds the watchdog.
//
// Threads: every server callback (message_request, message_signal, message_error) and every
// asynchronous reply callback runs on the reading thread, one at a time. block_call may be used
// from any thread but the reading thread (it would wait for a reply only that thread can read);
// disconnect_from_bus likewise, since it waits for the reading thread to end. A server must call
// disconnect_from_bus in its own destructor, before the engine's thread can reach a destroyed
// object.
#ifndef MARUVO_IOT_DBUS_INTERNAL_HANDLE_H
#define MARUVO_IOT_DBUS_INTERNAL_HANDLE_H

#include <dbus/dbus.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvex/bus.h"
#include "corvex/thread_annotations.h"
#include "dbus_message.h"
#include "thread/InternalThread.h"

namespace Maruvo {
namespace Iot {
namespace DBus {

class CDBusServer;

// Asynchronous reply callback: status 0 with the reply (a method return or an error reply),
// or status 1 with an empty reply when the handle disconnected first.
using DBusAsyncCallback = std::function<void(int status, CDBusResponse& reply, void* user)>;
// The plain-function form of the same callback.
using DBusAsyncFunction = void (*)(int status, CDBusResponse& reply, void* user);

class CDBusInternalHandle : public Platform::CThread {
 public:
  CDBusInternalHandle(CDBusServer* server, const std::string& address, const std::string& name,
                      const std::vector<std::string>& match_rules);
  ~CDBusInternalHandle() override;

  // 0; -1 already connected; -2 open failed; -3 register failed; -4 name not obtained;
  // -5 a match rule refused; -6 the thread could not start.
  int connect_to_bus();
  // Stops the thread, wakes every waiting caller (block_call gives -4, asynchronous callbacks
  // get status 1), releases the name and closes the connection. Safe to call more than once.
  void disconnect_from_bus();
  // Feeds "feedDog" every `period_s` seconds (0: off) with the count-down 2 * period_s.
  void set_feed_dog(const std::string& path, const std::string& thread_name, int period_s);
  // Sends `request` and waits up to `timeout_ms` (0: no limit) for its reply, which is then
  // wrapped in `reply`. 0; -1 not connected; -2 send failed; -3 timed out; -4 disconnected
  // while waiting; -5 the reply is an error (also wrapped in `reply`).
  int block_call(CDBusRequest& request, CDBusResponse& reply, int timeout_ms);
  // Sends `request`; `callback` later gets its reply on the reading thread. 0; -1 not
  // connected; -2 send failed.
  int unblock_call(CDBusRequest& request, void* user, DBusAsyncCallback callback);
  // Queues a reply (or any message). False when not connected or the send fails.
  bool send_dbus_reply(const CDBusMessageOpr& message);

  bool connected() const { return connected_.load(); }
  // The engine's connection, empty while not connected. For answering a call from inside
  // message_request, on the reading thread, which the connection outlives.
  corvex::bus::Connection& connection() { return connection_; }
  // Whole seconds between watchdog feeds that trigger the next one, given the tick counts.
  static bool feed_due(uint64_t last_ms, uint64_t now_ms, int period_s);

 protected:
  void run() override;

 private:
  struct BlockWaiter;
  struct AsyncWaiter {
    DBusAsyncCallback callback;
    void* user = nullptr;
  };

  // Hands one incoming message to its handler (reading thread).
  void dispatch(DBusMessage* msg);
  void handle_method_call(DBusMessage* msg);
  void handle_return_method(DBusMessage* msg);
  void handle_error_method(DBusMessage* msg);
  void feed_dog();
  void fail_waiters();
  void release_connection();

  CDBusServer* server_;
  std::string address_;
  std::string name_;
  std::vector<std::string> match_rules_;
  corvex::Mutex mutex_;
  corvex::Mutex connect_mutex_;  // serialises connect_to_bus and disconnect_from_bus
  // Set under connect_mutex_ before the reading thread starts and closed after it has ended;
  // the reading thread and the callers use it in between without a lock (libdbus locks the
  // connection itself).
  corvex::bus::Connection connection_;
  std::atomic<bool> connected_{false};
  std::map<uint32_t, std::shared_ptr<BlockWaiter>> block_waiters_ GUARDED_BY(mutex_);
  std::map<uint32_t, AsyncWaiter> async_waiters_ GUARDED_BY(mutex_);
  corvex::Mutex dog_mutex_;
  std::string dog_path_ GUARDED_BY(dog_mutex_);
  std::string dog_thread_ GUARDED_BY(dog_mutex_);
  int dog_period_s_ GUARDED_BY(dog_mutex_) = 0;
  uint64_t dog_last_ms_ GUARDED_BY(dog_mutex_) = 0;
};

// Base of a service object: owns the engine and receives what arrives on it.
class CDBusServer {
 public:
  CDBusServer(const std::string& address, const std::string& name,
              const std::vector<std::string>& match_rules);
  virtual ~CDBusServer();
  CDBusServer(const CDBusServer&) = delete;
  CDBusServer& operator=(const CDBusServer&) = delete;

  // An incoming method call. `response` is a method return for it; it is sent afterwards
  // unless the server clears `send_reply`.
  virtual void message_request(CDBusRequest& request, CDBusResponse& response,
                               bool& send_reply) = 0;
  virtual void message_signal(CDBusSignal& signal) = 0;
  // -1: reading the connection failed; the engine has stopped.
  virtual void message_error(int code) = 0;

  int connect_to_bus() { return handle_.connect_to_bus(); }
  void disconnect_from_bus() { handle_.disconnect_from_bus(); }
  void set_feed_dog(const std::string& path, const std::string& thread_name, int period_s) {
    handle_.set_feed_dog(path, thread_name, period_s);
  }
  int block_call(CDBusRequest& request, CDBusResponse& reply, int timeout_ms) {
    return handle_.block_call(request, reply, timeout_ms);
  }
  int unblock_call(CDBusRequest& request, void* user, DBusAsyncCallback callback) {
    return handle_.unblock_call(request, user, std::move(callback));
  }
  bool send_dbus_reply(const CDBusMessageOpr& message) { return handle_.send_dbus_reply(message); }
  // The engine's connection, for a server that answers a call itself from message_request
  // (and then clears `send_reply`).
  corvex::bus::Connection& bus_connection() { return handle_.connection(); }
  // Checks a bus name with libdbus; a bad one is logged ("dbus error:%s.").
  static bool is_valid_bus_name(const std::string& name);

 private:
  CDBusInternalHandle handle_;
};

}  // namespace DBus
}  // namespace Iot
}  // namespace Maruvo

#endif
