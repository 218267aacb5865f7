/*
 * Checks the loop against a fake clock, so timer cases depend on Advance calls rather than real
 * time. Handlers run on the loop's thread while assertions run on the test's, so results pass
 * through atomics, the locked event list or a RunAndWait round trip. The cases cover interval
 * timing, task order and errors, and calls made before start and during stop.
 */
#include "platform/loop/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

class MainLoopTest : public ::testing::Test {
 protected:
  void Record(const std::string& what) {
    std::lock_guard lock(mutex_);
    events_.push_back(what);
  }
  // Lets the loop look at its timers after the clock moved (a task runs before the timers, so two
  // round trips).
  void Settle() {
    loop_.RunAndWait([] {});
    loop_.RunAndWait([] {});
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  quorvel::testing::FakeClock clock_;
  MainLoop loop_{clock_};
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(MainLoopTest, TimerFiresEveryIntervalOnTheClockOnlyWhileEnabled) {
  std::atomic<int> ticks{0};
  Timer& timer = loop_.CreateTimer(1000ms, [&] { ++ticks; });
  loop_.Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(5000ms);
  Settle();
  EXPECT_EQ(ticks, 0) << "created disabled";

  timer.SetEnabled(true);
  loop_.RunAndWait([] {});
  // Due 1000 ms after enabling: 999 ms must not fire it, one more must.
  clock_.Advance(999ms);
  Settle();
  EXPECT_EQ(ticks, 0);
  clock_.Advance(1ms);
  // The tick is counted on the loop's thread, so the test polls for it instead of reading it once.
  ASSERT_TRUE(quorvel::testing::WaitUntil([&] { return ticks == 1; }));
  clock_.Advance(1000ms);
  ASSERT_TRUE(quorvel::testing::WaitUntil([&] { return ticks == 2; }));

  // A new interval restarts the count.
  timer.SetInterval(3000ms);
  // The 3000 ms count from SetInterval: nothing at 2000, the third tick at 3000.
  clock_.Advance(2000ms);
  Settle();
  EXPECT_EQ(ticks, 2);
  clock_.Advance(1000ms);
  ASSERT_TRUE(quorvel::testing::WaitUntil([&] { return ticks == 3; }));

  timer.SetEnabled(false);
  clock_.Advance(10000ms);
  Settle();
  EXPECT_EQ(ticks, 3);
  loop_.Stop();
}

TEST_F(MainLoopTest, TasksRunInOrderOnTheLoopAndAFailingOneIsReportedWithoutEndingIt) {
  std::vector<std::string> errors;
  loop_.SetErrorHandler([&](const std::exception* e) { errors.push_back(e ? e->what() : "?"); });
  loop_.Start();
  std::atomic<bool> on_loop{false};
  loop_.Post([&] { Record("first"); });
  loop_.Post([] { throw std::runtime_error("broken"); });
  // An int is no std::exception, so the handler gets nullptr and records "?".
  loop_.Post([] { throw 7; });
  loop_.Forward([&] {
    on_loop = loop_.InLoop();
    Record("second");
  });
  // Waiting for the last task means the earlier ones and their error reports are finished, so the
  // unlocked errors vector can be read below.
  loop_.RunAndWait([&] { Record("third"); });
  EXPECT_EQ(Events(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(errors, (std::vector<std::string>{"broken", "?"}));
  loop_.Stop();
  EXPECT_FALSE(loop_.Running());
}

TEST_F(MainLoopTest, WithoutARunningLoopForwardAndRunAndWaitRunAtOnceAndStopRunsWhatIsQueued) {
  loop_.Forward([&] { Record("forwarded"); });
  loop_.RunAndWait([&] { Record("waited"); });
  EXPECT_EQ(Events(), (std::vector<std::string>{"forwarded", "waited"}));

  loop_.Start();
  // Nested RunAndWait from the loop itself runs in place instead of waiting for itself.
  loop_.RunAndWait([&] {
    loop_.RunAndWait([&] { Record("nested"); });
    loop_.Post([&] { Record("queued at stop"); });
    loop_.Stop();  // from the loop: only asks
  });
  // Joins the thread, after the drain has run the task posted before the inner Stop.
  loop_.Stop();
  EXPECT_EQ(Events().back(), "queued at stop");
  EXPECT_EQ(Events()[2], "nested");
}

}  // namespace
}  // namespace quorvel::platform
