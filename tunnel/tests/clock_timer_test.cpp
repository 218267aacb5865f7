/*
 * Checks timers that take their deadlines from a clock passed to them, using a fake clock and a
 * real asio loop. A test sets an expiry, starts a wait, moves the clock and then calls Run;
 * handlers execute only inside Run and leave their outcome in `events`. The comparisons there
 * cover firing order, cancelling and discarding.
 */
#include "tunnel/clock_timer.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "testing/fake_clock.h"

namespace quorvel::tunnel {
namespace {

using Ms = std::chrono::milliseconds;

struct ClockTimers : ::testing::Test {
  // Runs the loop's handlers for a moment of real time.
  void Run() {
    // Once run_for has run out of work the io_context counts as stopped, and a further run would
    // return at once; restart clears that state.
    io.restart();
    io.run_for(Ms(30));
  }
  // The name is captured by value, since the handler runs after the call to Record has ended.
  ClockTimerQueue::Handler Record(std::string name) {
    return [this, name](const asio::error_code& ec) {
      events.push_back(name + (ec == asio::error::operation_aborted ? " aborted" : " fired"));
    };
  }

  testing::FakeClock clock;
  asio::io_context io;
  ClockTimerQueue queue{io.get_executor(), clock, Ms(1)};
  std::vector<std::string> events;
};

TEST_F(ClockTimers, FireInDeadlineOrderOnlyWhenTheClockGetsThere) {
  ClockTimer late(queue), early(queue), now(queue);
  // Armed in the reverse order of their deadlines, so the expected order cannot come from the
  // order of arming.
  late.ExpiresAfter(Ms(60'000));
  late.AsyncWait(Record("late"));
  early.ExpiresAfter(Ms(1'000));
  early.AsyncWait(Record("early"));
  now.ExpiresAfter(Ms(0));
  now.AsyncWait(Record("now"));
  Run();
  EXPECT_EQ(events, (std::vector<std::string>{"now fired"}));

  clock.Advance(Ms(999));
  Run();
  EXPECT_EQ(events.size(), 1u) << "one millisecond short";
  // One step passes both remaining deadlines (1,000 and 60,000 ms), and the earlier one must still
  // fire first.
  clock.Advance(Ms(120'000));
  Run();
  EXPECT_EQ(events, (std::vector<std::string>{"now fired", "early fired", "late fired"}));
  EXPECT_EQ(queue.Pending(), 0u);
}

TEST_F(ClockTimers, NewExpiryCancelAndDestructionAbortThePendingWait) {
  {
    ClockTimer timer(queue), dropped(queue);
    timer.ExpiresAfter(Ms(10));
    timer.AsyncWait(Record("first"));
    timer.ExpiresAfter(Ms(20));  // as with an asio timer: the pending wait is cancelled
    timer.AsyncWait(Record("second"));
    dropped.ExpiresAfter(Ms(30));
    dropped.AsyncWait(Record("dropped"));
    // Reaches the second expiry of 20 ms but not the 30 ms of `dropped`, which is still pending
    // when the block destroys it.
    clock.Advance(Ms(20));
    Run();
    timer.Cancel();  // nothing pending any more
    timer.ExpiresAfter(Ms(10));
    timer.AsyncWait(Record("third"));
    timer.Cancel();
  }
  // The timers are gone by now, yet their aborted handlers must still be delivered, in the order
  // of the cancellations.
  Run();
  EXPECT_EQ(events, (std::vector<std::string>{"first aborted", "second fired", "third aborted",
                                              "dropped aborted"}));

  ClockTimer pending(queue);
  pending.ExpiresAfter(Ms(10));
  pending.AsyncWait(Record("at the end"));
  queue.CancelAll();
  Run();
  EXPECT_EQ(events.back(), "at the end aborted");
  EXPECT_EQ(queue.Pending(), 0u);
}

TEST_F(ClockTimers, DiscardDropsThePendingWaitWithoutRunningIt) {
  ClockTimer timer(queue), other(queue);
  timer.ExpiresAfter(Ms(10));
  timer.AsyncWait(Record("discarded"));
  other.ExpiresAfter(Ms(10));
  other.AsyncWait(Record("other"));
  // Unlike Cancel, Discard never calls the handler, not even with an error; `other` shows that a
  // wait with the same deadline is left alone.
  timer.Discard();
  timer.Discard();  // nothing pending any more
  EXPECT_EQ(queue.Pending(), 1u);
  clock.Advance(Ms(10));
  Run();
  EXPECT_EQ(events, (std::vector<std::string>{"other fired"}));

  timer.ExpiresAfter(Ms(10));  // still usable
  timer.AsyncWait(Record("again"));
  clock.Advance(Ms(10));
  Run();
  EXPECT_EQ(events, (std::vector<std::string>{"other fired", "again fired"}));
}

}  // namespace
}  // namespace quorvel::tunnel
