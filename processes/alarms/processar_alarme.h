#pragma once
// The alarm thread "ThrAlarmes" as far as the frame needs it: the queues that the dispatcher and
// the main data module fill (new-alarm notices, collector events, history-download ends and the
// rule reloads, one list per kind and a flag for the vehicle reload) and a pass at most 333 ms
// apart that runs the complete rule load when due and then the queued reloads in their order.
// Producers never wait for a pass. The alarm road itself (intake, storage, reports) joins this
// class with its own queues.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/worker/worker_supervisor.h"
#include "common/worker/worker_thread.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "platform/clock/date_time.h"
#include "processes/frame/rule_reloads.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes {

using contracts::TipoGeoReferenciamento_Intf::ListaNotificacaoColetor;
using contracts::TipoGeoReferenciamento_Intf::TNotificacaoColetor;

// A history download that ended, as "NotificarTerminoComandoBaixaHistorico" reports it.
struct HistoryEnd {
  int64_t CodigoVeiculo = 0;
  int64_t CodigoDispositivo = 0;
  platform::TDateTime DataHora;
};

class TProcessarAlarme final : public common::SupervisedWorker {
 public:
  static constexpr int kIntervalMs = 333;

  struct Wiring {
    platform::Clock* clock = nullptr;
    common::TQuorvelLogger* log = nullptr;  // LogAlarmes
    // The rule controller running at the time of a pass, or none.
    std::function<std::shared_ptr<RuleReloads>()> rules;
    // After a pass that ran a complete load asked for by the operator.
    std::function<void()> reload_done;
    std::function<void()> end_notice;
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
  // The operator's complete reload: the next pass calls Reinicializar of the rules, then loads.
  void ReinicializarRegras();

  // One pass on the calling thread (the thread's loop runs it; tests call it directly).
  void Pass();

  void RequestStop() override { thread_.RequestStop(); }
  void JoinThread() override { thread_.Join(); }
  std::string Resumo() const override;

  // What waits for the alarm road, for the status page.
  std::size_t PendingCollectorEvents() const;
  std::size_t PendingHistoryEnds() const;
  bool NewAlarmsFlag() const { return new_alarms_.load(); }

 private:
  enum Kind { kConfig, kOperationFences, kFence, kSector, kMacroSector, kKinds };
  void Queue(Kind kind, int64_t code);
  void RunReloads(RuleReloads& rules);

  Wiring wiring_;
  common::TQuorvelLogger& log_;
  common::WorkerThread thread_;
  std::atomic<bool> new_alarms_{false};
  std::atomic<bool> reinit_requested_{false};
  std::atomic<bool> operator_reload_{false};
  std::atomic<int> running_{0};

  mutable std::mutex rules_mutex_;
  std::vector<int64_t> reloads_[kKinds];
  bool reload_vehicles_ = false;

  mutable std::mutex events_mutex_;
  std::vector<ListaNotificacaoColetor> collector_events_;  // lists as handed over
  std::size_t collector_count_ = 0;
  std::vector<HistoryEnd> history_ends_;
};

}  // namespace quorvel::processes
