#pragma once
// What the main data module and the dispatcher ask of the workers of the table that join it
// later: each worker class implements the interface of its role, and the caller finds it on the
// object running in the row at the time (none running: the caller logs what is not done).
#include "contracts/generated/ServidorDataBase_Intf.h"

namespace quorvel::processes {

// ThrSetores.
class SectorIntake {
 public:
  virtual ~SectorIntake() = default;
  virtual void AdicionarMacro(const contracts::ServidorDataBase_Intf::TListaSetores& sectors) = 0;
};

// ThrRotas.
class RouteWork {
 public:
  virtual ~RouteWork() = default;
  virtual void AcordarThread() = 0;
  virtual void ProcessarRespostaMapLink(
      const contracts::ServidorDataBase_Intf::TEndereco& address) = 0;
};

// ThrEmail.
class EmailList {
 public:
  virtual ~EmailList() = default;
  virtual void AtualizarListaEmail() = 0;
};

}  // namespace quorvel::processes
