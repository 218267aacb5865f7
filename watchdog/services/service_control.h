#pragma once
// The service manager as the watchdog uses it, behind a narrow interface: the real one asks
// systemd, tests give a recording fake (testing/watchdog).
#include <string>

namespace quorvel::watchdog {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Whether the unit is known and running.
  virtual bool ServicoRodando(const std::string& unit) = 0;
  // Asks the manager to restart the unit; false when the request was refused.
  virtual bool Restart(const std::string& unit) = 0;
};

class SystemdServiceControl final : public ServiceControl {
 public:
  bool ServicoRodando(const std::string& unit) override;
  bool Restart(const std::string& unit) override;
};

}  // namespace quorvel::watchdog
