/*
 * Sends requests to one remote object and brings the replies back to the event loop's thread.
 * sendMessageWithReply stores a callback under the message's serial; the worker thread reads the
 * socket, queues replies and posts drain, which finds the callback by serial and runs it. Requests
 * that stay unanswered are aged by one timer shared by all proxies and end with an empty reply.
 * The process-wide registry holds weak references for that timer and strong ones for retired
 * proxies.
 */
#include "dbus_wrap/d_proxy.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "dbus_wrap/event_loop.h"
#include "slog_macros.h"

namespace jobrelay {
namespace {

constexpr int kSweepsToTimeOut = 15;

// Every live proxy, for the sweep timer; and replaced proxies kept until settled.
struct Registry {
  corvex::Mutex mu;
  std::vector<std::weak_ptr<DProxy>> live GUARDED_BY(mu);
  std::vector<std::shared_ptr<DProxy>> retired GUARDED_BY(mu);
  int timeout_ms GUARDED_BY(mu) = 30000;
  // Loop thread only.
  uv_timer_t timer{};
  bool timer_started = false;
  // Set when a worker loses the bus: the workers of every proxy end (one flag per process).
  std::atomic<bool> workers_stop{false};
};

Registry& registry() {
  static Registry* r = new Registry;  // Process lifetime: the loop may sweep during exit.
  return *r;
}

const corvex::bus::Router& unserved() {
  static const corvex::bus::Router* r = [] {
    auto* router = new corvex::bus::Router;
    router->add(DBUS_INTERFACE_INTROSPECTABLE, "Introspect",
                [router](corvex::bus::Connection& conn, const corvex::bus::Message& call) {
                  conn.reply(call, router->introspect());
                });
    return router;
  }();
  return *r;
}

// The default of 30000 ms gives a sweep every 2000 ms. The floor of 10 ms matters for time-outs
// below 150 ms: 60 ms would give 4, so it is swept every 10 ms and runs out at the fifteenth
// sweep, after roughly 140 to 150 ms.
int sweep_interval(int timeout_ms) { return std::max(10, timeout_ms / kSweepsToTimeOut); }

}  // namespace

DProxy::DProxy(std::string destination, std::string path, std::string interface)
    : destination_(std::move(destination)),
      path_(std::move(path)),
      interface_(std::move(interface)) {}

DProxy::~DProxy() {
  if (worker_.joinable()) {
    // Writing to the eventfd makes the worker's poll return at once. The thread is joined before
    // the descriptor is closed and before the members it uses are destroyed.
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) {
    }
    worker_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
}

void DProxy::startWorkers() {
  async_ = getDbusConnection(destination_);
  blocking_ = getDbusConnection(destination_);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  connected_ = async_ && blocking_ && stop_fd_ >= 0;
  {
    Registry& r = registry();
    corvex::MutexLock lock(r.mu);
    r.live.erase(std::remove_if(r.live.begin(), r.live.end(),
                                [](const std::weak_ptr<DProxy>& w) { return w.expired(); }),
                 r.live.end());
    // weak_from_this gives a usable pointer only once a shared_ptr owns the proxy, which is why
    // `create` starts the workers after make_shared and the constructor does not.
    r.live.push_back(weak_from_this());
  }
  if (!connected_) return;
  worker_ = std::thread([this] { worker(); });
  SLOG_INFO("DProxy workers started. wellknown name: %s", destination_.c_str());
}

void DProxy::worker() {
  int fd = -1;
  dbus_connection_get_unix_fd(async_.get(), &fd);
  std::weak_ptr<DProxy> self = weak_from_this();
  while (!registry().workers_stop.load()) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // A failed poll, for instance one interrupted by a signal, is tried again after another look
    // at the stop flag.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    bool got = false;
    do {
      // The zero time-out reads what the socket holds without waiting. False means the connection
      // is closed.
      if (!dbus_connection_read_write(async_.get(), 0)) {
        SLOG_ERROR("DProxy connection to dbus-daemon disconnected, quit.\n");
        registry().workers_stop = true;
        return;
      }
      // Messages already buffered inside libdbus no longer make the socket readable, so all of
      // them are popped before the next poll. Otherwise a reply could lie there until more traffic
      // arrives.
      for (;;) {
        DBusMessage* raw = dbus_connection_pop_message(async_.get());
        if (!raw) break;
        corvex::bus::Message m = corvex::bus::Message::adopt(raw);
        if (m.type() == DBUS_MESSAGE_TYPE_METHOD_CALL) {
          // The connection serves no object: the Router of none answers "Introspect" and
          // every other member as unknown.
          answerUnknown(async_, m, unserved().dispatch(async_, m));
          continue;
        }
        if (m.type() != DBUS_MESSAGE_TYPE_METHOD_RETURN && m.type() != DBUS_MESSAGE_TYPE_ERROR)
          continue;
        // Taken before `m` is moved into the queue entry.
        const uint32_t serial = m.reply_serial();
        corvex::MutexLock lock(queue_mu_);
        queue_.push_back({std::make_shared<DMessage>(std::move(m), DMessage::kRead), serial});
        got = true;
      }
    } while (dbus_connection_get_dispatch_status(async_.get()) == DBUS_DISPATCH_DATA_REMAINS);
    // The worker never owns the proxy (it would have to join itself); the loop takes it.
    if (got) {
      event_loop::post([self] {
        if (auto p = self.lock()) p->drain();
      });
    }
  }
}

void DProxy::drain() {
  std::deque<Queued> batch;
  {
    corvex::MutexLock lock(queue_mu_);
    // The swap keeps the lock short and lets the worker queue more replies while the callbacks
    // run.
    batch.swap(queue_);
  }
  for (Queued& q : batch) handleReply(q.reply, q.serial);
}

void DProxy::handleReply(const DMessagePtr& reply, uint32_t serial) {
  Callback cb;
  {
    corvex::MutexLock lock(request_mu_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [serial](const Pending& p) { return p.serial == serial; });
    // A reply that comes after its request timed out finds no entry and is dropped, so the
    // callback does not run a second time.
    if (it == pending_.end()) return;
    cb = std::move(it->cb);
    pending_.erase(it);
  }
  // Outside the lock: a callback may send the next request on this proxy.
  if (cb) cb(reply);
}

bool DProxy::sendMessageWithReply(const DMessagePtr& msg, Callback cb) {
  if (!connected_) {
    SLOG_ERROR("Connection to '%s' is not established.\n", destination_.c_str());
    return false;
  }
  if (!msg) return false;
  // The lock is held across the send so that the reply cannot be matched before its entry
  // exists.
  corvex::MutexLock lock(request_mu_);
  ++request_count_;
  SLOG_DEBUG("Sending message: interface: %s destination: %s member: %s", interface_.c_str(),
             destination_.c_str(), msg->member().c_str());
  dbus_uint32_t serial = 0;
  // On a failed send no entry is made and `cb` is never run, so the caller has to act on the false
  // result.
  if (!dbus_connection_send(async_.get(), msg->message().get(), &serial)) return false;
  dbus_connection_flush(async_.get());
  pending_.push_back({serial, std::move(cb), 0});
  return true;
}

DMessagePtr DProxy::sendMessageWithReplyBlocking(const DMessagePtr& msg) {
  if (!connected_) {
    SLOG_ERROR("Connection to '%s' is not established.\n", destination_.c_str());
    return nullptr;
  }
  if (!msg) return nullptr;
  DBusPendingCall* call = nullptr;
  // libdbus can return true and still leave the call pointer null when the connection is closed,
  // so both are tested.
  if (!dbus_connection_send_with_reply(blocking_.get(), msg->message().get(), &call, -1) || !call) {
    SLOG_ERROR("[%s]return message is NULL!\n", destination_.c_str());
    return nullptr;
  }
  // This holds up the calling thread until a reply or the time-out. It waits on blocking_, which
  // the worker does not read, so the worker cannot take the reply away.
  dbus_pending_call_block(call);
  DBusMessage* raw = dbus_pending_call_steal_reply(call);
  dbus_pending_call_unref(call);
  if (!raw) {
    SLOG_ERROR("[%s]return message is NULL!\n", destination_.c_str());
    return nullptr;
  }
  corvex::bus::Message m = corvex::bus::Message::adopt(raw);
  if (m.type() == DBUS_MESSAGE_TYPE_ERROR) {
    SLOG_ERROR("[%s]return message type is DBUS_MESSAGE_TYPE_ERROR reason: %s \n",
               destination_.c_str(), m.error_name().c_str());
  }
  return std::make_shared<DMessage>(std::move(m), DMessage::kRead);
}

int DProxy::sendSignal(const DMessagePtr& msg) {
  if (!connected_) {
    SLOG_ERROR("Connection to '%s' is not established.\n", destination_.c_str());
    return -1;
  }
  if (!msg || !async_.send(msg->message())) return -1;
  async_.flush();
  return 0;
}

bool DProxy::feedDog(const std::string& path, const std::string& service, const std::string& thread,
                     int32_t countdown_s) {
  if (!connected_ || !corvex::bus::feed_dog(async_, path, service, thread, countdown_s))
    return false;
  async_.flush();
  return true;
}

DMessagePtr DProxy::makeMethodCall(const std::string& member) const {
  return DMessage::makeNewMethodCallMessage(destination_, path_, interface_, member);
}

DMessagePtr DProxy::makeSignal(const std::string& member) const {
  return DMessage::makeSignalMessage(path_, interface_, member);
}

size_t DProxy::pendingCount() {
  corvex::MutexLock lock(request_mu_);
  return pending_.size();
}

void DProxy::sweep(int max_age) {
  std::vector<Callback> expired;
  {
    corvex::MutexLock lock(request_mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // An entry starts at age 0 and the fifteenth sweep after its send ends it. The first of
      // those sweeps may come right after the send.
      if (++it->age >= max_age) {
        expired.push_back(std::move(it->cb));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Run after the lock is released, because a callback may send again on this proxy and so take
  // request_mu_.
  for (Callback& cb : expired)
    if (cb) cb(nullptr);
}

void DProxy::setRequestTimeout(int ms) {
  if (ms <= 0) return;
  // Posted because the timer and timer_started belong to the loop thread. If the sweeps have not
  // started yet, only the value is stored and startSweeps picks it up.
  event_loop::post([ms] {
    Registry& r = registry();
    {
      corvex::MutexLock lock(r.mu);
      r.timeout_ms = ms;
    }
    if (r.timer_started) {
      const int every = sweep_interval(ms);
      uv_timer_start(&r.timer, sweepAll, every, every);
    }
  });
}

void DProxy::retire(std::shared_ptr<DProxy> proxy) {
  if (!proxy) return;
  Registry& r = registry();
  corvex::MutexLock lock(r.mu);
  // This reference is dropped by a later sweep even when nothing is pending, so the caller does
  // not join the worker here under its own locks.
  r.retired.push_back(std::move(proxy));
}

void DProxy::startSweeps() {
  Registry& r = registry();
  if (r.timer_started) return;
  uv_timer_init(event_loop::loop(), &r.timer);
  int every;
  {
    corvex::MutexLock lock(r.mu);
    every = sweep_interval(r.timeout_ms);
  }
  uv_timer_start(&r.timer, sweepAll, every, every);
  r.timer_started = true;
}

void DProxy::sweepAll(uv_timer_t*) {
  Registry& r = registry();
  std::vector<std::shared_ptr<DProxy>> proxies;
  std::vector<std::shared_ptr<DProxy>> settled;
  {
    corvex::MutexLock lock(r.mu);
    // Strong references keep the proxies alive while they are swept without the registry lock.
    // Callbacks run during the sweep may create or retire proxies, and both take that lock.
    for (auto& w : r.live)
      if (auto p = w.lock()) proxies.push_back(std::move(p));
  }
  for (auto& p : proxies) p->sweep(kSweepsToTimeOut);
  {
    corvex::MutexLock lock(r.mu);
    for (auto it = r.retired.begin(); it != r.retired.end();) {
      // pendingCount takes request_mu_ while the registry lock is held, so code that holds
      // request_mu_ must not take the registry lock.
      if ((*it)->pendingCount() == 0) {
        settled.push_back(std::move(*it));
        it = r.retired.erase(it);
      } else {
        ++it;
      }
    }
  }
  // `proxies` and `settled` release their references here, on the loop thread, outside the
  // registry lock (a proxy's destructor joins its worker).
}

}  // namespace jobrelay
