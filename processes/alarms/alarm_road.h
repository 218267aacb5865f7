#pragma once
// The parts the alarm thread's road from raw alarm to stored and reported alarm is made of: the
// rule decision on one raw alarm, the pairing of start and end events, the e-mail hand-over, and
// the database side (fetch of the raw alarms, then validation and storage of one pass's list).
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "contracts/generated/ServidorDataBase_Intf.h"
#include "platform/clock/date_time.h"
#include "processes/frame/worker_roles.h"

namespace quorvel::processes {

using contracts::ServidorDataBase_Intf::ListaAvisoNovosAlarmes;
using contracts::ServidorDataBase_Intf::TAvisoNovosAlarmes;

// What the rule decision answers on one raw alarm.
struct AlarmCheck {
  bool valido = false;
  bool enviar_operador = false;
  int regra_origem = 0;
  int codigo_referencia = 0;
};

// The rule controller's decision, as the alarm thread calls it (coordinates in degrees).
class AlarmValidation {
 public:
  virtual ~AlarmValidation() = default;
  virtual AlarmCheck ValidarAlarme(int operacao, int config, int veiculo, double latitude,
                                   double longitude, platform::TDateTime data_hora) = 0;
};

// The waiting list of start events. An end event finds its start alarm, closes it and takes its
// code; a stored start event waits for its end.
class StartEndPairing {
 public:
  virtual ~StartEndPairing() = default;
  // True when the end event found its start (the alarm's CodigoAlarmeVeiculo is then the start's).
  virtual bool VerificaEventoConcatenado(TAvisoNovosAlarmes& alarme) = 0;
  virtual void AdicionarEventoListaEsperaConcatenado(const TAvisoNovosAlarmes& alarme) = 0;
};

// Until start and end events are paired, an end event finds no start.
class NoPairing final : public StartEndPairing {
 public:
  bool VerificaEventoConcatenado(TAvisoNovosAlarmes&) override { return false; }
  void AdicionarEventoListaEsperaConcatenado(const TAvisoNovosAlarmes&) override {}
};

// The e-mail sender as the alarm thread reaches it. `send` raises when the hand-over failed and
// answers false when no sender runs; `drop` ends a sender that failed four times in a row.
struct EmailHandOff {
  std::function<bool(const TNovoAlarme&)> send;
  std::function<void()> drop;
};

// The database side of the road, on the alarm thread's own connection.
class AlarmStore {
 public:
  virtual ~AlarmStore() = default;
  // Runs the driver-alarm procedure when due, then appends the raw alarms waiting in the database
  // to `lista`; answers the number of raw alarms the database procedure handled.
  virtual int ProcessarAlarmesNovos(std::deque<TAvisoNovosAlarmes>& lista) = 0;
  // Validates and stores the pass's alarms in one transaction. Afterwards `pass` holds the alarms
  // to report, and only once their rows were committed: after a rollback it is empty.
  virtual void ValidarAlarmes(std::vector<TAvisoNovosAlarmes>& pass, AlarmValidation& rules) = 0;
};

TNovoAlarme EmailItemOf(const TAvisoNovosAlarmes& alarme);

}  // namespace quorvel::processes
