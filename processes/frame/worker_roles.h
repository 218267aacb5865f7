#pragma once
// What the main data module and the dispatcher ask of the workers of the table that join it
// later: each worker class implements the interface of its role, and the caller finds it on the
// object running in the row at the time (none running: the caller logs what is not done).
#include <cstdint>
#include <string>

#include "contracts/generated/ServidorDataBase_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "platform/clock/date_time.h"

namespace quorvel::processes {

// ThrSetores.
class SectorIntake {
 public:
  virtual ~SectorIntake() = default;
  virtual void AdicionarMacro(const contracts::ServidorDataBase_Intf::TListaSetores& sectors) = 0;
  // Periodic positions (the periodic-position pump, the alarm thread after a history download).
  virtual void AdicionarPeriodico(
      const contracts::TipoGeoReferenciamento_Intf::ListaPontoPeriodico& positions) = 0;
  // A driver-display command of the alarm rules, sent to "DBClient" by the sector thread.
  virtual void EnviarAlertaMotorista(
      const contracts::TipoGeoReferenciamento_Intf::TComandoDispositivo& command) = 0;
};

// ThrRotas.
class RouteWork {
 public:
  virtual ~RouteWork() = default;
  virtual void AcordarThread() = 0;
  virtual void ProcessarRespostaMapLink(
      const contracts::ServidorDataBase_Intf::TEndereco& address) = 0;
};

// The e-mail module's own alarm item (not the contract record of the same name).
struct TNovoAlarme {
  int64_t CodigoEmpresa = 0;
  int64_t CodigoAlarmeEvento = 0;
  std::string Identificador;
  std::string Placa;
  std::string Operacao;
  std::string DescricaoAlarme;
  platform::TDateTime DataHora;
  double Lat = 0;  // micro-degrees
  double Lng = 0;
};

// ThrEmail.
class EmailList {
 public:
  virtual ~EmailList() = default;
  virtual void AtualizarListaEmail() = 0;
  // The alarm thread hands every alarm to be mailed; only queues and wakes the sender.
  virtual void InformarNovoAlarme(const TNovoAlarme& alarm) = 0;
};

}  // namespace quorvel::processes
