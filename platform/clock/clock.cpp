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

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace quorvel::platform
