// Bus objects of the task dispatcher over the gateway's one libdbus wrapper.
//
// `DConnection` opens private connections to the gateway bus. `DServer` owns a well-known
// name and runs its receive loop on the process's default libuv loop (the listener thread):
// it wakes when the connection's socket is readable, never on a timer. `DProxy` (d_proxy.h)
// is a client of one remote object.
#ifndef JOBRELAY_DBUS_WRAP_D_CONNECTION_H
#define JOBRELAY_DBUS_WRAP_D_CONNECTION_H

#include <uv.h>

#include <string>

#include "corvex/bus.h"
#include "dbus_wrap/d_message.h"

namespace jobrelay {

// Answers a method call that no handler took (`handled` false) with
// org.freedesktop.DBus.Error.UnknownMethod, as the shared Router's services do, unless the
// caller asked for no reply.
void answerUnknown(corvex::bus::Connection& conn, const corvex::bus::Message& call, bool handled);

class DConnection {
 public:
  virtual ~DConnection() = default;
  // A private, registered connection to the gateway bus whose loss ends the process (the
  // bus library's exit-on-disconnect); an empty one on failure, logged with `who`.
  static corvex::bus::Connection getDbusConnection(const std::string& who);
};

class DServer : public DConnection {
 public:
  DServer(std::string well_known_name, std::string object_path);
  ~DServer() override;

  // True when the call has been dealt with and must not be dispatched.
  virtual bool preFilter(const std::string& member, const DMessagePtr& call);
  // Runs the method; the handler sends `reply` itself (or nothing).
  virtual void onMethodCall(const std::string& member, const DMessagePtr& request,
                            const DMessagePtr& reply) = 0;
  virtual void onSignalReceived(const std::string& member, const DMessagePtr& msg) = 0;
  // "feedDog" from the server connection with the server's name, `name` and `seconds`.
  virtual void feedWatchDog(const std::string& name, int seconds);

  // Opens the connection and takes the well-known name, replacing an existing owner. True
  // only when this connection is now the primary owner.
  bool prepare();
  bool addMatchRule(const std::string& rule);
  // Signal from the object path with the well-known name as interface; `payload` is added as
  // one string unless empty.
  bool sendSignal(const std::string& member, const std::string& payload);
  bool send(const DMessagePtr& msg);
  void setRunFlag(bool run) { run_flag_ = run; }
  // Starts receiving on the default loop and, with the run flag set, runs the loop until it
  // is stopped. Must be called on the thread that runs the loop.
  void run();

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  corvex::bus::Connection& connection() { return conn_; }

 private:
  static void on_readable(uv_poll_t* handle, int status, int events);
  void receive();

  std::string name_;
  std::string path_;
  corvex::bus::Connection conn_;
  uv_poll_t poll_{};
  bool polling_ = false;
  bool run_flag_ = false;
};

}  // namespace jobrelay

#endif
