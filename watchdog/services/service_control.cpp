/*
 * Checks and restarts units through the shared service helpers; a unit counts as running only at
 * status 4, so any other status gives false.
 */
#include "watchdog/services/service_control.h"

#include "common/config/service_status.h"

namespace quorvel::watchdog {

namespace {
constexpr int kRunning = 4;
}

bool SystemdServiceControl::ServicoRodando(const std::string& unit) {
  return common::ServiceGetStatus(unit, "") == kRunning;
}

bool SystemdServiceControl::Restart(const std::string& unit) {
  return common::ServiceRestart(unit);
}

}  // namespace quorvel::watchdog
