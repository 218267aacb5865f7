/*
 * Checks that the fake clock wakes waiting threads when a test advances it far enough or their
 * condition is notified, and that day counts convert to calendar parts and back. The waiter runs
 * on its own thread, and AwaitWaiters comes before any advance, so that the wait's deadline is set
 * before time moves.
 */
#include "testing/fake_clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/clock/date_time.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleeperWakesOnlyWhenAdvancedPastDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.SleepFor(1000ms);
    woke = true;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(999ms);
  // Real time gives a sleeper woken too early the chance to set the flag.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.Advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, WaitForReturnsWhenConditionHoldsOrTimeoutPasses) {
  FakeClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    std::unique_lock lock(m);
    result = clock.WaitFor(cv, lock, 500ms, [&] { return flag; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(500ms);
  waiter.join();
  EXPECT_EQ(result, 0);

  std::thread waiter2([&] {
    std::unique_lock lock(m);
    result = clock.WaitFor(cv, lock, 500ms, [&] { return flag; }) ? 1 : 0;
  });
  // The clock does not move from here on, so a result of 1 can only come from the condition.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  {
    std::lock_guard lock(m);
    flag = true;
  }
  cv.notify_all();
  waiter2.join();
  EXPECT_EQ(result, 1);
}

TEST(DateTime, DayCountRoundTripsThroughParts) {
  struct Case {
    platform::DateParts parts;
    // Days since 30 December 1899, the time as a fraction: 06:00 gives .25, noon .5.
    double days;
  } cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{2026, 12, 17, 12, 0, 0, 0}, 46373.5},
      {{2000, 2, 29, 6, 0, 0, 0}, 36585.25},
  };
  for (const auto& c : cases) {
    const auto dt = platform::TDateTime::FromParts(c.parts);
    EXPECT_DOUBLE_EQ(dt.Value(), c.days);
    EXPECT_EQ(dt.ToParts(), c.parts);
  }
  // The last millisecond of a day must not round into the next day.
  const platform::DateParts ms{2021, 7, 4, 23, 59, 59, 999};
  EXPECT_EQ(platform::TDateTime::FromParts(ms).ToParts(), ms);
}

}  // namespace
}  // namespace quorvel::testing
