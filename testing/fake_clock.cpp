/*
 * Keeps wall time and steady time as two atomic millisecond counters that move only through
 * Advance and SetNow. Sleeping and waiting threads take a deadline from the steady counter and
 * poll it in short real pauses, so Advance needs no notification to wake them. A test should call
 * AwaitWaiters before Advance: a thread that starts waiting afterwards counts its deadline from
 * the advanced time and stays blocked.
 */
#include "testing/fake_clock.h"

#include <thread>

namespace quorvel::testing {
namespace {

using namespace std::chrono;
constexpr auto kPoll = milliseconds(1);

// Counts the thread as a waiter for the scope's lifetime, so every return path and exception takes
// it off again.
struct WaiterCount {
  explicit WaiterCount(std::atomic<int>& n) : n_(n) { ++n_; }
  ~WaiterCount() { --n_; }
  std::atomic<int>& n_;
};

}  // namespace

FakeClock::FakeClock() : FakeClock(LocalTime(2026, 3, 14, 10, 0, 0)) {}

FakeClock::FakeClock(platform::SystemTime start)
    : wall_ms_(duration_cast<milliseconds>(start.time_since_epoch()).count()) {}

platform::SystemTime FakeClock::Now() const {
  return platform::SystemTime(milliseconds(wall_ms_.load()));
}

platform::SteadyTime FakeClock::SteadyNow() const {
  return platform::SteadyTime(milliseconds(steady_ms_.load()));
}

void FakeClock::SleepFor(platform::Milliseconds duration) {
  WaiterCount count(waiters_);
  // Measured on steady time, so SetNow neither wakes nor delays a sleeper. Started at 1000000 with
  // 500 ms, it ends once the counter reaches 1000500.
  const int64_t deadline = steady_ms_.load() + duration.count();
  while (steady_ms_.load() < deadline) std::this_thread::sleep_for(kPoll);
}

bool FakeClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        platform::Milliseconds timeout, const std::function<bool()>& ready) {
  WaiterCount count(waiters_);
  const int64_t deadline = steady_ms_.load() + timeout.count();
  while (!ready()) {
    // A condition that became true by the deadline still counts as success.
    if (steady_ms_.load() >= deadline) return ready();
    // Releases the caller's lock during the pause, so another thread can change what ready()
    // reads; the lock is held again for each check.
    cv.wait_for(lock, kPoll);
  }
  return true;
}

void FakeClock::Advance(platform::Milliseconds step) {
  steady_ms_ += step.count();
  wall_ms_ += step.count();
}

void FakeClock::SetNow(platform::SystemTime now) {
  wall_ms_ = duration_cast<milliseconds>(now.time_since_epoch()).count();
}

platform::SystemTime FakeClock::LocalTime(int year, int month, int day, int hour, int minute,
                                          int second, int millisecond) {
  return platform::TDateTime::FromParts({year, month, day, hour, minute, second, millisecond})
      .ToSystemTimeFromLocal();
}

bool FakeClock::AwaitWaiters(int count) const {
  // Uses the real clock, since the fake one may stand still while the test waits here.
  const auto until = steady_clock::now() + seconds(5);
  while (waiters_.load() < count) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace quorvel::testing
