#pragma once
// A fake clock that knows when the threads sleeping on it are due: the test moves time in steps
// and, between steps, waits until every thread whose sleep ended has gone back to sleep. Threads
// then see every step, however fast the test moves time.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>

#include "platform/clock/clock.h"

namespace quorvel::firmware::test {

class SteppedClock final : public platform::Clock {
 public:
  SteppedClock();

  platform::SystemTime Now() const override;
  platform::SteadyTime SteadyNow() const override;
  void SleepFor(platform::Milliseconds duration) override;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               platform::Milliseconds timeout, const std::function<bool()>& ready) override;

  void Advance(platform::Milliseconds step);
  // Waits (in real time, a little at most) until no sleeper is due and at least `sleepers`
  // threads sleep.
  void Settle(int sleepers);

 private:
  using Sleepers = std::multimap<int64_t, std::condition_variable*>;
  Sleepers::iterator Enter(int64_t deadline, std::condition_variable* cv);
  void Leave(Sleepers::iterator it);

  std::atomic<int64_t> wall_ms_;
  std::atomic<int64_t> steady_ms_{1'000'000};
  std::mutex mutex_;
  std::condition_variable time_moved_;
  std::condition_variable left_;
  Sleepers deadlines_;  // deadline -> the sleeper's own condition (woken when time moves)
};

}  // namespace quorvel::firmware::test
