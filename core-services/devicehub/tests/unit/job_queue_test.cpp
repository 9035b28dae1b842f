// The online delegate's job queue: refusal while the cloud is away, the bridge calls of each
// job kind in order, and the callbacks they lead to. The bridge is replaced by a script; the
// workers still run on their own bus connections.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bus_fixture.h"
#include "online_delegate.h"
#include "voda_codes.h"

namespace voda {
namespace {

// Scripts the cloud bridge with lambdas that log each call to one string, then checks what the
// online delegate does with the jobs queued on it. A test queues a job on its own thread, the
// fixture's single worker makes the bridge calls, and the callbacks store results under mu and
// signal cv, on which the test waits. The device record's secret has its own lock, recordMutex,
// shared with the delegate. Gate parks the worker inside a deleteTopo job, so that the jobs queued
// behind it can be observed while they wait.
struct Outcome {
  // The -1 survives when no result callback arrives, so a missing answer cannot pass for the
  // success value 0.
  int result = -1;
  std::string step;
  int cloudCode = -1;
  bool registered = false;
};

class Gate;

class JobQueue : public corvex::test::BusFixture {
 protected:
  // Gate is not derived from the fixture but works on its protected mu, cv and gate flags.
  friend class Gate;

  void SetUp() override {
    BusFixture::SetUp();
    BridgeOps ops;
    ops.addTopo = [this](corvex::bus::Connection&, const std::string&, const std::string&,
                         const std::string& secret, int, CloudAnswer& a) {
      // The secret is logged as well, so "addTopo:fresh" proves that the job used the secret its
      // registration had just obtained.
      note("addTopo:" + secret);
      a.code = addTopoRc == 0 ? 200 : 6101;
      return addTopoRc;
    };
    ops.login = [this](corvex::bus::Connection&, const std::string&, const std::string&,
                       const std::string& secret, int, CloudAnswer& a) {
      note("login:" + secret);
      a.code = 200;
      return 0;
    };
    ops.logout = [this](corvex::bus::Connection&, const std::string&, const std::string&, int,
                        CloudAnswer& a) {
      note("logout");
      // Logout gets 520 instead of 200, yet the job must still end with 0: the bridge's return
      // value decides, not the number itself.
      a.code = 520;
      return 0;
    };
    ops.deleteTopo = [this](corvex::bus::Connection&, const std::string&, const std::string&,
                            const std::string&, int, CloudAnswer& a) {
      note("deleteTopo");
      {
        // A closed gate holds the worker inside this job, so that later jobs wait queued.
        std::unique_lock<std::mutex> lk(mu);
        // Setting the flag under mu and signalling cv is what lets Gate::entered() return.
        gateEntered = true;
        cv.notify_all();
        // The wait gives up mu while the worker is parked, so the test thread and other callbacks
        // can still lock it. With no Gate alive gateOpen is true and the job passes straight
        // through.
        cv.wait(lk, [this] { return gateOpen; });
      }
      a.code = 200;
      return 0;
    };
    ops.registerDevice = [this](corvex::bus::Connection&, const std::string& pk,
                                const std::string& dn, const std::string&, int, CloudTriple* t) {
      note("register");
      // A failed registration returns before the triple is filled in.
      if (registerRc != 0) return registerRc;
      *t = CloudTriple{pk, dn, "fresh"};
      return 0;
    };
    // The script and the record mutex are in place before initial() brings up the worker that uses
    // them.
    delegate.setBridge(ops);
    delegate.setRecordMutex(&recordMutex);
    // One worker makes the order of bridge calls predictable, and lets a single held job block the
    // whole queue.
    ASSERT_EQ(delegate.initial(conn(), 1), 0);
    // Without this each job would be answered with kCloudDisconnected before it reached the
    // bridge.
    delegate.setCloudConnected(true);
  }
  void TearDown() override {
    // Must come before the fixture's members and the bus go away, because the scripted bridge and
    // the callbacks use mu, cv and calls from the worker.
    delegate.deinitial();
    BusFixture::TearDown();
  }

  // Joins the names with single spaces, giving for example "register addTopo:fresh login:fresh".
  // It locks mu itself, so a caller must not hold that lock; the deleteTopo script therefore calls
  // it before taking mu.
  void note(const std::string& call) {
    std::lock_guard<std::mutex> lk(mu);
    calls += (calls.empty() ? "" : " ") + call;
  }

  // Queues one job and waits for its result callback.
  Outcome run(int32_t kind, const std::string& secret) {
    auto rec = std::make_shared<VodaDevicePrototype>();
    rec->productKey = "a1B2c3D4e5F";
    rec->deviceName = "dev1";
    rec->deviceSecret = secret;
    Outcome out;
    bool done = false;
    delegate.queueJob(
        kind, rec, 1000,
        [&](corvex::bus::Connection&, const JobResult& job) {
          const int result = job.code;
          const std::string& step = job.step;
          const int cloudCode = job.cloudCode;
          std::lock_guard<std::mutex> lk(mu);
          out.result = result;
          out.step = step;
          out.cloudCode = cloudCode;
          done = true;
          cv.notify_all();
        },
        0,
        [&](corvex::bus::Connection&, const DevicePtr& r, const CloudTriple& t) {
          // This is the mutex handed to the delegate in SetUp, so the secret is changed under the
          // lock the delegate uses for records.
          corvex::MutexLock<corvex::RecursiveMutex> lk(recordMutex);
          // Storing the secret is the callback's task. The addTopo and login that follow in the
          // same job read it from the record.
          r->deviceSecret = t.deviceSecret;
          out.registered = true;
        });
    std::unique_lock<std::mutex> lk(mu);
    // The predicate covers a callback that ran before the wait began; the notification alone would
    // be lost.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return done; }));
    return out;
  }

  // Declared first and so destroyed last, after mu and cv. That is why TearDown ends the
  // delegate's work explicitly instead of leaving it to the destructor.
  VodaDeviceOnlineDelegate delegate;
  corvex::RecursiveMutex recordMutex;
  std::mutex mu;
  std::condition_variable cv;
  std::string calls;
  int addTopoRc = 0;
  int registerRc = 0;
  bool gateOpen = true;
  bool gateEntered = false;
};

// The expected step is the last bridge call made: when addTopo fails, login is not tried and the
// step stays "addTopo". kJobRegisterAndLogin registers only a record without a secret, so its row
// with "s" starts at addTopo.
TEST_F(JobQueue, EachKindMakesItsBridgeCallsAndNamesItsStep) {
  const struct {
    int32_t kind;
    const char* secret;
    int addTopoRc;
    int registerRc;
    const char* calls;
    const char* step;
    int result;
    bool registered;
  } cases[] = {
      {kJobLogin, "s", 0, 0, "addTopo:s login:s", "login", 0, false},
      {kJobLogin, "s", kBridgeReplyUnreadable, 0, "addTopo:s", "addTopo", kBridgeReplyUnreadable,
       false},
      {kJobLogout, "s", 0, 0, "logout", "logout", 0, false},
      {kJobDisconnect, "s", 0, 0, "logout", "logout", 0, false},
      {kJobDeleteTopo, "s", 0, 0, "deleteTopo", "deleteTopo", 0, false},
      {kJobRegister, "", 0, 0, "register", "register", 0, true},
      {kJobRegister, "", 0, kInternal, "register", "register", kInternal, false},
      {kJobRegisterAndLogin, "", 0, 0, "register addTopo:fresh login:fresh", "login", 0, true},
      {kJobRegisterAndLogin, "", 0, kInternal, "register", "register", kInternal, false},
      {kJobRegisterAndLogin, "s", 0, 0, "addTopo:s login:s", "login", 0, false},
  };
  for (const auto& c : cases) {
    // Safe to reset between rows, since run() has returned only after the previous job's result
    // callback.
    calls.clear();
    addTopoRc = c.addTopoRc;
    registerRc = c.registerRc;
    Outcome o = run(c.kind, c.secret);
    EXPECT_EQ(calls, c.calls) << "kind " << c.kind;
    EXPECT_EQ(o.step, c.step) << "kind " << c.kind;
    EXPECT_EQ(o.result, c.result) << "kind " << c.kind;
    EXPECT_EQ(o.registered, c.registered) << "kind " << c.kind;
  }
}

// All five log-outs share one record and may be merged while they wait, but their callers must
// still be answered in the order 0 to 4.
TEST_F(JobQueue, JobsRunInTheOrderQueued) {
  auto rec = std::make_shared<VodaDevicePrototype>();
  std::vector<int> order;
  int remaining = 5;
  for (int i = 0; i < 5; ++i) {
    // The index is captured by value because the loop changes it before the worker gets to the
    // callback.
    delegate.queueJob(kJobLogout, rec, 1000, [&, i](corvex::bus::Connection&, const JobResult&) {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(i);
      if (--remaining == 0) cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return remaining == 0; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(JobQueue, AJobRefusedWhileTheCloudIsAwayAnswersBeforePushReturns) {
  delegate.setCloudConnected(false);
  auto rec = std::make_shared<VodaDevicePrototype>();
  // No lock is needed for these locals: the refusal calls back on this thread, inside queueJob().
  int result = -1;
  // "unset" tells a callback that never ran from one that reported an empty step.
  std::string step = "unset";
  delegate.queueJob(kJobLogin, rec, 1000, [&](corvex::bus::Connection&, const JobResult& job) {
    result = job.code;
    step = job.step;
  });
  EXPECT_EQ(result, kCloudDisconnected);
  // The step is empty because no bridge call was made.
  EXPECT_EQ(step, "");
  EXPECT_EQ(delegate.queueLength(), 0u);
  EXPECT_EQ(calls, "");
}

// Holds the worker inside a deleteTopo job until open() or the end of the scope.
class Gate {
 public:
  // Both flags are reset before the held job is queued. gateEntered may still be true from an
  // earlier deleteTopo job, and entered() would then return too soon.
  explicit Gate(JobQueue* q) : q_(q) {
    std::lock_guard<std::mutex> lk(q_->mu);
    q_->gateOpen = false;
    q_->gateEntered = false;
  }
  // Waits until the worker is inside the held job.
  bool entered() {
    std::unique_lock<std::mutex> lk(q_->mu);
    return q_->cv.wait_for(lk, std::chrono::seconds(10), [this] { return q_->gateEntered; });
  }
  // Opening here releases the worker even when a failed ASSERT leaves the scope early. A second
  // open() changes nothing.
  ~Gate() { open(); }
  void open() {
    std::lock_guard<std::mutex> lk(q_->mu);
    q_->gateOpen = true;
    q_->cv.notify_all();
  }

 private:
  JobQueue* q_;
};

// In the second case the log-in is answered kCloudDisconnected as soon as the disconnect is
// queued, giving {kCloudDisconnected, -1}; once the gate opens the disconnect runs as "logout" and
// ends with 0. In the third, the final plain log-in still registers first, as the record has no
// secret.
TEST_F(JobQueue, WaitingJobsOfOneDeviceCoalesceTheLatestWishWinning) {
  const struct {
    const char* name;
    std::vector<int32_t> kinds;  // queued in this order for one device behind a held job
    std::vector<int> atOnce;     // per job: its result before the held job ends (-1: none)
    std::vector<int> finally;    // per job: the result it ends with
    const char* calls;           // the device's bridge calls
  } cases[] = {
      {"the same wish runs once and answers every caller",
       {kJobLogin, kJobLogin, kJobRegisterAndLogin},
       {-1, -1, -1},
       {0, 0, 0},
       "register addTopo:fresh login:fresh"},
      {"the opposite wish replaces the waiting one",
       {kJobRegisterAndLogin, kJobDisconnect},
       {kCloudDisconnected, -1},
       {kCloudDisconnected, 0},
       "logout"},
      {"a registration still owed survives a log-out in between",
       {kJobRegisterAndLogin, kJobLogout, kJobLogin},
       {kCloudDisconnected, kCloudDisconnected, -1},
       {kCloudDisconnected, kCloudDisconnected, 0},
       "register addTopo:fresh login:fresh"},
  };
  for (const auto& c : cases) {
    // A separate record keeps the held job out of the merging among rec's jobs.
    auto held = std::make_shared<VodaDevicePrototype>();
    auto rec = std::make_shared<VodaDevicePrototype>();
    rec->productKey = "a1B2c3D4e5F";
    rec->deviceName = "dev1";
    std::vector<int> results(c.kinds.size(), -1), atOnce;
    int remaining = int(c.kinds.size());
    {
      Gate gate(this);
      delegate.queueJob(kJobDeleteTopo, held, 1000,
                        [&](corvex::bus::Connection&, const JobResult&) {
                          std::lock_guard<std::mutex> lk(mu);
                          // Drops the held job's own "deleteTopo" from the log. The only worker
                          // runs this before it starts a job of rec, so calls then holds rec's
                          // calls alone.
                          calls.clear();
                        });
      for (size_t i = 0; i < c.kinds.size(); ++i) {
        // Called without holding mu, because a replaced job is answered while the worker is held,
        // through a callback that locks mu.
        delegate.queueJob(
            c.kinds[i], rec, 1000,
            [&, i](corvex::bus::Connection&, const JobResult& job) {
              std::lock_guard<std::mutex> lk(mu);
              results[i] = job.code;
              if (--remaining == 0) cv.notify_all();
            },
            0,
            [&](corvex::bus::Connection&, const DevicePtr& r, const CloudTriple& t) {
              corvex::MutexLock<corvex::RecursiveMutex> lk(recordMutex);
              r->deviceSecret = t.deviceSecret;
            });
      }
      // Declared after gate and so released before it. In the reverse order ~Gate() would lock mu
      // while this thread still held it.
      std::lock_guard<std::mutex> lk(mu);
      atOnce = results;
    }
    EXPECT_EQ(atOnce, c.atOnce) << c.name;
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return remaining == 0; }))
        << c.name;
    EXPECT_EQ(results, c.finally) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST_F(JobQueue, AFullQueueRefusesNewWorkAtOnce) {
  delegate.setQueueLimit(2);
  std::vector<int> results(3, -1);
  int remaining = 2;
  {
    Gate gate(this);
    delegate.queueJob(kJobDeleteTopo, std::make_shared<VodaDevicePrototype>(), 1000, nullptr);
    // Once the worker holds that job it no longer counts as waiting.
    ASSERT_TRUE(gate.entered());
    for (size_t i = 0; i < results.size(); ++i) {
      // Each job gets its own record, since jobs of one record could merge and never fill the
      // queue.
      delegate.queueJob(kJobLogout, std::make_shared<VodaDevicePrototype>(), 1000,
                        [&, i](corvex::bus::Connection&, const JobResult& job) {
                          std::lock_guard<std::mutex> lk(mu);
                          results[i] = job.code;
                          // The third job is refused at once and is left out of the count;
                          // remaining covers only the two that run.
                          if (i < 2 && --remaining == 0) cv.notify_all();
                        });
    }
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(results, (std::vector<int>{-1, -1, kCloudDisconnected}));
  }
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return remaining == 0; }));
  EXPECT_EQ(results, (std::vector<int>{0, 0, kCloudDisconnected}));
}

TEST_F(JobQueue, TheWorkerReadsAwayWhatArrivesUnaskedOnItsConnection) {
  // The first job provokes an error reply nobody waits for (as a late answer to a caller that
  // left does); the second looks at what is left queued on the same connection.
  bool leftover = true;
  // Starts from an empty set of operations; the two jobs below need only deleteTopo and logout.
  BridgeOps ops;
  ops.deleteTopo = [](corvex::bus::Connection& c, const std::string&, const std::string&,
                      const std::string&, int, CloudAnswer&) {
    corvex::bus::Message m =
        corvex::bus::Message::method_call("iot.test.nobody", "/", "iot.test.nobody", "late");
    c.send(m);
    // The bus answers in order: its error for "late" is queued before this call returns.
    corvex::bus::Error err;
    c.call(corvex::bus::Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId"),
           2000, err);
    return 0;
  };
  ops.logout = [&](corvex::bus::Connection& c, const std::string&, const std::string&, int,
                   CloudAnswer&) {
    // Borrowing looks at the head of the incoming queue without removing it. The message has to be
    // returned before the connection's queue is used again.
    DBusMessage* m = dbus_connection_borrow_message(c.get());
    // leftover starts as true, so the test also fails if this job never reaches the bridge.
    leftover = m != nullptr;
    if (m) dbus_connection_return_message(c.get(), m);
    return 0;
  };
  delegate.setBridge(ops);
  auto rec = std::make_shared<VodaDevicePrototype>();
  bool done = false;
  delegate.queueJob(kJobDeleteTopo, rec, 1000, nullptr);
  delegate.queueJob(kJobLogout, rec, 1000, [&](corvex::bus::Connection&, const JobResult&) {
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return done; }));
  EXPECT_FALSE(leftover);
}

TEST(JobQueueWithoutWorkers, ZeroWorkersIsAnInvalidParameter) {
  VodaDeviceOnlineDelegate d;
  // An unconnected object is enough here, as the worker count alone makes initial() refuse.
  corvex::bus::Connection none;
  EXPECT_EQ(d.initial(none, 0), kInvalidParam);
}

}  // namespace
}  // namespace voda
