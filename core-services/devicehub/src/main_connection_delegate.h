// The main connection's frame-level filters and the "methodDelegate" relay.
//
// The main connection owns "iot.dmp.voda" and is dispatched by the main thread only. A module
// whose private connection must make a message leave through the main connection (above all
// the late reply to a call that arrived there) hands it to `delegateSendMessage`: the message
// is parked in the query list under the private connection's unique name, and a
// "methodDelegate" call from that connection makes the main thread send it. Only names of this
// process's own connections ever get an entry, so a "methodDelegate" from any other process is
// refused.
#ifndef DEVICEHUB_MAIN_CONNECTION_DELEGATE_H
#define DEVICEHUB_MAIN_CONNECTION_DELEGATE_H

#include <memory>
#include <string>

#include "corvex/bus.h"

namespace voda {

class VodaModuleBase;

constexpr const char* kServiceName = "iot.dmp.voda";
constexpr const char* kServicePath = "/";
constexpr const char* kServiceInterface = "iot.dmp.voda";
constexpr const char* kRelayErrorName = "iot.dmp.voda.methodDelegate.Error";

// The frame's state: the main connection, the thread that dispatches it, the modules the
// "deployConfig" router calls, and the query list of the relay. One object, owned by the
// service's run function (or a test); while attached it is the one the free functions below
// relay through.
class MainConnectionDelegate {
 public:
  MainConnectionDelegate();
  ~MainConnectionDelegate();
  MainConnectionDelegate(const MainConnectionDelegate&) = delete;
  MainConnectionDelegate& operator=(const MainConnectionDelegate&) = delete;

  // The attached frame, null when none is.
  static MainConnectionDelegate* attached();

  // Remembers the main connection and makes this the attached frame; the calling thread
  // becomes the dispatching thread.
  void attach(corvex::bus::Connection* main);
  // Forgets the main connection, stops being the attached frame and releases every thread
  // waiting in the relay (they then give up with a failure). Filters already installed stay
  // until the main connection closes; they answer nothing once detached.
  void detach();
  void setModules(VodaModuleBase* registration, VodaModuleBase* tag);
  // Adds the relay, the introspection answer and the "deployConfig" router, in that order.
  // False when libdbus refuses a filter.
  bool installFilters();
  // Removes the filters installFilters added (before the main connection is reused).
  void removeFilters();

  bool onMainThread() const;
  corvex::bus::Connection* main() const { return main_; }

  // Handlers of the three filters; each returns true when it handled the message.
  bool handleRelay(const corvex::bus::Message& m);
  bool handleIntrospect(const corvex::bus::Message& m);
  bool handleDeployConfig(const corvex::bus::Message& m);

  // Parks `m` for the connection named `name`, waiting while an earlier message of that
  // connection is still parked. False when the frame is stopping.
  bool park(const std::string& name, const corvex::bus::Message& m);
  // Clears the parked message of `name` (after a failed "methodDelegate" send).
  void unpark(const std::string& name);

  // Makes `m` leave through the main connection, as delegateSendMessage below.
  int send(corvex::bus::Connection& priv, const corvex::bus::Message& m);
  corvex::bus::Message sendWithReply(corvex::bus::Connection& priv, const corvex::bus::Message& m,
                                     int timeout_ms, corvex::bus::Error& err);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool filtersInstalled_ = false;

  corvex::bus::Connection* main_ = nullptr;
  VodaModuleBase* registration_ = nullptr;
  VodaModuleBase* tag_ = nullptr;
};

// Makes `m` leave through the attached frame's main connection (1 when none is). From the
// dispatching thread itself the message is sent on the main connection at once (waiting for the
// relay there would never end); from any other thread it is relayed through "methodDelegate" sent
// on `priv`. 0 when the send was accepted, else 1.
int delegateSendMessage(corvex::bus::Connection& priv, const corvex::bus::Message& m);

// The same for a method call whose reply is wanted; blocks up to `timeout_ms` and returns the
// reply (empty on failure, with `err` set when the bus reported an error).
corvex::bus::Message delegateSendMessageWithReply(corvex::bus::Connection& priv,
                                                  const corvex::bus::Message& m, int timeout_ms,
                                                  corvex::bus::Error& err);

// Answers `call` later, from whichever thread a job callback runs on: a call that asked for no
// reply gets nothing; otherwise its text reply leaves through the main connection as
// delegateSendMessage sends it from `priv`. 0 when sent or not wanted, else 1.
int answer_later(corvex::bus::Connection& priv, const corvex::bus::Message& call,
                 const std::string& text);

// Sends `text` as the one string argument of a method return for `call` on `conn`. When the
// text cannot be carried (not UTF-8), the standard reply of 100001 is sent instead.
bool send_text_reply(corvex::bus::Connection& conn, const corvex::bus::Message& call,
                     const std::string& text);
// Builds that method return without sending it; empty when it cannot be created.
corvex::bus::Message make_text_reply(const corvex::bus::Message& call, const std::string& text);

// Reads the first string argument of a request. False when the arguments cannot be read;
// `error` then holds the bus error text.
bool read_string_arg(const corvex::bus::Message& call, std::string& out, std::string* error);

// The same for a handler whose request is that one string: kOk, or kBusArgs with `reply` set to
// the bus-argument answer {"code": kBusArgs, "message": <the bus error text>}.
int read_request_text(const corvex::bus::Message& call, std::string& out, std::string& reply);

}  // namespace voda

#endif
