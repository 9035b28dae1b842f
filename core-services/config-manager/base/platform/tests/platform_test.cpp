/*
 * Tests the semaphore, the tick counter and the thread wrapper. The pure calculations (number of
 * tries, wrap extension, priority mapping, stack rounding) are checked against fixed values, while
 * waiting, sleeping and thread control run in real time, the latter through a small Worker
 * subclass.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "lock/semaphore.h"
#include "thread/InternalThread.h"
#include "tick.h"

namespace Maruvo::Iot::Platform {
namespace {

// The count is the time-out divided by 50, rounded up: 50 gives 1 and 51 gives 2.
TEST(SemaphoreTest, TimedWaitTriesOncePerStartedFiftyMilliseconds) {
  struct Case {
    unsigned timeout_ms;
    unsigned tries;
  } cases[] = {{1, 1}, {50, 1}, {51, 2}, {120, 3}, {150, 3}, {151, 4}};
  for (const auto& c : cases)
    EXPECT_EQ(CSemaphore::tries_for(c.timeout_ms), c.tries) << c.timeout_ms;
}

TEST(SemaphoreTest, WaitTakesAPostedCountAndFailsOnAnEmptyOne) {
  CSemaphore sem(0);
  EXPECT_FALSE(sem.wait(1));
  sem.post();
  sem.post();
  EXPECT_TRUE(sem.wait(1));
  // A time-out of 0 blocks without limit, so this line relies on the second post() still being
  // there to take.
  EXPECT_TRUE(sem.wait(0));
  EXPECT_FALSE(sem.wait(1));
}

TEST(TickTest, ExtenderKeepsGrowingAcrossTheWrap) {
  TickExtender ext;
  EXPECT_EQ(ext.extend(UINT32_MAX - 1), uint64_t(UINT32_MAX) - 1);
  EXPECT_EQ(ext.extend(UINT32_MAX), uint64_t(UINT32_MAX));
  // 3 is below the previous reading, which counts as one wrap and adds 2^32; 10 is above 3 and
  // adds no further one.
  EXPECT_EQ(ext.extend(3), (uint64_t(1) << 32) + 3);
  EXPECT_EQ(ext.extend(10), (uint64_t(1) << 32) + 10);
}

TEST(TickTest, SleepLastsAtLeastItsTickCount) {
  const uint64_t start = get_tick_count();
  tick_sleep(30);
  EXPECT_GE(get_tick_count() - start, 30u);
}

TEST(ThreadTest, FifoPriorityMapsOntoTheSystemRange) {
  struct Case {
    int p, expect;
  } cases[] = {{0, 1}, {1, 1}, {128, 99}, {500, 99}, {64, 50}};
  for (const auto& c : cases) EXPECT_EQ(CThread::fifo_priority(c.p, 1, 99), c.expect) << c.p;
}

TEST(ThreadTest, StackSizeRoundsUpToSixteenKibSteps) {
  EXPECT_EQ(CThread::stack_size_for(0), 0u);
  EXPECT_EQ(CThread::stack_size_for(1), 16384u);
  EXPECT_EQ(CThread::stack_size_for(16384), 16384u);
  EXPECT_EQ(CThread::stack_size_for(16385), 32768u);
}

class Worker : public CThread {
 public:
  Worker() : CThread("worker", kThreadPolicyNormal, 64, 0) {}
  // Stopping has to happen here, while mu, cv and the run() override still exist.
  ~Worker() override { stop(); }
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::atomic<int> turns{0};

 protected:
  void run() override {
    {
      std::lock_guard<std::mutex> l(mu);
      started = true;
    }
    cv.notify_all();
    // Testing the flag after the first turn guarantees at least one turn, even when stop() comes
    // early.
    do {
      ++turns;
      tick_sleep(1);
    } while (keep_running());
  }
};

TEST(ThreadTest, RunsUntilStoppedAndRefusesASecondStart) {
  Worker w;
  ASSERT_TRUE(w.start());
  {
    std::unique_lock<std::mutex> l(w.mu);
    // Once run() has begun, the trampoline has already stored the thread id checked below.
    w.cv.wait(l, [&] { return w.started; });
  }
  EXPECT_FALSE(w.start());
  EXPECT_TRUE(w.running());
  EXPECT_NE(w.tid(), 0);
  w.stop();
  EXPECT_FALSE(w.running());
  EXPECT_GT(w.turns.load(), 0);
  // Stopped threads may be started again.
  ASSERT_TRUE(w.start());
  w.stop();
}

}  // namespace
}  // namespace Maruvo::Iot::Platform
