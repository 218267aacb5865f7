#pragma once
// The main data module of the process server: its loggers, its settings and switches, the main
// database connection, the start-up and supervision tick (every 1500 ms: the standing objects of
// the worker table in order, the broker manager, the re-read of ReprocessarAlarmesPeriodicos,
// the collector-event and route polls) and the ordered shutdown. The tick and the shutdown run
// on the main loop; the accessors may be called from any thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/broker/processar_solicitacoes.h"
#include "common/log/quorvel_logger.h"
#include "common/log/screen_lines.h"
#include "common/manager/broker_kit.h"
#include "common/manager/broker_link.h"
#include "common/worker/worker_supervisor.h"
#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"
#include "platform/firebird/database.h"
#include "platform/firebird/transaction.h"
#include "platform/loop/main_loop.h"
#include "platform/loop/supervisor_timer.h"
#include "processes/alarms/processar_alarme.h"
#include "processes/frame/rule_reloads.h"
#include "processes/frame/settings.h"
#include "processes/frame/worker_table.h"

namespace quorvel::processes {

struct MainDependencies {
  platform::Clock* clock = &platform::RealClock();
  common::BrokerLink* broker = nullptr;
  common::BrokerStarter* broker_starter = nullptr;
  platform::MainLoop* loop = nullptr;
  std::filesystem::path program_folder;
  std::string program_name = "mistrel";
  RuleFactory rules = DefaultRuleFactory();
  // Rows that tests make themselves; the others come from the program (ThrAlarmes, RegrasAlarmes).
  std::map<WorkerId, ProcessWorkerFactory> worker_factories;
  // The pauses between creations and shutdown steps (tests make them instant).
  std::function<void(platform::Milliseconds)> pause;
  common::ClasseProcessarSolicitacoes processing;
  // Applies a new broker identity, address and level to the running manager (the console).
  std::function<void(const common::TConfigServidoresStomp&, common::TLogLevel)> apply_broker;
  // Sets the level of the two broker loggers.
  std::function<void(common::TLogLevel)> broker_log_level;
};

// The loggers the workers and the dispatcher write to.
struct Loggers {
  explicit Loggers(platform::Clock& clock);
  common::TQuorvelLogger Logger;
  common::TQuorvelLogger LogPeriodicos;
  common::TQuorvelLogger LogAlarmes;
  common::TQuorvelLogger LogSetores;
  common::TQuorvelLogger LogRotas;
  common::TQuorvelLogger LogEmails;
  common::TQuorvelLogger LogAlarmesPeriodico;
};

class TdmPrincipal {
 public:
  // The collector-event and route polls come this long after the previous one.
  static constexpr platform::Milliseconds kPollInterval{5 * 60 * 1000};
  static constexpr platform::Milliseconds kTickInterval{1500};
  // A poll that failed (the database is down) is tried again after this.
  static constexpr platform::Milliseconds kFailedPollRetry{30000};

  explicit TdmPrincipal(MainDependencies dependencies);
  ~TdmPrincipal();
  TdmPrincipal(const TdmPrincipal&) = delete;
  TdmPrincipal& operator=(const TdmPrincipal&) = delete;

  // On the main loop. A failure before the tick is armed raises: the program then ends with a
  // non-zero status instead of running without its workers.
  void DataModuleCreate();
  void DataModuleDestroy();
  // One pass of the start-up and supervision tick (main loop).
  void tmrProcuraPendenciasTimer();

  // Any thread.
  void SetarProximaVerificacaoEventos();
  void SetarProximaVerificacaoRotas();
  int getItinerarioAguardo();
  int getItinerarioTime();
  bool TerminarExecucao() const { return finishing_.load(); }
  const Switches& ServidorDisponivel() const { return switches_; }
  ProgramSettings Settings() const;
  // The page's Apply: writes the settings back and applies them (console thread).
  std::string AtualizarVariaveis(const ConsoleFields& fields);
  // The alarm thread finished an operator's complete reload.
  void HabilitarReinicializacao();
  bool ReinicializacaoEmAndamento() const { return reload_running_.load(); }
  // The operator's "Recarregar Operações"; false when the rules or the alarm thread are missing.
  bool RecarregarOperacoes();
  // The operator's "Recarregar Setores"; false when the sector thread is missing.
  bool RecarregarSetores();

  std::shared_ptr<TProcessarAlarme> ThrAlarmes() const;
  std::shared_ptr<RuleReloads> RegrasAlarmes() const;
  std::shared_ptr<common::SupervisedWorker> Worker(WorkerId id) const;
  // The worker as the kind asked for, held for as long as the caller keeps it; null when it is
  // missing or of another kind.
  template <class T>
  std::shared_ptr<T> WorkerAs(WorkerId id) const {
    return std::dynamic_pointer_cast<T>(Worker(id));
  }
  std::vector<std::string> WorkerSummaries() const;
  // Steady time (ms) of the next collector-event poll.
  int64_t ProximaVerificacaoEventosMs() const { return next_events_ms_.load(); }
  platform::TDateTime UltimaVerificacaoApontamento() const;
  bool DatabaseConnected() const { return database_connected_.load(); }

  // The limit timers of the alarm rules; they outlive the rule controller and the alarm thread.
  AlarmTimers& Timers() { return *timers_; }
  Loggers& Logs() { return logs_; }
  common::ScreenLines& Screen() { return screen_; }
  static std::string Title();

 private:
  void Pausa(int ms);
  void ScreenLog(std::string text, common::TLogLevel level = common::TLogLevel::stError);
  std::filesystem::path ProgramFile(const std::string& extension) const;
  platform::SupervisorTimer::Outcome Tick();
  void verificarEventosColetor();
  void verificarRotas();
  void StartBroker();
  int64_t SteadyMs() const;
  std::unique_ptr<common::WorkerSupervisor> MakeSupervisor();
  void ApplyLogLevel(common::TLogLevel level);

  MainDependencies deps_;
  platform::Clock& clock_;
  common::BrokerLink& broker_;
  common::BrokerStarter& broker_starter_;
  platform::MainLoop& loop_;

  common::ScreenLines screen_;
  Loggers logs_;
  std::unique_ptr<AlarmTimers> timers_;

  mutable std::mutex settings_mutex_;  // FscCritica: the settings the page writes
  ProgramSettings settings_;
  Switches switches_;
  std::atomic<bool> finishing_{false};
  std::atomic<bool> reload_running_{false};

  platform::firebird::Database database_;
  std::atomic<bool> database_connected_{false};
  std::unique_ptr<platform::firebird::Transaction> connection_;  // FConexao, main loop only
  std::atomic<int64_t> next_events_ms_{0};
  std::atomic<int64_t> next_routes_ms_{0};
  int64_t last_config_read_ms_ = -1;
  mutable std::mutex mark_mutex_;
  platform::TDateTime last_insertion_;  // UltimaVerificacaoApontamento

  // Made once by DataModuleCreate; read by request and console threads.
  mutable std::mutex supervisor_mutex_;
  std::unique_ptr<common::WorkerSupervisor> supervisor_;
  platform::SupervisorTimer tick_;
};

}  // namespace quorvel::processes
