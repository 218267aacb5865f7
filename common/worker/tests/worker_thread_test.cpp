// The worker thread: waits on its signal or interval, ends on a stop request, reports what
// escaped its body, runs its end notice once, and is joined only by its owner.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>

#include "common/worker/worker_thread.h"
#include "testing/fake_clock.h"

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;

TEST(WorkerThreadTest, WaitReturnsOnSignalOrIntervalAndClearsTheSignal) {
  testing::FakeClock clock;
  WorkerThread thread(clock);
  thread.SetInterval(0);
  EXPECT_EQ(thread.Interval(), -1);
  thread.Signal();
  thread.Signal();
  EXPECT_TRUE(thread.Wait());  // any number of signals: one wake
  thread.SetInterval(1000);
  std::atomic<int> woken{-1};
  std::jthread waiter([&] { woken = thread.Wait() ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(1000ms);
  waiter.join();
  EXPECT_EQ(woken, 0);  // the interval ran out
  thread.Signal();
  thread.ResetSignal();
  std::jthread again([&] { woken = thread.Wait() ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the dropped signal does not wake it
  clock.Advance(1000ms);
  again.join();
  EXPECT_EQ(woken, 0);
}

TEST(WorkerThreadTest, StopWakesABodyWaitingWithoutLimitAndTheOwnerJoins) {
  testing::FakeClock clock;
  WorkerThread thread(clock);
  std::atomic<int> notices{0};
  std::atomic<bool> joined_itself{false};
  thread.Start(
      [&] {
        while (!thread.StopRequested()) thread.Wait();
      },
      [](const std::exception*) { FAIL() << "no failure expected"; },
      [&] {
        thread.Join();  // on its own thread: does nothing, never deadlocks
        joined_itself = thread.OnThread();
        ++notices;
      });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(thread.Ended());
  thread.RequestStop();
  thread.Join();
  EXPECT_TRUE(thread.Ended());
  EXPECT_TRUE(joined_itself);
  EXPECT_EQ(notices, 1);
  thread.Start([] {}, {}, [&] { ++notices; });  // starts once only
  EXPECT_EQ(notices, 1);
}

TEST(WorkerThreadTest, WhatEscapesTheBodyReachesTheFailureHandlerBeforeTheEndNotice) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string expected;  // "" for an exception outside std::exception
  } cases[] = {
      {"std exception", [] { throw std::runtime_error("broken"); }, "broken"},
      {"other throw", [] { throw 42; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    WorkerThread thread(clock);
    std::string seen = "<none>";
    std::vector<std::string> order;
    thread.Start(c.body,
                 [&](const std::exception* e) {
                   seen = e != nullptr ? e->what() : "";
                   order.push_back("failure");
                 },
                 [&] { order.push_back("end"); });
    thread.Join();
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(order, (std::vector<std::string>{"failure", "end"}));
  }
}

TEST(WorkerThreadTest, AWorkerLetGoOnItsOwnThreadEndsSafely) {
  testing::FakeClock clock;
  auto thread = std::make_unique<WorkerThread>(clock);
  std::latch done(1);
  WorkerThread* raw = thread.get();
  std::unique_ptr<WorkerThread> holder = std::move(thread);
  raw->Start([] {}, {}, [&] {
    holder.reset();  // the last owner lets go on the thread itself
    done.count_down();
  });
  done.wait();
  EXPECT_EQ(holder, nullptr);
}

}  // namespace
}  // namespace quorvel::common
