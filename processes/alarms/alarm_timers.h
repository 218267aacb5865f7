#pragma once
// Limit timers: a configuration with a limit rule raises its alarm when the end event does not
// come within the limit after the start event. Every running timer is an entry of one scheduler
// thread, whatever their number. A timer leaves the list when its end event stops it or when it
// expires; an expired timer's alarm waits in the expired list until the alarm thread takes it in
// its pass, and a pass that could not store what it took puts it back at the head.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contracts/generated/ServidorDataBase_Intf.h"
#include "platform/clock/clock.h"
#include "processes/rules/controle_regras_alarmes.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes {

using contracts::ServidorDataBase_Intf::TAlarmeTimer;

// "01h30m" for a limit of 90 minutes; hours are counted past 24.
std::string FormatarTempoLimite(int segundos);

// One running limit timer with its own copies of the vehicle state and the configuration.
class TTimerAlarme {
 public:
  TTimerAlarme(int codigo_empresa, double tempo_dias, const TConfigAlarme& config,
               const TVeiculoRegra& veiculo, int codigo_operacao);

  // The limit in whole seconds, rounded to the nearest.
  int TempoSegundos() const;
  // The end event `codigo_config` of the same vehicle, device and alarm profile, within the
  // limit of the start event's time.
  bool Verificar(const TVeiculoRegra& veiculo, int codigo_config) const;
  bool Verificar(int codigo_config, int veiculo, int dispositivo) const;
  // The record handed to the alarm thread at expiry.
  TAlarmeTimer Alarme() const;

  const TVeiculoRegra& Veiculo() const { return fVeiculo; }
  const TConfigAlarme& Config() const { return fConfigAlarme; }

 private:
  int fCodigoEmpresa;
  TVeiculoRegra fVeiculo;
  TConfigAlarme fConfigAlarme;
  int fCodigoOperacao;
  double fTempo;
};

class AlarmTimers {
 public:
  struct Wiring {
    platform::Clock* clock = nullptr;           // none: the real clock
    common::TQuorvelLogger* alarm_log = nullptr;  // LogAlarmes
    common::TQuorvelLogger* log = nullptr;        // the main log
    // Called after an expired timer's alarm joined the expired list (wakes the alarm thread).
    std::function<void()> expired;
  };

  explicit AlarmTimers(Wiring wiring);
  ~AlarmTimers();
  AlarmTimers(const AlarmTimers&) = delete;
  AlarmTimers& operator=(const AlarmTimers&) = delete;

  // Starts the scheduler thread (tests may instead call ExpireDue themselves).
  void Start();
  void Stop();

  // The rule hooks (alarm thread).
  void IniciarTimerVeiculo(const TOperacao& operacao, const TVeiculoRegra& veiculo,
                           const TConfigAlarme& config);
  void IniciarTimerVeiculo(int codigo_empresa, int codigo_operacao, const TVeiculoRegra& veiculo,
                           const TConfigAlarme& config);
  void FinalizarTimerVeiculo(const TVeiculoRegra& veiculo, int codigo_config);
  // A stored timer alarm: its timer, if still listed, leaves the list.
  void RemoverTimerVeiculo(int codigo_config, int veiculo, int dispositivo);

  // Moves every timer due on the clock to the expired list; answers how many.
  int ExpireDue();

  // The pass of the alarm thread takes the expired alarms, oldest first...
  std::vector<TAlarmeTimer> TakeExpired();
  // ... and puts back, ahead of any that expired meanwhile, those it could not store.
  void RestoreExpired(std::vector<TAlarmeTimer> records);

  std::size_t TotalTimers() const;
  std::size_t PendingExpired() const;

 private:
  struct Entry {
    uint64_t id;
    platform::SteadyTime due;
    std::unique_ptr<TTimerAlarme> timer;
  };
  using Running = std::list<Entry>;  // in start order

  void Loop(std::stop_token stop);
  void LogLine(common::TQuorvelLogger* log, const std::string& text);

  Wiring wiring_;
  platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Running running_;
  std::multimap<platform::SteadyTime, Running::iterator> by_due_;
  std::deque<TAlarmeTimer> expired_;
  uint64_t next_id_ = 1;
  uint64_t generation_ = 0;  // bumped on every change the scheduler must see
  std::jthread thread_;
};

// The rule hooks of the limit timers; the driver alert goes to `others` when given.
class TimerRuleActions final : public RuleActions {
 public:
  TimerRuleActions(AlarmTimers& timers, RuleActions* others = nullptr)
      : timers_(timers), others_(others) {}
  void IniciarTimerVeiculo(TOperacao& operacao, TVeiculoRegra& veiculo,
                           TConfigAlarme& config) override {
    timers_.IniciarTimerVeiculo(operacao, veiculo, config);
  }
  void FinalizarTimerVeiculo(TVeiculoRegra& veiculo, int codigo_config) override {
    timers_.FinalizarTimerVeiculo(veiculo, codigo_config);
  }
  void EnviarAlertaMotorista(TVeiculoRegra& veiculo, const std::string& texto) override {
    if (others_) others_->EnviarAlertaMotorista(veiculo, texto);
  }

 private:
  AlarmTimers& timers_;
  RuleActions* others_;
};

}  // namespace quorvel::processes
