/*
 * Keeps a set of running units that tests edit and a list of the restarts asked for, both under
 * one mutex.
 */
#include "testing/watchdog/recording_service_control.h"

namespace quorvel::testing {

void RecordingServiceControl::SetRunning(const std::string& unit, bool running) {
  std::lock_guard lock(mutex_);
  if (running)
    running_.insert(unit);
  else
    running_.erase(unit);
}

bool RecordingServiceControl::ServicoRodando(const std::string& unit) {
  std::lock_guard lock(mutex_);
  return running_.count(unit) > 0;
}

bool RecordingServiceControl::Restart(const std::string& unit) {
  std::lock_guard lock(mutex_);
  // Recorded before the refusal, so refused attempts count too; the running set does not change.
  restarts_.push_back(unit);
  return !refuse_;
}

std::vector<std::string> RecordingServiceControl::Restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace quorvel::testing
