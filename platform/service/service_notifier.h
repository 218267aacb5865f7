#pragma once
// Readiness, stopping and watchdog notices to the service manager.
#include <chrono>
#include <optional>

namespace quorvel::platform {

class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  virtual void Ready() = 0;
  virtual void Stopping() = 0;
  virtual void Watchdog() = 0;
};

// sd_notify through libsystemd when the build has it, otherwise the same datagram sent by hand.
// Without NOTIFY_SOCKET every notice is a no-op.
class SystemdNotifier final : public ServiceNotifier {
 public:
  void Ready() override;
  void Stopping() override;
  void Watchdog() override;
};

// The watchdog period systemd asks for (WATCHDOG_USEC, for this process when WATCHDOG_PID is
// set), or nothing when the unit has no watchdog.
std::optional<std::chrono::microseconds> WatchdogPeriod();

}  // namespace quorvel::platform
