/*
 * Takes a service through start, ready, the wait for a stop and the shutdown steps, with a
 * watchdog thread alongside. Run does this on its caller's thread and blocks there until
 * RequestStop sets a flag under mutex_. The start and each shutdown step go through RunGuarded,
 * which turns an exception into a log call so that the sequence goes on. Set the start, the steps
 * and the log before Run, since they are read without a lock.
 */
#include "platform/service/service_host.h"

#include <exception>
#include <utility>

namespace quorvel::platform {

ServiceHost::ServiceHost(ServiceNotifier& notifier, Clock& clock,
                         std::optional<std::chrono::microseconds> watchdog_period)
    : notifier_(notifier), clock_(clock), watchdog_period_(watchdog_period) {}

ServiceHost::~ServiceHost() { StopWatchdog(); }

void ServiceHost::SetStart(Step start) { start_ = std::move(start); }

void ServiceHost::AddShutdownStep(std::string name, Step step) {
  shutdown_steps_.emplace_back(std::move(name), std::move(step));
}

void ServiceHost::SetFailureLog(FailureLog log) { failure_log_ = std::move(log); }

void ServiceHost::RequestStop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
}

bool ServiceHost::StopRequested() const {
  std::lock_guard lock(mutex_);
  return stop_requested_;
}

void ServiceHost::ReportFailure(const std::string& step, const std::string& message) {
  if (!failure_log_) return;
  try {
    failure_log_(step, message);
  } catch (...) {
    // A failing log must not stop the remaining steps.
  }
}

bool ServiceHost::RunGuarded(const std::string& name, const Step& step) {
  // An unset step counts as success, so a host with no start still reports ready.
  if (!step) return true;
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    ReportFailure(name, error.what());
  } catch (...) {
    ReportFailure(name, "unknown exception");
  }
  return false;
}

int ServiceHost::Run() {
  const bool started = RunGuarded("start", start_);
  if (started) {
    notifier_.Ready();
    StartWatchdog();
    std::unique_lock lock(mutex_);
    // The flag outlives the notification, so a stop requested before this wait ends it at once.
    stop_cv_.wait(lock, [this] { return stop_requested_; });
  }
  notifier_.Stopping();
  for (const auto& [name, step] : shutdown_steps_) RunGuarded(name, step);
  StopWatchdog();
  return started ? 0 : 1;
}

void ServiceHost::StartWatchdog() {
  if (!watchdog_period_ || watchdog_period_->count() <= 0) return;
  // A 30 s period gives 15 s. One of 1500 µs halves to 750, which the cast cuts to 0, so max lifts
  // it to 1 ms and the thread does not spin.
  const auto interval =
      std::max(Milliseconds(1), std::chrono::duration_cast<Milliseconds>(*watchdog_period_ / 2));
  {
    std::lock_guard lock(watchdog_mutex_);
    watchdog_stop_ = false;
  }
  watchdog_thread_ = std::jthread([this, interval] {
    std::unique_lock lock(watchdog_mutex_);
    while (!watchdog_stop_) {
      if (clock_.WaitFor(watchdog_cv_, lock, interval, [this] { return watchdog_stop_; })) break;
      try {
        notifier_.Watchdog();
      } catch (...) {
        // The next ping tries again.
      }
    }
  });
}

void ServiceHost::StopWatchdog() {
  // Nothing to do when the thread never started or was already joined, so the destructor can
  // follow Run.
  if (!watchdog_thread_.joinable()) return;
  {
    std::lock_guard lock(watchdog_mutex_);
    watchdog_stop_ = true;
  }
  watchdog_cv_.notify_all();
  watchdog_thread_.join();
}

}  // namespace quorvel::platform
