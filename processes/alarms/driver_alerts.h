#pragma once
// Text alerts the alarm rules send to a driver's terminal: a device command built from the
// vehicle state and the rules' alert command, handed to the sector thread, which sends it on.
#include <functional>
#include <string>

#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "processes/rules/controle_regras_alarmes.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes {

using contracts::TipoGeoReferenciamento_Intf::TComandoDispositivo;

// The command of an alert: the vehicle's device, identifier "10", a two-minute time-out.
TComandoDispositivo ComandoAlertaMotorista(const TVeiculoRegra& veiculo, const std::string& texto,
                                           int codigo_comando, const std::string& parametros);

class DriverAlerts final : public RuleActions {
 public:
  // Answers false when no sector thread took the command (none running, or sectors are off).
  using Send = std::function<bool(const TComandoDispositivo&)>;
  DriverAlerts(Send send, common::TQuorvelLogger& log) : send_(std::move(send)), log_(log) {}
  // The controller whose alert command code and parameters the commands carry.
  void Bind(const TControleRegrasAlarmes& controller) { controller_ = &controller; }
  void EnviarAlertaMotorista(TVeiculoRegra& veiculo, const std::string& texto) override;

 private:
  Send send_;
  common::TQuorvelLogger& log_;
  const TControleRegrasAlarmes* controller_ = nullptr;
};

}  // namespace quorvel::processes
