#pragma once
// Collector events against the alarm configurations of collector origin, the events held back
// until the vehicle's history reaches them (released by a history-download notification or a
// time-out), and the distance waits worked once the vehicle's positions catch up. Lives as long
// as the rule controller; used from the alarm thread only (the wait list has its own lock for
// the status page). Only in a build with the rule stack.
#ifdef QV_PROCESSES_RULES

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "processes/alarms/alarm_road.h"
#include "processes/rules/controle_regras_alarmes.h"

namespace quorvel::processes {

struct CollectorSettings {
  platform::Clock* clock = nullptr;
  // ITINERARIO/TimeOut in minutes: how long a held-back event waits for its notification.
  std::function<int()> itinerary_timeout_minutes;
  // Asks the history server for a download of a device (serial number, vehicle description).
  std::function<void(const std::string& numero_serie)> request_history;
  // The sector thread's AdicionarPeriodico; false when there is none (or the switch is off).
  std::function<bool(const ListaPontoPeriodico&)> sectors;
};

class CollectorAlarms {
 public:
  CollectorAlarms(TControleRegrasAlarmes& controle, CollectorSettings settings);

  CollectorOutcome GerarAlarmesColetor(const CollectorEventPtr& evento, bool informado,
                                       std::vector<TAvisoNovosAlarmes>& lista,
                                       std::vector<CollectorEventPtr>& espera_distancia,
                                       RuleAlarmWriter& writer);
  bool GerarAlarmesDeslocamento(TNotificacaoColetor& evento,
                                std::vector<TAvisoNovosAlarmes>& lista, RuleAlarmWriter& writer);
  bool TemEsperaBaixaHistorico() const;
  void InformarBaixaHistorico(const HistoryEnd& notificacao);
  void VerificarTimeoutHistoricoColeta();
  std::size_t TotalEspera() const;
  void DropEvent(const CollectorEventPtr& evento) { retries_.erase(evento); }

 private:
  // What one configuration did with the event.
  enum class ConfigRun { kNothing, kStored, kHeld };
  ConfigRun RunConfig(TOperacao& operacao, TVeiculoRegra& veiculo, TConfigAlarme& config,
                      const CollectorEventPtr& evento, bool informado, const CollectorEvent& regra,
                      std::vector<TAvisoNovosAlarmes>& lista,
                      std::vector<CollectorEventPtr>& espera_distancia, RuleAlarmWriter& writer,
                      TVeiculoRegra*& deciding, std::optional<TVeiculoRegra>& before);
  // An event whose run failed: the configurations (operation, configuration) its runs finished
  // or held back.
  using ConfigKey = std::pair<int, int>;
  struct Retry {
    std::set<ConfigKey> done;
    std::set<ConfigKey> held;
  };
  // TAguardoBaixaHistorico.
  struct Wait {
    CollectorEventPtr evento;
    // The state is found again by vehicle and alarm profile on release: a complete reload
    // rebuilds the rule model's states meanwhile.
    int veiculo;
    int alarme;
    platform::TDateTime ultimo_historico_gmt;
    platform::TDateTime timeout;
  };
  static std::string Key(int64_t veiculo, int64_t dispositivo);
  void PedirBaixaHistorico(TVeiculoRegra& veiculo);
  void PassarParaSetores(const HistoryEnd& notificacao, platform::TDateTime historico);
  void AdicionarEsperaBaixaHistorico(TVeiculoRegra& veiculo, const CollectorEventPtr& evento,
                                     platform::TDateTime ultimo_gmt);
  platform::TDateTime Now() const;
  double GmtToLocalOffset(const Wait& wait) const;
  // The last periodic position of the vehicle's states under the profile takes the time.
  void MoverPeriodico(int veiculo, int alarme, platform::TDateTime data_hora);

  TControleRegrasAlarmes& controle_;
  CollectorSettings settings_;
  mutable std::mutex mutex_;  // fscVerBaixaHistorico
  std::multimap<std::string, Wait> waits_;
  std::map<CollectorEventPtr, Retry> retries_;
};

}  // namespace quorvel::processes

#endif  // QV_PROCESSES_RULES
