#pragma once
// The life of a service program: run its start, report ready, wait for a stop request, report
// stopping, then run its shutdown steps in order. Every step runs even when an earlier one
// failed; each failure goes to the failure log.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/service/service_notifier.h"

namespace quorvel::platform {

class ServiceHost {
 public:
  using Step = std::function<void()>;
  using FailureLog = std::function<void(const std::string& step, const std::string& message)>;

  // With a watchdog period, a pinger thread sends WATCHDOG=1 every half period from ready
  // until the last shutdown step has run.
  ServiceHost(ServiceNotifier& notifier, Clock& clock,
              std::optional<std::chrono::microseconds> watchdog_period = std::nullopt);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  void SetStart(Step start);
  void AddShutdownStep(std::string name, Step step);
  void SetFailureLog(FailureLog log);

  // Blocks until a stop is requested and the shutdown steps have run. Returns 0, or 1 when
  // the start failed (the shutdown steps still run, without waiting for a stop).
  int Run();

  // Thread-safe; from a signal watcher, the console or the program itself.
  void RequestStop();
  bool StopRequested() const;

 private:
  void ReportFailure(const std::string& step, const std::string& message);
  bool RunGuarded(const std::string& name, const Step& step);
  void StartWatchdog();
  void StopWatchdog();

  ServiceNotifier& notifier_;
  Clock& clock_;
  std::optional<std::chrono::microseconds> watchdog_period_;
  Step start_;
  std::vector<std::pair<std::string, Step>> shutdown_steps_;
  FailureLog failure_log_;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;

  std::mutex watchdog_mutex_;
  std::condition_variable watchdog_cv_;
  bool watchdog_stop_ = false;
  std::jthread watchdog_thread_;
};

}  // namespace quorvel::platform
