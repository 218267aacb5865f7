#pragma once
// A clock that moves only when a test says so. Threads that sleep or wait on it wake when the
// test advances it past their deadline (or when their condition holds).
#include <atomic>
#include <chrono>

#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"

namespace quorvel::testing {

class FakeClock final : public platform::Clock {
 public:
  // Starts at a fixed local date so tests are repeatable.
  FakeClock();
  explicit FakeClock(platform::SystemTime start);

  platform::SystemTime Now() const override;
  platform::SteadyTime SteadyNow() const override;
  void SleepFor(platform::Milliseconds duration) override;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               platform::Milliseconds timeout, const std::function<bool()>& ready) override;

  void Advance(platform::Milliseconds step);
  // Moves the wall clock only (a clock set by the operator); steady time is untouched.
  void SetNow(platform::SystemTime now);
  // The local time of the given parts (process time zone).
  static platform::SystemTime LocalTime(int year, int month, int day, int hour = 0, int minute = 0,
                                        int second = 0, int millisecond = 0);

  // Number of threads currently sleeping or waiting on this clock.
  int Waiters() const { return waiters_.load(); }
  // Blocks (in real time, up to 5 s) until at least `count` threads wait on this clock.
  bool AwaitWaiters(int count) const;

 private:
  std::atomic<int64_t> wall_ms_;
  std::atomic<int64_t> steady_ms_{1'000'000};
  std::atomic<int> waiters_{0};
};

}  // namespace quorvel::testing
