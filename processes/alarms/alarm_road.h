#pragma once
// The parts the alarm thread's road from raw alarm to stored and reported alarm is made of: the
// rule decision on one raw alarm, the pairing of start and end events, the e-mail hand-over, and
// the database side (fetch of the raw alarms, then validation and storage of one pass's list).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "contracts/generated/ServidorDataBase_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "platform/clock/date_time.h"
#include "processes/frame/worker_roles.h"

namespace quorvel::processes {

using contracts::ServidorDataBase_Intf::ListaAvisoNovosAlarmes;
using contracts::ServidorDataBase_Intf::TAlarmePacMan;
using contracts::ServidorDataBase_Intf::TAlarmeTimer;
using contracts::ServidorDataBase_Intf::TAlarmeSetor;
using contracts::ServidorDataBase_Intf::TAvisoNovosAlarmes;
using contracts::TipoGeoReferenciamento_Intf::ListaPontoPeriodico;
using contracts::TipoGeoReferenciamento_Intf::StatusNotificacao;
using contracts::TipoGeoReferenciamento_Intf::TNotificacaoColetor;
using contracts::TipoGeoReferenciamento_Intf::TPontoPeriodico;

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
  // Whether the operation has an alarm configuration of this end event (a start alarm waits for
  // its end only then).
  virtual bool TemEventoFim(int /*operacao*/, const std::string& /*id_evento*/) { return false; }
  // Around one pass's validations: a pass whose rows were rolled back also undoes what the rules
  // remembered of its alarms, so that they meet the same rules when they come again.
  virtual void BeginPass() {}
  virtual void EndPass() {}
  virtual void RollbackPass() {}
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

// What storing a rule-generated alarm reads of its configuration.
struct RuleAlarmConfig {
  int Codigo = 0;
  bool EnviarOperador = false;
  bool SalvarRelatorio = false;
  bool AlterarStatus = false;
  int CodigoStatus = 0;
};

// The position a rule related the alarm to (degrees); a zero time: none.
struct RelatedPosition {
  double Lat = 0;
  double Lng = 0;
  platform::TDateTime DataHora;
  std::string HTML;
};

// Stores one rule-generated alarm (GerarAlarmeValido) and hands it to the e-mail sender.
class RuleAlarmWriter {
 public:
  virtual ~RuleAlarmWriter() = default;
  // Stores the alarm when its configuration sends it to the operator or to the reports, and
  // commits; an alarm for the operator takes its stored code and is appended to `lista`.
  // Answers false when storing failed (logged and rolled back).
  virtual bool GerarAlarmeValido(const RuleAlarmConfig& config, int regra_origem,
                                 std::vector<TAvisoNovosAlarmes>& lista,
                                 TAvisoNovosAlarmes& alarme, const RelatedPosition& posicao) = 0;
  virtual void InformarNovoAlarme(const TAvisoNovosAlarmes& alarme) = 0;
  // The last history point of a device, local and GMT; false when the device has none.
  virtual bool UltimoHistorico(int dispositivo, platform::TDateTime& local,
                               platform::TDateTime& gmt) = 0;
  // True when an alarm of this vehicle, device and configuration at this time is stored: an
  // event that comes back after a restart does not store again what it stored before.
  virtual bool AlarmeGravado(int /*veiculo*/, int /*dispositivo*/, int /*config*/,
                             platform::TDateTime /*data_hora*/) {
    return false;
  }
};

// The driver alert of an expired limit timer whose configuration notifies the driver.
class TimerDriverAlert {
 public:
  virtual ~TimerDriverAlert() = default;
  virtual void AlertDriver(const TAlarmeTimer& registro) = 0;
};

// A history download that ended for a vehicle and device ("NotificarTerminoComandoBaixaHistorico");
// its time is the GMT time of the download's last point.
struct HistoryEnd {
  int64_t CodigoVeiculo = 0;
  int64_t CodigoDispositivo = 0;
  platform::TDateTime DataHora;
};

// Collector events as shared between the alarm thread's lists and the rule controller's
// history-wait entries: an entry never outlives the event it waits for.
using CollectorEventPtr = std::shared_ptr<TNotificacaoColetor>;

enum class CollectorOutcome {
  kDone,  // its buffer row can go
  kHeld,  // waits for a history download of its vehicle
  kFailed,  // logged; the event stays ready and runs again in a later pass
};

// The rule controller's collector-event alarms and its history-download waits.
class CollectorAlarmGeneration {
 public:
  virtual ~CollectorAlarmGeneration() = default;
  virtual CollectorOutcome GerarAlarmesColetor(const CollectorEventPtr& evento, bool informado,
                                   std::vector<TAvisoNovosAlarmes>& lista,
                                   std::vector<CollectorEventPtr>& espera_distancia,
                                   RuleAlarmWriter& writer) = 0;
  // True when the vehicle's history has reached the event for a matching configuration.
  virtual bool GerarAlarmesDeslocamento(TNotificacaoColetor& evento,
                                        std::vector<TAvisoNovosAlarmes>& lista,
                                        RuleAlarmWriter& writer) = 0;
  virtual bool TemEsperaBaixaHistorico() = 0;
  virtual void InformarBaixaHistorico(const HistoryEnd& notificacao) = 0;
  virtual void VerificarTimeoutHistoricoColeta() = 0;
  // The event left the alarm thread without being done: what its failed runs kept is dropped.
  virtual void DropEvent(const CollectorEventPtr& /*evento*/) {}
};

// The rule controller's alarms by source, each appending what it generated to the pass's list.
class SourceAlarmGeneration {
 public:
  virtual ~SourceAlarmGeneration() = default;
  virtual bool ExisteRegrasPeriodico() = 0;
  virtual bool GerarAlarmesPeriodico(const TPontoPeriodico& ponto,
                                     std::vector<TAvisoNovosAlarmes>& lista,
                                     RuleAlarmWriter& writer) = 0;
  virtual bool GerarAlarmesPacman(const TAlarmePacMan& alarme,
                                  std::vector<TAvisoNovosAlarmes>& lista,
                                  RuleAlarmWriter& writer) = 0;
  virtual bool GerarAlarmesCumprimento(const TAlarmeSetor& atraso,
                                       std::vector<TAvisoNovosAlarmes>& lista,
                                       RuleAlarmWriter& writer) = 0;
  // Every occurrence time of each vehicle's states later than its time becomes that time.
  virtual void AtualizarOcorrenciaReprocessamento(
      const std::map<int, platform::TDateTime>& menor_data) = 0;
};

// A row of REPROCESSAR_ALARMES: a vehicle and a GMT period.
struct ReprocessingRow {
  int CodigoVeiculo = 0;
  platform::TDateTime DataHoraIni;
  platform::TDateTime DataHoraFim;
  bool operator<(const ReprocessingRow& o) const {
    return std::make_tuple(CodigoVeiculo, DataHoraIni.Value(), DataHoraFim.Value()) <
           std::make_tuple(o.CodigoVeiculo, o.DataHoraIni.Value(), o.DataHoraFim.Value());
  }
};

// The database side of the road, on the alarm thread's own connection.
class AlarmStore : public RuleAlarmWriter {
 public:
  // Runs the driver-alarm procedure when due, then appends the raw alarms waiting in the database
  // to `lista`; answers the number of raw alarms the database procedure handled.
  virtual int ProcessarAlarmesNovos(std::deque<TAvisoNovosAlarmes>& lista) = 0;
  // `lista` becomes every raw alarm still in the database, oldest first (the procedure hands each
  // raw alarm out once: what a lost list or a rolled-back pass held comes back only this way).
  virtual void RecriarListaAlarmeTemp(std::deque<TAvisoNovosAlarmes>& lista) = 0;
  // Validates and stores the pass's alarms in one transaction. Afterwards `pass` holds the alarms
  // to report, and only once their rows were committed: after a rollback it is empty.
  virtual void ValidarAlarmes(std::vector<TAvisoNovosAlarmes>& pass, AlarmValidation& rules) = 0;
  // The rows of REPROCESSAR_ALARMES, oldest period start first.
  virtual std::vector<ReprocessingRow> LerReprocessamento() = 0;
  // The periodic positions of a vehicle in a GMT period, in time order.
  virtual std::vector<TPontoPeriodico> Periodicos(const ReprocessingRow& periodo) = 0;
  // Deletes the collector buffer rows inserted before `limite`; answers how many.
  virtual int LimparBufferProcessos(platform::TDateTime limite) = 0;
  // Deletes a collector event's buffer row, up to five attempts; answers the rows deleted.
  virtual int DeletarBufferProcessos(int codigo, int veiculo) = 0;
  // Stores the expired limit timers' alarms in one transaction and appends them, with their
  // stored codes, to `pass`; raises (rolled back, `pass` untouched) when any insert failed.
  virtual void StoreTimerAlarms(const std::vector<TAlarmeTimer>& records,
                                std::vector<TAvisoNovosAlarmes>& pass) = 0;
  // The start/end pairing on this store's transaction: the waiting list is built from the
  // database when the process has not built it yet.
  virtual void StartPairing() {}
  // The daily clean-up of the waiting list, when due.
  virtual void CleanPairing() {}
  // The waiting list built again from the database (after a reprocessing).
  virtual void RebuildPairing() {}
};

TNovoAlarme EmailItemOf(const TAvisoNovosAlarmes& alarme);

}  // namespace quorvel::processes
