// The online delegate's job queue: refusal while the cloud is away, the bridge calls of each
// job kind in order, and the callbacks they lead to. The bridge is replaced by a script; the
// workers still run on their own bus connections.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bus_fixture.h"
#include "online_delegate.h"
#include "voda_codes.h"

namespace voda {
namespace {

struct Outcome {
  int result = -1;
  std::string step;
  int cloudCode = -1;
  bool registered = false;
};

class JobQueue : public corvex::test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    BridgeOps ops;
    ops.addTopo = [this](corvex::bus::Connection&, const std::string&, const std::string&,
                         const std::string& secret, int, CloudAnswer& a) {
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
      a.code = 520;
      return 0;
    };
    ops.deleteTopo = [this](corvex::bus::Connection&, const std::string&, const std::string&,
                            const std::string&, int, CloudAnswer& a) {
      note("deleteTopo");
      a.code = 200;
      return 0;
    };
    ops.registerDevice = [this](corvex::bus::Connection&, const std::string& pk,
                                const std::string& dn, const std::string&, int, CloudTriple* t) {
      note("register");
      if (registerRc != 0) return registerRc;
      *t = CloudTriple{pk, dn, "fresh"};
      return 0;
    };
    delegate.setBridge(ops);
    delegate.setRecordMutex(&recordMutex);
    ASSERT_EQ(delegate.initial(conn(), 1), 0);
    delegate.setCloudConnected(true);
  }
  void TearDown() override {
    delegate.deinitial();
    BusFixture::TearDown();
  }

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
          corvex::MutexLock<corvex::RecursiveMutex> lk(recordMutex);
          r->deviceSecret = t.deviceSecret;
          out.registered = true;
        });
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return done; }));
    return out;
  }

  VodaDeviceOnlineDelegate delegate;
  corvex::RecursiveMutex recordMutex;
  std::mutex mu;
  std::condition_variable cv;
  std::string calls;
  int addTopoRc = 0;
  int registerRc = 0;
};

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

TEST_F(JobQueue, JobsRunInTheOrderQueued) {
  auto rec = std::make_shared<VodaDevicePrototype>();
  std::vector<int> order;
  int remaining = 5;
  for (int i = 0; i < 5; ++i) {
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
  int result = -1;
  std::string step = "unset";
  delegate.queueJob(kJobLogin, rec, 1000, [&](corvex::bus::Connection&, const JobResult& job) {
    result = job.code;
    step = job.step;
  });
  EXPECT_EQ(result, kCloudDisconnected);
  EXPECT_EQ(step, "");
  EXPECT_EQ(delegate.queueLength(), 0u);
  EXPECT_EQ(calls, "");
}

TEST(JobQueueWithoutWorkers, ZeroWorkersIsAnInvalidParameter) {
  VodaDeviceOnlineDelegate d;
  corvex::bus::Connection none;
  EXPECT_EQ(d.initial(none, 0), kInvalidParam);
}

}  // namespace
}  // namespace voda
