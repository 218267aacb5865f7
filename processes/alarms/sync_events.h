#pragma once
// Start alarms waiting for their end event: a process-wide list, kept in
// VEICULOS_ALARMES_CTRL_SINCR so that it outlives a restart, cleaned daily. Only the alarm
// thread uses it. The list lives as long as the process; the statements belong to the alarm
// thread that bound them last: every alarm thread binds the module to its own transaction when it
// starts (IniciarlizarControleEventoSincronizado) and unbinds it before that transaction goes, so
// a recreated alarm thread never runs statements on a freed transaction.
#include <cstdint>
#include <functional>
#include <string>

#include "contracts/generated/ServidorDataBase_Intf.h"
#include "platform/clock/date_time.h"
#include "processes/alarms/alarm_road.h"

namespace quorvel::common {
class TQuorvelLogger;
}
namespace quorvel::platform::firebird {
class Transaction;
}

namespace quorvel::processes {

class TControleRegrasAlarmes;
using contracts::ServidorDataBase_Intf::TAvisoNovosAlarmes;

class TEventoSincronizado {
 public:
  TEventoSincronizado(int codigo_alarme_veiculo, int sincronizador_evento)
      : fCodigoAlarmeVeiculo(codigo_alarme_veiculo), fSincronizadorEvento(sincronizador_evento) {}
  int CodigoAlarmeVeiculo() const { return fCodigoAlarmeVeiculo; }
  int SincronizadorEvento() const { return fSincronizadorEvento; }

 private:
  int fCodigoAlarmeVeiculo;
  int fSincronizadorEvento;
};

// Whether the rules know an end event of this identifier in this operation.
using EndEventCheck = std::function<bool(int codigo_operacao, const std::string& id_evento)>;

// TemEventoFim of the rule controller: the operation has an alarm configuration of that event.
bool TemEventoFim(const TControleRegrasAlarmes& regras, int codigo_operacao,
                  const std::string& id_evento);

struct SyncEventsBinding {
  common::TQuorvelLogger* log = nullptr;                // the alarm thread's log
  platform::firebird::Transaction* transaction = nullptr;  // the alarm thread's
  EndEventCheck tem_evento_fim;                         // none: no end event is known
  platform::Clock* clock = nullptr;                     // none: the real clock
  std::function<bool()> terminated;                     // the binding thread was asked to end
};

// "vehicle-device type-operation-event-synchroniser", the event being the concatenated end
// event's identifier when there is one; empty when there is no event.
std::string getIdentificador(const TAvisoNovosAlarmes& alarme);

// Creates the list once per process; every call (a new alarm thread) binds the module to the
// given transaction and prepares its statements on it.
void IniciarlizarControleEventoSincronizado(const SyncEventsBinding& binding);
// The alarm thread that bound `transaction` is ending: its statements are dropped. A binding of
// another transaction is left alone.
void UnbindSyncEvents(const platform::firebird::Transaction& transaction);

bool ProcessoSincronizadoIniciado();
int TotalEventosConcatenados();

void AdicionarEventoListaEsperaConcatenado(const TAvisoNovosAlarmes& alarme, bool do_banco);
// Closes the start alarm waiting for this end alarm; the alarm takes the start's code.
bool VerificaEventoConcatenado(TAvisoNovosAlarmes& alarme);
void MontarListaEspera(std::string& passo);
void LimparListaEspera();
// Whether the list was built from the database since the process started (or since it was
// forgotten).
bool WaitingListBuilt();
// Empties the list and marks it for a rebuild: a rolled-back pass may have added or closed
// entries whose rows were undone.
void ForgetWaitingList();
void VerificarLimpezaConcatenado(std::string& passo);
void RemoverBDEventoSincronizado(int codigo_alarme);
void InserirBDEventoSincronizado(int codigo_alarme);

// The next daily clean-up, for the status page and tests.
platform::TDateTime ProximaLimpezaConcatenado();
// Drops the process-wide state (tests that start several "processes" in one).
void ResetSyncEventsForTests();

// The alarm storage's view of this module.
class SyncEventsPairing final : public StartEndPairing {
 public:
  bool VerificaEventoConcatenado(TAvisoNovosAlarmes& alarme) override {
    return processes::VerificaEventoConcatenado(alarme);
  }
  void AdicionarEventoListaEsperaConcatenado(const TAvisoNovosAlarmes& alarme) override {
    processes::AdicionarEventoListaEsperaConcatenado(alarme, false);
  }
};

}  // namespace quorvel::processes
