#pragma once
// The alarm thread "ThrAlarmes": the queues that the dispatcher and the main data module fill
// (new-alarm notices, collector events, history-download ends and the rule reloads, one list per
// kind and a flag for the vehicle reload) and a pass at most 333 ms apart that runs the complete
// rule load when due, the queued reloads in their order, then the alarm road: raw alarms fetched
// when asked for, taken at most 1100 a pass, validated and stored, and the stored ones reported.
// Producers never wait for a pass.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/worker/worker_supervisor.h"
#include "common/worker/worker_thread.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "platform/clock/date_time.h"
#include "processes/alarms/alarm_road.h"
#include "processes/frame/rule_reloads.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes {

class AlarmTimers;
using contracts::TipoGeoReferenciamento_Intf::ListaNotificacaoColetor;
using contracts::TipoGeoReferenciamento_Intf::TNotificacaoColetor;

class TProcessarAlarme final : public common::SupervisedWorker {
 public:
  static constexpr int kIntervalMs = 333;
  // Raw alarms taken into one pass.
  static constexpr std::size_t kMaxAlarmsPerPass = 1100;
  // Periodic positions taken into one pass.
  static constexpr std::size_t kMaxPointsPerPass = 1000;
  // Collector events in process at once.
  static constexpr std::size_t kMaxCollectorEvents = 1000;

  struct Wiring {
    platform::Clock* clock = nullptr;
    common::TQuorvelLogger* log = nullptr;  // LogAlarmes
    common::TQuorvelLogger* periodic_log = nullptr;  // LogAlarmesPeriodico
    // The rule controller running at the time of a pass, or none.
    std::function<std::shared_ptr<RuleReloads>()> rules;
    // After every complete load, also a failed one ("OPERAÇÕES RECARREGADAS").
    std::function<void()> reload_done;
    std::function<void()> end_notice;
    // The database side of the road, made on the thread when a pass first needs it (and again
    // after a failure); none: raw alarms wait.
    std::function<std::unique_ptr<AlarmStore>()> store;
    // "InformarNovosAlarmes" to "DBClient".
    std::function<void(const ListaAvisoNovosAlarmes&)> report;
    // ITINERARIO/TempoAguardaProcessamento: a collector event runs this long after its release.
    std::function<int()> history_wait_ms;
    // Alarmes/HorasMaximasEsperaDistancia: a distance wait older than this is dropped (logged).
    std::function<int()> distance_wait_hours;
    // "InformarReprocessamento" of the vehicles whose periods are worked again.
    std::function<void(const std::vector<int>&)> report_reprocessing;
    // CONFIGURACAO/ReprocessarAlarmesPeriodicos.
    std::function<bool()> reprocess_periodic;
    // Alarmes/MinutosEntreVerificacao: minutes between reprocessing checks.
    std::function<int()> reprocessing_minutes;
    // The process's limit timers, whose expired alarms each pass stores; none: no timers.
    AlarmTimers* timers = nullptr;
  };

  explicit TProcessarAlarme(Wiring wiring);
  ~TProcessarAlarme() override;

  void Start();

  // Any thread: each only queues and wakes the thread.
  void AdicionarAlarmeLista();
  void AdicionarEventosColetor(const ListaNotificacaoColetor& events);
  void NotificarHistorico(int64_t vehicle, int64_t device, platform::TDateTime when);
  void RecarregarOperacoes();
  void RecarregarConfigAlarmesOperacao(int64_t code);
  void RecarregarCercasOperacao(int64_t code);
  void RecarregarCerca(int64_t code);
  void RecarregarSetor(int64_t code);
  void RecarregarMacroSetor(int64_t code);
  // Periodic positions (only those of type "P"), checkpoint non-conformities and sector delays,
  // worked into alarms by the next pass.
  void GerarAlarmesPeriodico(const ListaPontoPeriodico& pontos);
  void GerarAlarmesPacman(int codigo_inconformidade, const TPontoPeriodico* ponto);
  void GerarAlarmesCumprimento(int codigo_setor_cumprimento, int veiculo, int dispositivo,
                               int atraso, platform::TDateTime data_hora);
  // The operator's complete reload: the next pass calls Reinicializar of the rules, then loads.
  void ReinicializarRegras();
  // Limit timers expired: the next pass stores their alarms.
  void Wake() { thread_.Signal(); }

  // One pass on the calling thread (the thread's loop runs it; tests call it directly).
  void Pass();

  void RequestStop() override;
  void JoinThread() override { thread_.Join(); }
  std::string Resumo() const override;
  // The per-source status lines: periodic positions, collector events, checkpoint
  // non-conformities, sector delays and reprocessing.
  std::string ResumoServidor() const;
  std::string ResumoColetor() const;
  std::string ResumoPacMan() const;
  std::string ResumoCumprimentos() const;
  std::string ResumoReprocessamento() const;

  // What waits for the alarm road, for the status page.
  std::size_t PendingCollectorEvents() const;
  std::size_t PendingHistoryEnds() const;
  bool NewAlarmsFlag() const { return new_alarms_.load(); }
  // Raw alarms fetched and not yet taken into a pass.
  std::size_t PendingAlarms() const { return waiting_.load(); }
  // The extra wait after the last pass (ms): a collector event is inside its processing delay
  // and nothing else waits; 0: none.
  int ExtraWaitMs() const { return extra_wait_ms_.load(); }

 private:
  enum Kind { kConfig, kOperationFences, kFence, kSector, kMacroSector, kKinds };
  void Queue(Kind kind, int64_t code);
  void RunReloads(RuleReloads& rules);
  void AlarmRoad(RuleReloads& rules);
  void Fetch();
  void Reprocessar(SourceAlarmGeneration* generation);
  void ReprocessarLinhas(SourceAlarmGeneration* generation,
                         const std::vector<ReprocessingRow>& fresh, std::string& step);
  void EnviarListaProcessada(std::vector<TAvisoNovosAlarmes>& pass);
  void LimparBuffer(CollectorAlarmGeneration& generation);
  void SourceSteps(SourceAlarmGeneration& generation, std::vector<TAvisoNovosAlarmes>& pass);
  void DistanceWaits(CollectorAlarmGeneration& generation, std::vector<TAvisoNovosAlarmes>& pass);
  void CollectorEvents(CollectorAlarmGeneration& generation,
                       std::vector<TAvisoNovosAlarmes>& pass);
  void VerificarNotificacoesHistorico(CollectorAlarmGeneration& generation);
  void TimerAlarms(RuleReloads& rules, std::vector<TAvisoNovosAlarmes>& pass);
  void DecideExtraWait();
  void Report(const ListaAvisoNovosAlarmes& lista);

  Wiring wiring_;
  common::TQuorvelLogger& log_;
  common::WorkerThread thread_;
  // fBuscarAlarme: set at creation, so the first pass fetches what waits in the database.
  std::atomic<bool> new_alarms_{true};
  std::atomic<bool> reinit_requested_{false};
  std::atomic<int> running_{0};
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> executing_{0};

  // The alarm thread's own.
  std::unique_ptr<AlarmStore> store_;
  std::deque<TAvisoNovosAlarmes> lista_alarme_;  // ListaAlarme
  int checks_without_reprocessing_ = 0;          // fTotalSemReprocessamento
  // The pending list is read again from the raw rows at the first pass and after a pass that
  // failed (its rows were rolled back, or the list may have lost fetched alarms).
  bool rebuild_list_ = true;
  std::vector<CollectorEventPtr> in_process_;    // collector events in process
  // Events whose last run failed: they run again until the daily buffer clean-up passes them.
  std::set<CollectorEventPtr> failed_events_;
  // A collector run failed: the pass ends on a new connection.
  bool renew_store_ = false;
  struct DistanceWait {
    CollectorEventPtr event;
    platform::SteadyTime since;
  };
  std::vector<DistanceWait> distance_waits_;
  std::atomic<std::size_t> collector_in_process_{0};
  bool event_in_delay_ = false;  // this pass left a collector event inside its processing delay
  std::optional<platform::SteadyTime> next_detailed_log_;  // of the waiting collector events
  std::string step_;  // the step a pass has reached, for its failure line
  std::atomic<int> extra_wait_ms_{0};
  std::atomic<int> points_executing_{0};
  std::atomic<int> pacman_executing_{0};
  std::atomic<int> delays_executing_{0};
  std::atomic<int> reprocessing_executing_{0};
  std::optional<platform::SteadyTime> last_timeout_check_;  // fUltimaVerificacaoHistoricoColeta
  std::optional<platform::SteadyTime> next_reprocessing_;   // fTempoMaximoExcedido; none: now
  platform::TDateTime next_buffer_cleanup_;  // fUltimaVerificacaoBufferProcessos (local)
  // The reprocessing rows already worked and still in the table.
  std::set<ReprocessingRow> reprocessed_;
  // The rows of a step that failed after announcing them to DBClient.
  std::set<ReprocessingRow> announced_;

  mutable std::mutex rules_mutex_;
  std::vector<int64_t> reloads_[kKinds];
  bool reload_vehicles_ = false;

  mutable std::mutex events_mutex_;
  std::deque<CollectorEventPtr> collector_queue_;  // ListaEventosColetor
  std::vector<HistoryEnd> history_ends_;           // fListaNotificacaoHistorico

  // ListaEventosServidor, ListaEventosPacman and ListaEventosCumprimento, one lock each.
  mutable std::mutex periodic_mutex_;
  std::deque<TPontoPeriodico> periodic_points_;
  mutable std::mutex pacman_mutex_;
  std::vector<TAlarmePacMan> pacman_alarms_;
  mutable std::mutex delay_mutex_;
  std::vector<TAlarmeSetor> sector_delays_;
};

}  // namespace quorvel::processes
