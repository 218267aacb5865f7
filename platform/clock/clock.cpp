/*
 * Implements the real clock on the standard library's waits, plus a stoppable sleep that works
 * with any Clock.
 */
#include "platform/clock/clock.h"

#include <thread>

namespace quorvel::platform {

void SystemClock::SleepFor(Milliseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

bool SystemClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          Milliseconds timeout, const std::function<bool()>& ready) {
  return cv.wait_for(lock, timeout, ready);
}

bool SleepUnlessStopped(Clock& clock, Milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable cv;
  // If stop was already requested, this callback runs at once on the calling thread and takes the
  // mutex, so the lock below must come later.
  std::stop_callback wake(stop, [&] {
    std::lock_guard lock(mutex);
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  return clock.WaitFor(cv, lock, duration, [&] { return stop.stop_requested(); });
}

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace quorvel::platform
