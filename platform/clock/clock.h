#pragma once
// Injectable time: every time-out, timer, sleep and date in the programs goes through a Clock,
// so tests can run minutes of rules in milliseconds with testing::FakeClock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace quorvel::platform {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Milliseconds = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time (UTC time point; local-time conversion goes through the process time zone).
  virtual SystemTime Now() const = 0;
  // Monotonic time for intervals and time-outs.
  virtual SteadyTime SteadyNow() const = 0;
  virtual void SleepFor(Milliseconds duration) = 0;

  // Waits on `cv` until `ready()` holds or `timeout` of this clock's steady time has passed.
  // Returns ready(). The lock must be held by the caller, as with std::condition_variable.
  virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       Milliseconds timeout, const std::function<bool()>& ready) = 0;
};

class SystemClock final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  void SleepFor(Milliseconds duration) override;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Milliseconds timeout,
               const std::function<bool()>& ready) override;
};

// The process-wide real clock.
Clock& RealClock();

// Sleeps on `clock` for `duration`, waking early when `stop` is requested. Returns true when it
// woke because of the stop request.
bool SleepUnlessStopped(Clock& clock, Milliseconds duration, std::stop_token stop);

}  // namespace quorvel::platform
