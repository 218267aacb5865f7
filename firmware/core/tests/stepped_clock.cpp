/*
 * Keeps a wall time and a steady time that change only when a test calls Advance, which moves both
 * by the same step. Sleeping threads enter their deadlines in an ordered multimap, Advance wakes
 * those that are due, and Settle waits until they have left it. The mutex guards the multimap; the
 * times are atomic, so they can be read without it.
 */
#include "firmware/core/tests/stepped_clock.h"

#include "testing/fake_clock.h"

namespace quorvel::firmware::test {

using std::chrono::milliseconds;

// Starts at a fixed local date and time, so results don't depend on when the tests run.
SteppedClock::SteppedClock()
    : wall_ms_(std::chrono::duration_cast<milliseconds>(
                   testing::FakeClock::LocalTime(2026, 3, 14, 10, 0, 0).time_since_epoch())
                   .count()) {}

platform::SystemTime SteppedClock::Now() const {
  return platform::SystemTime(milliseconds(wall_ms_.load()));
}

platform::SteadyTime SteppedClock::SteadyNow() const {
  return platform::SteadyTime(milliseconds(steady_ms_.load()));
}

// The returned iterator stays valid while other threads add or remove entries, so Leave can erase
// exactly this one, even among equal deadlines.
SteppedClock::Sleepers::iterator SteppedClock::Enter(int64_t deadline,
                                                    std::condition_variable* cv) {
  std::lock_guard lock(mutex_);
  return deadlines_.emplace(deadline, cv);
}

void SteppedClock::Leave(Sleepers::iterator it) {
  std::lock_guard lock(mutex_);
  deadlines_.erase(it);
  left_.notify_all();
}

void SteppedClock::SleepFor(platform::Milliseconds duration) {
  std::unique_lock lock(mutex_);
  // Computed under the mutex that Advance also takes, so time can't move between reading it and
  // registering the deadline.
  const int64_t deadline = steady_ms_.load() + duration.count();
  auto it = deadlines_.emplace(deadline, nullptr);
  time_moved_.wait(lock, [&] { return steady_ms_.load() >= deadline; });
  deadlines_.erase(it);
  left_.notify_all();
}

// The caller holds its own lock, under which ready() is checked. The condition is tested before
// the deadline, so it wins when both are met, and a zero timeout still gets one check.
bool SteppedClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           platform::Milliseconds timeout, const std::function<bool()>& ready) {
  const int64_t deadline = steady_ms_.load() + timeout.count();
  auto it = Enter(deadline, &cv);
  bool result = false;
  // Advance wakes `cv`; the short timed wait covers a wake that comes before the wait begins.
  while (!(result = ready()) && steady_ms_.load() < deadline) cv.wait_for(lock, milliseconds(2));
  Leave(it);
  return result;
}

void SteppedClock::Advance(platform::Milliseconds step) {
  std::lock_guard lock(mutex_);
  steady_ms_ += step.count();
  wall_ms_ += step.count();
  time_moved_.notify_all();
  // The stored pointers stay valid here: WaitFor removes its entry under this mutex before it
  // returns to the owner of the condition.
  for (const auto& [deadline, cv] : deadlines_)
    if (cv && deadline <= steady_ms_.load()) cv->notify_all();
}

// The first key is the earliest deadline, so one comparison shows whether anyone is due. After 300
// ms of real time it gives up without an error, so a thread that never sleeps slows a test but
// doesn't hang it.
void SteppedClock::Settle(int sleepers) {
  std::unique_lock lock(mutex_);
  left_.wait_for(lock, milliseconds(300), [&] {
    const bool none_due = deadlines_.empty() || deadlines_.begin()->first > steady_ms_.load();
    return none_due && static_cast<int>(deadlines_.size()) >= sleepers;
  });

}

}  // namespace quorvel::firmware::test
