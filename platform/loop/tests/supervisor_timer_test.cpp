/*
 * Checks which interval the supervisor timer takes after each kind of pass and when it stays off.
 * The first three cases leave the loop unstarted and call Tick on the test's own thread, where
 * Finish also runs at once, so the timer can be read right after each call. The last case starts
 * the loop and moves the fake clock to reach the ticks.
 */
#include "platform/loop/supervisor_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using Outcome = SupervisorTimer::Outcome;

// Three different values, so an interval read back tells which of first, regular or retry was
// used.
constexpr SupervisorTicks kTicks{500ms, 10000ms, 3000ms};

class SupervisorTimerTest : public ::testing::Test {
 protected:
  quorvel::testing::FakeClock clock_;
  MainLoop loop_{clock_};
  std::atomic<int> passes_{0};
  std::atomic<Outcome> next_{Outcome::kGood};
  std::atomic<bool> stopping_{false};
  // Declared last, so it is destroyed first: its destructor switches off a timer that loop_ owns.
  SupervisorTimer supervisor_{loop_, kTicks,
                              [this] {
                                ++passes_;
                                return next_.load();
                              },
                              [this] { return stopping_.load(); }};
};

// Each tick's interval follows the outcome of the pass before it.
TEST_F(SupervisorTimerTest, FirstThenRegularAfterAGoodPassAndRetryAfterAFailedOne) {
  EXPECT_FALSE(supervisor_.timer().Enabled()) << "off until started";
  supervisor_.Start();
  EXPECT_TRUE(supervisor_.timer().Enabled());
  EXPECT_EQ(supervisor_.timer().Interval(), 500ms);

  struct Case {
    Outcome outcome;
    Milliseconds next;
  };
  // The repeated failure shows that retry stays at 3000 ms rather than growing, and the last good
  // pass brings back 10000.
  for (const Case c : {Case{Outcome::kGood, 10000ms}, Case{Outcome::kFailed, 3000ms},
                       Case{Outcome::kFailed, 3000ms}, Case{Outcome::kGood, 10000ms}}) {
    next_ = c.outcome;
    supervisor_.Tick();
    EXPECT_EQ(supervisor_.timer().Interval(), c.next);
    EXPECT_TRUE(supervisor_.timer().Enabled());
  }
  EXPECT_EQ(passes_, 4);

  // A pass that throws counts as failed, and the fault still reaches the loop's handler.
  SupervisorTimer throwing(loop_, kTicks, []() -> Outcome { throw std::runtime_error("x"); });
  throwing.Start();
  EXPECT_THROW(throwing.Tick(), std::runtime_error);
  EXPECT_EQ(throwing.timer().Interval(), 3000ms);
  EXPECT_TRUE(throwing.timer().Enabled());
}

TEST_F(SupervisorTimerTest, APendingPassKeepsTheTimerOffUntilItsWorkFinishes) {
  supervisor_.Start();
  next_ = Outcome::kPending;
  supervisor_.Tick();
  EXPECT_FALSE(supervisor_.timer().Enabled());
  supervisor_.Finish(false);
  EXPECT_TRUE(supervisor_.timer().Enabled());
  EXPECT_EQ(supervisor_.timer().Interval(), 3000ms);

  supervisor_.Tick();
  supervisor_.Stop();
  // Rearm still sets the 10000 ms interval here, but the stopped flag keeps the timer off.
  supervisor_.Finish(true);  // late: the program is stopping
  EXPECT_FALSE(supervisor_.timer().Enabled());
}

TEST_F(SupervisorTimerTest, WhileStoppingNoPassRunsAndTheTimerStaysOff) {
  supervisor_.Start();
  // This acts through the callback, Stop below through the supervisor's own flag; either one
  // blocks the pass.
  stopping_ = true;
  supervisor_.Tick();
  EXPECT_EQ(passes_, 0);
  stopping_ = false;
  supervisor_.Stop();
  supervisor_.Tick();
  EXPECT_EQ(passes_, 0);
  EXPECT_FALSE(supervisor_.timer().Enabled());
}

TEST_F(SupervisorTimerTest, OnTheRunningLoopTheTicksComeAtTheirTimes) {
  loop_.Start();
  supervisor_.Start();
  auto advance_to_pass = [&](Milliseconds before, int pass) {
    // Goes to 1 ms short of the tick, then makes two round trips, because a queued task runs
    // before the loop looks at its timers.
    clock_.Advance(before - 1ms);
    loop_.RunAndWait([] {});
    loop_.RunAndWait([] {});
    EXPECT_EQ(passes_, pass - 1);
    clock_.Advance(1ms);
    EXPECT_TRUE(quorvel::testing::WaitUntil([&] { return passes_ == pass; })) << pass;
  };
  advance_to_pass(500ms, 1);
  next_ = Outcome::kFailed;
  advance_to_pass(10000ms, 2);
  advance_to_pass(3000ms, 3);
  loop_.Stop();
}

}  // namespace
}  // namespace quorvel::platform
