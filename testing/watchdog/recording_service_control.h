#pragma once
// A service manager that records the restarts asked of it.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "watchdog/services/service_control.h"

namespace quorvel::testing {

class RecordingServiceControl final : public watchdog::ServiceControl {
 public:
  // Units not set running are known but stopped.
  void SetRunning(const std::string& unit, bool running = true);
  // The manager refuses restarts from now on.
  void RefuseRestarts() { refuse_ = true; }

  bool ServicoRodando(const std::string& unit) override;
  bool Restart(const std::string& unit) override;

  std::vector<std::string> Restarts() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> running_;
  std::vector<std::string> restarts_;
  bool refuse_ = false;
};

}  // namespace quorvel::testing
