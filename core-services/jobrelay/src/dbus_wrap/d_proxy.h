// A client of one remote object: an asynchronous connection whose replies are matched to
// their requests on the event loop, and a blocking connection for calls that wait.
//
// Replies: a worker thread per proxy sleeps on the asynchronous connection's socket (and a
// stop event), moves every reply it reads to the proxy's reply queue and wakes the loop, which
// runs the request's callback. A request that gets no reply is answered with an empty handle
// on the loop once its time-out has passed (see setRequestTimeout). Callbacks run on the loop
// thread and at most once. Proxies are made with `create` and shared; a proxy that is replaced
// while it has requests pending is kept (`retire`) until they are answered or time out.
#ifndef JOBRELAY_DBUS_WRAP_D_PROXY_H
#define JOBRELAY_DBUS_WRAP_D_PROXY_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvex/thread_annotations.h"
#include "dbus_wrap/d_connection.h"

namespace jobrelay {

class DProxy : public DConnection, public std::enable_shared_from_this<DProxy> {
 public:
  // Gets the reply (method return or error), or an empty handle on time-out.
  using Callback = std::function<void(const DMessagePtr& reply)>;

  DProxy(std::string destination, std::string path, std::string interface);
  ~DProxy() override;

  // Makes a proxy with both connections open and its worker started (an unconnected proxy
  // when the bus cannot be reached: every call on it then fails).
  template <typename T = DProxy>
  static std::shared_ptr<T> create(const std::string& destination, const std::string& path,
                                   const std::string& interface) {
    auto p = std::make_shared<T>(destination, path, interface);
    p->startWorkers();
    return p;
  }

  bool connected() const { return connected_; }
  // The asynchronous connection's unique bus name ("" when not connected).
  std::string uniqueName() const { return connected_ ? async_.unique_name() : ""; }
  const std::string& destination() const { return destination_; }

  // Asynchronous: true when the message was handed to the connection; `cb` then runs once.
  bool sendMessageWithReply(const DMessagePtr& msg, Callback cb) EXCLUDES(request_mu_);
  // Blocking, with the bus library's default time-out: the reply (an error reply too), or an
  // empty handle when nothing came back.
  DMessagePtr sendMessageWithReplyBlocking(const DMessagePtr& msg);
  // 0 on success, -1 on failure.
  int sendSignal(const DMessagePtr& msg);
  // The watchdog's "feedDog" (corvex::bus::feed_dog) from the asynchronous connection; false
  // when the proxy is not connected or the signal cannot be sent.
  bool feedDog(const std::string& path, const std::string& service, const std::string& thread,
               int32_t countdown_s);

  DMessagePtr makeMethodCall(const std::string& member) const;
  DMessagePtr makeSignal(const std::string& member) const;

  // The blocking connection, for libraries that make their own blocking calls.
  DBusConnection* blockingConnection() const { return blocking_.get(); }
  size_t pendingCount() EXCLUDES(request_mu_);

  // Requests unanswered after `ms` get their callback with an empty handle. The time-out is
  // counted in 15 sweeps of ms/15 each, so an answer is late after ms - ms/15 to ms.
  static void setRequestTimeout(int ms);
  // Keeps `proxy` alive until its pending requests are settled.
  static void retire(std::shared_ptr<DProxy> proxy);
  // Starts the sweep timer; called on the loop thread before it runs.
  static void startSweeps();

 private:
  struct Pending {
    uint32_t serial;
    Callback cb;
    int age;
  };
  struct Queued {
    DMessagePtr reply;
    uint32_t serial;
  };

  void startWorkers();
  void worker() EXCLUDES(queue_mu_);
  void drain() EXCLUDES(queue_mu_, request_mu_);
  void handleReply(const DMessagePtr& reply, uint32_t serial) EXCLUDES(request_mu_);
  void sweep(int max_age) EXCLUDES(request_mu_);
  static void sweepAll(uv_timer_t*);

  std::string destination_;
  std::string path_;
  std::string interface_;
  corvex::bus::Connection async_;
  corvex::bus::Connection blocking_;
  bool connected_ = false;

  corvex::Mutex request_mu_;
  std::vector<Pending> pending_ GUARDED_BY(request_mu_);
  uint64_t request_count_ GUARDED_BY(request_mu_) = 0;
  corvex::Mutex queue_mu_;
  std::deque<Queued> queue_ GUARDED_BY(queue_mu_);

  int stop_fd_ = -1;
  std::thread worker_;
};

// A proxy to an executor or parser; the registry makes one per record.
class JobManagerProxy : public DProxy {
 public:
  using DProxy::DProxy;
};

}  // namespace jobrelay

#endif
