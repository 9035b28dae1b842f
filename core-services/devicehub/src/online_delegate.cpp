/*
 * Runs blocking cloud calls away from the threads that ask for them. A pushed job is refused,
 * merged into a waiting one, put in its place or appended, all decided under queueMutex_; a worker
 * then pops it, releases the mutex, makes the bridge calls on its own connection and hands the
 * outcome to the job's callbacks. The queue, the count of waiting callers and the stop flag share
 * that mutex, while callbacks run with it released because they may push further jobs.
 */
#include "online_delegate.h"

#include <pthread.h>

#include <algorithm>

#include "main_connection_delegate.h"
#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

namespace {

// Holds the record mutex for its scope when one was given (the analysis cannot follow a lock
// that may be absent).
class RecordLock {
 public:
  explicit RecordLock(corvex::RecursiveMutex* m) NO_THREAD_SAFETY_ANALYSIS : m_(m) {
    if (m_) m_->lock();
  }
  ~RecordLock() NO_THREAD_SAFETY_ANALYSIS {
    if (m_) m_->unlock();
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  corvex::RecursiveMutex* m_;
};

}  // namespace

using corvex::bus::Connection;
using corvex::bus::Error;

namespace {
// Counts across the whole process, so worker names stay distinct even with several delegates or
// after a restart.
std::atomic<unsigned> g_worker_number{0};
}  // namespace

Job::~Job() { SLOG_DEBUG("VODA-JOB destroyed"); }

BridgeOps BridgeOps::real() {
  BridgeOps ops;
  ops.addTopo = cc_bridge_addTopo;
  ops.login = cc_bridge_login;
  ops.deleteTopo = cc_bridge_deleteTopo;
  ops.logout = cc_bridge_logout;
  ops.registerDevice = [](Connection& c, const std::string& pk, const std::string& name,
                          const std::string& localId, int timeout, CloudTriple* t) {
    return cc_bridge_register(c, pk, name, localId, timeout, t);
  };
  return ops;
}

VodaDeviceOnlineDelegate::VodaDeviceOnlineDelegate() : bridge_(BridgeOps::real()) {}

// Destroying a std::thread that is still joinable ends the process, so the workers must be joined
// before the members go.
VodaDeviceOnlineDelegate::~VodaDeviceOnlineDelegate() { deinitial(); }

int VodaDeviceOnlineDelegate::initial(Connection& main) { return initial(main, 1); }

int VodaDeviceOnlineDelegate::initial(Connection& main, int workers) {
  int rc = VodaModuleBase::initial(main);
  cloudConnected_.store(false);
  if (workers <= 0) return kInvalidParam;
  {
    corvex::MutexLock<corvex::Mutex> lk(queueMutex_);
    // Cleared so that the delegate can be started again after deinitial(); otherwise new workers
    // would leave at once.
    stop_ = false;
  }
  for (int i = 0; i < workers; ++i) {
    Error err;
    Connection c = Connection::open(err);
    if (!c) {
      SLOG_ERROR("Cannot create connection. DBusError: %s, %s\n", err.name(), err.message());
      continue;
    }
    // The connection moves into the thread, which is its sole user and closes it on the way out.
    workers_.emplace_back(&VodaDeviceOnlineDelegate::threadWorker, this, std::move(c));
  }
  (void)rc;
  return kOk;
}

int VodaDeviceOnlineDelegate::deinitial() {
  {
    corvex::MutexLock<corvex::Mutex> lk(queueMutex_);
    // Set under the mutex so that a worker between testing stop_ and starting to wait cannot miss
    // the wake-up.
    stop_ = true;
  }
  queueCv_.notify_all();
  // The joins happen without queueMutex_, which a worker needs in order to see stop_ and leave. A
  // job that is already running is finished first.
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  {
    corvex::MutexLock<corvex::Mutex> lk(queueMutex_);
    queue_.clear();
    waiting_ = 0;
  }
  return VodaModuleBase::deinitial();
}

void VodaDeviceOnlineDelegate::refuse(const JobPtr& job) {
  corvex::MutexLock<corvex::Mutex> lk(callbackMutex_);
  if (job->resultCallback) {
    JobResult r;
    r.record = job->record;
    r.code = kCloudDisconnected;
    r.userValue = job->userValue;
    job->resultCallback(conn_, r);
    // Dropping the callback keeps the job from answering twice and releases what the callback
    // captured.
    job->resultCallback = nullptr;
  }
}

namespace {
bool is_login(int32_t kind) { return kind == kJobLogin || kind == kJobRegisterAndLogin; }
bool is_state_job(int32_t kind) {
  return is_login(kind) || kind == kJobLogout || kind == kJobDisconnect;
}
}  // namespace

int VodaDeviceOnlineDelegate::pushJob(const JobPtr& job) {
  if (!job) return kOk;
  if (!cloudConnected_.load()) {
    SLOG_WARN("CloudDisconnected, VODA refuses register online");
    refuse(job);
    return kOk;
  }
  JobPtr refused;
  bool queued = false;
  size_t limit = 0;
  {
    corvex::MutexLock<corvex::Mutex> lk(queueMutex_);
    SLOG_DEBUG("Got lock, pushing into queue");
    JobPtr* same = nullptr;
    if (job->record && is_state_job(job->kind)) {
      // Only waiting jobs are searched. One that a worker has already popped is past merging, so a
      // second job for its record is queued behind it. Records are compared by pointer, not by
      // name.
      for (JobPtr& q : queue_) {
        if (q->record == job->record && is_state_job(q->kind)) {
          same = &q;
          break;
        }
      }
    }
    limit = queueLimit_;
    // This comes before merging and replacing, so a full queue refuses even a job that would not
    // lengthen it. The limit counts callers, not jobs: one log-in with three waiters uses three
    // places.
    if (waiting_ >= queueLimit_) {
      refused = job;
    } else if (!same) {
      queue_.push_back(job);
      ++waiting_;
      queued = true;
    } else if (is_login((*same)->kind) == is_login(job->kind)) {
      // The same wish again: one run answers both, the earlier caller first.
      Job& kept = **same;
      // The kind is only ever raised: a plain log-in becomes register-and-log-in, but a plain
      // log-in joining later does not take the registration away.
      if (job->kind == kJobRegisterAndLogin) kept.kind = kJobRegisterAndLogin;
      if (!kept.registerCallback) kept.registerCallback = std::move(job->registerCallback);
      kept.timeout = std::max(kept.timeout, job->timeout);
      ++kept.waiters;
      JobResultCallback first = std::move(kept.resultCallback);
      JobResultCallback then = std::move(job->resultCallback);
      const int32_t firstValue = kept.userValue, thenValue = job->userValue;
      // Both callbacks are captured by value because the job's own slot is overwritten. A third
      // caller wraps this wrapper again, so the answers still go out in order, each with its own
      // userValue.
      kept.resultCallback = [first, then, firstValue, thenValue](Connection& c,
                                                                 const JobResult& r) {
        JobResult x = r;
        x.userValue = firstValue;
        if (first) first(c, x);
        x.userValue = thenValue;
        if (then) then(c, x);
      };
      ++waiting_;
      queued = true;
    } else {
      // The opposite wish: the later one wins, the earlier one is refused.
      // A registration still owed travels with the wish that replaces it (a log-out keeps
      // the register callback, so that a log-in replacing the log-out still registers).
      const bool owed = (*same)->kind == kJobRegisterAndLogin || (*same)->registerCallback;
      if (!job->registerCallback) job->registerCallback = std::move((*same)->registerCallback);
      if (is_login(job->kind) && owed) job->kind = kJobRegisterAndLogin;
      refused = std::move(*same);
      *same = job;
      // The newcomer adds one caller and the replaced job takes all of its own with it: 5 waiting,
      // with a replaced job of 3 waiters, gives 5 + 1 - 3 = 3. The new job keeps the old one's
      // place in the queue.
      waiting_ = waiting_ + 1 - refused->waiters;
      queued = true;
    }
  }
  if (refused == job) SLOG_WARN("Cloud job queue is full (%zu waiting), job refused", limit);
  if (queued) queueCv_.notify_one();
  // Called after the mutex is released, since the callback may take other locks or push a job
  // itself.
  if (refused) refuse(refused);
  return kOk;
}

int VodaDeviceOnlineDelegate::queueJob(int32_t kind, const DevicePtr& record, int32_t timeout,
                                       JobResultCallback result, int32_t userValue,
                                       JobRegisterCallback reg) {
  auto job = std::make_shared<Job>();
  job->record = record;
  job->kind = kind;
  job->timeout = timeout;
  job->resultCallback = std::move(result);
  job->registerCallback = std::move(reg);
  job->userValue = userValue;
  return pushJob(job);
}

void VodaDeviceOnlineDelegate::setQueueLimit(size_t n) {
  corvex::MutexLock<corvex::Mutex> lk(queueMutex_);
  // Lowering the limit drops nothing already queued; it only makes later pushes fail, and 0
  // refuses all of them.
  queueLimit_ = n;
}

size_t VodaDeviceOnlineDelegate::queueLength() {
  corvex::MutexLock<corvex::Mutex> lk(queueMutex_);
  // Counts jobs, so three merged callers show up as one here but as three against the limit.
  return queue_.size();
}

void VodaDeviceOnlineDelegate::runJob(Connection& conn, const JobPtr& job) {
  if (!job || !job->record) return;
  std::string pk, dn, secret, localId;
  {
    // The main thread may change the record meanwhile; the calls work on a consistent copy.
    RecordLock lk(recordMutex_);
    pk = job->record->productKey;
    dn = job->record->deviceName;
    secret = job->record->deviceSecret;
    localId = job->record->localId;
  }
  auto result = [&](int rc, const std::string& step, const CloudAnswer& a) {
    if (!job->resultCallback) return;
    JobResult r;
    r.record = job->record;
    r.code = rc;
    r.userValue = job->userValue;
    // The step is the last bridge call made, and it is filled in on success too; the code tells
    // whether it failed.
    r.step = step;
    r.cloudCode = a.code;
    r.cloudMessage = a.message;
    job->resultCallback(conn, r);
  };
  auto login = [&]() {
    CloudAnswer a;
    // The log-in is tried only after addTopo succeeds, so each run reports exactly one result. The
    // identity is captured by reference, which lets the registering case below refresh it first.
    int rc = bridge_.addTopo(conn, pk, dn, secret, job->timeout, a);
    if (rc != kOk) return result(rc, "addTopo", a);
    CloudAnswer b;
    rc = bridge_.login(conn, pk, dn, secret, job->timeout, b);
    result(rc, "login", b);
  };

  switch (job->kind) {
    case kJobLogin:
      login();
      break;
    case kJobLogout:
    case kJobDisconnect: {
      CloudAnswer a;
      int rc = bridge_.logout(conn, pk, dn, job->timeout, a);
      result(rc, "logout", a);
      break;
    }
    case kJobRegister: {
      CloudTriple t;
      int rc = bridge_.registerDevice(conn, pk, dn, localId, job->timeout, &t);
      if (rc == kOk && job->registerCallback) {
        job->registerCallback(conn, job->record, t);
        job->registerCallback = nullptr;
      }
      result(rc, "register", CloudAnswer());
      break;
    }
    case kJobDeleteTopo: {
      CloudAnswer a;
      int rc = bridge_.deleteTopo(conn, pk, dn, secret, job->timeout, a);
      result(rc, "deleteTopo", a);
      break;
    }
    case kJobRegisterAndLogin: {
      // A record that already has a secret skips registration, and its register callback is not
      // called.
      if (secret.empty()) {
        CloudTriple t;
        int rc = bridge_.registerDevice(conn, pk, dn, localId, job->timeout, &t);
        if (rc != kOk) {
          result(rc, "register", CloudAnswer());
          break;
        }
        if (job->registerCallback) job->registerCallback(conn, job->record, t);
        // The values are read back from the record, not from t, so the log-in uses what the
        // register callback stored there. The lock ends with this block and is not held during the
        // blocking log-in.
        RecordLock lk(recordMutex_);
        pk = job->record->productKey;
        dn = job->record->deviceName;
        secret = job->record->deviceSecret;
      }
      login();
      break;
    }
    default:
      SLOG_ERROR("Unknown job kind %d", job->kind);
      break;
  }
}

namespace {

// The worker's connection owns no name and asks for no signals, yet messages still arrive on
// it: chiefly the bus daemon's errors for late answers whose caller has left. Left unread they
// pile up, and every blocking call scans them; they are read and dropped between jobs.
void drain(Connection& conn) {
  DBusConnection* c = conn.get();
  if (!c) return;
  // A timeout of 0 reads what has arrived without waiting; popping alone only returns messages
  // that were already read.
  dbus_connection_read_write(c, 0);
  while (DBusMessage* m = dbus_connection_pop_message(c)) dbus_message_unref(m);
}

}  // namespace

void VodaDeviceOnlineDelegate::threadWorker(Connection conn) {
  const unsigned n = g_worker_number.fetch_add(1);
  const std::string name = "thread_worker_" + std::to_string(n);
  // Linux allows 15 characters plus the terminator and rejects longer names. The prefix has 14, so
  // worker 12 shows as "thread_worker_1" while the full name is still used below.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());

  queueMutex_.lock();
  for (;;) {
    while (!stop_ && queue_.empty()) queueCv_.wait(queueMutex_);
    SLOG_DEBUG("Thread worker received signal, queue length: %u", unsigned(queue_.size()));
    if (stop_) break;
    while (!queue_.empty() && !stop_) {
      JobPtr job = queue_.front();
      queue_.pop_front();
      // Lowered in the same locked step as the pop, so waiting_ always matches the jobs in the
      // queue.
      waiting_ -= job->waiters;
      // Pushers and other workers go on while the job runs. With several workers, jobs leave the
      // queue in order but may overlap in time.
      queueMutex_.unlock();
      drain(conn);
      corvex::bus::feed_dog(conn, kServicePath, kServiceName, name, 60);
      runJob(conn, job);
      corvex::bus::feed_dog(conn, kServicePath, kServiceName, name, -1);
      conn.flush();
      // Releases the job and whatever its callbacks captured before the mutex is taken again;
      // otherwise that would happen at the end of the loop body, with the mutex held.
      job.reset();
      drain(conn);
      queueMutex_.lock();
      SLOG_DEBUG("Post loop, queue length: %u", unsigned(queue_.size()));
    }
  }
  queueMutex_.unlock();
  corvex::bus::feed_dog(conn, kServicePath, kServiceName, name, -1);
  conn.flush();
  conn.close();
}

}  // namespace voda
