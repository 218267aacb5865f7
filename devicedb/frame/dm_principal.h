#pragma once
// The main data module of the device database server: configuration, main connection, the
// start-up and supervisor timer that creates the standing workers and starts the broker
// manager, the shared lists (time zones, ignored devices), the new-alarms flag and its timer,
// the connection-test line, the look-ups and the ordered shutdown. Its timers and the workers'
// end notices run on the main loop; its list operations may be called from any thread.
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "common/log/screen_lines.h"
#include "common/sync/quorvel_semaphore.h"
#include "common/manager/broker_kit.h"
#include "common/manager/broker_link.h"
#include "common/worker/worker_supervisor.h"
#include "devicedb/frame/settings.h"
#include "devicedb/lookups/lookups.h"
#include "devicedb/requests/collector_notifier.h"
#include "devicedb/lookups/time_zone_list.h"
#include "devicedb/workers/processar.h"
#include "devicedb/frame/worker_table.h"
#include "platform/clock/clock.h"
#include "platform/firebird/database.h"
#include "platform/firebird/transaction.h"
#include "platform/loop/main_loop.h"
#include "platform/loop/supervisor_timer.h"

namespace quorvel::devicedb {

// Workers that keep a vehicle list implement this to reload it on their next pass.
class VehicleListHolder {
 public:
  virtual ~VehicleListHolder() = default;
  virtual void AtualizarVeiculos() = 0;
};

// Workers that keep terminals' firmware versions.
class FirmwareVersionHolder {
 public:
  virtual ~FirmwareVersionHolder() = default;
  virtual void AtualizarVersaoFW_Key(const std::string& serial, const std::string& version) = 0;
};

// The seven technology topics, in the order the broadcasts use.
inline constexpr std::array<const char*, 7> kTechnologyTopics{
    "AvlVelmira",  "CanVelmira",    "MifareVelmira", "APCVelmira",
    "RfidVelmira", "SerialVelmira", "TecladoVelmira"};

struct MainDependencies {
  platform::Clock* clock = &platform::RealClock();
  common::BrokerLink* broker = nullptr;       // what sends, and whether the manager runs
  common::BrokerStarter* broker_starter = nullptr;
  platform::MainLoop* loop = nullptr;
  std::filesystem::path program_folder;  // settings, connection file and logs live here
  std::string program_name = "corvane";
  std::map<WorkerId, WorkerFactory> worker_factories;
  // The pauses between worker creations (tests make them instant).
  std::function<void(platform::Milliseconds)> pause;
  // The task class of received requests; none: the base task, which only logs them.
  common::ClasseProcessarSolicitacoes processing;
};

class TdmPrincipal {
 public:
  explicit TdmPrincipal(MainDependencies dependencies);
  ~TdmPrincipal();
  TdmPrincipal(const TdmPrincipal&) = delete;
  TdmPrincipal& operator=(const TdmPrincipal&) = delete;

  // Creation and destruction; both on the main loop.
  void DataModuleCreate();
  void DataModuleDestroy();

  // Timer handlers (main loop).
  void tmrLigaServidorTimer();
  void TmrAlarmesTimer();
  void tmrTestConexTimer();
  void tmrGarbageCollectorTimer();
  // A worker's loop ended (main loop): clears its reference and lets the supervisor make it anew.
  void ThreadFinalizada(TProcessar& worker);

  // Shared state for any thread.
  TGMT getListaHorarioGMT();
  void AtualizarListaIgnorados(bool replicated, bool force);
  bool VerificarReplicado(const std::string& serial);
  void NotificarAtualizarVeiculos();
  void RecarregarListas();
  void AtualizarVeiculos() { NotificarAtualizarVeiculos(); }
  void AjustarNivelLog(common::TLogLevel level);
  void AtualizarVersaoFW_Key(const std::string& serial, const std::string& version);
  void ProcessarAlarmesNovos();
  void RaiseNewAlarms() { new_alarms_ = true; }
  bool HaNovosAlarmes() const { return new_alarms_.load(); }
  // A connection test arrived: 1 from the device side, 2 from "DBClient".
  void RecordConnectionTest(int origin);

  MainLookups* Lookups() { return lookups_.get(); }
  CollectorNotifier& Collector() { return collector_; }
  // The running worker of a row, or empty.
  std::shared_ptr<TProcessar> Worker(WorkerId id) const;

  common::TQuorvelLogger& Log() { return log_; }
  common::ScreenLines& Screen() { return screen_; }
  const ProgramSettings& Config() const { return config_; }
  const Switches& EnabledSwitches() const { return switches_; }
  bool Finalizando() const { return finishing_.load(); }
  bool Replicado() const { return replicated_.load(); }
  // "Envio de CG": while on, periodic positions ask for no configuration-group command.
  bool EnvioCGDesligado() const { return cg_sending_off_.load(); }
  void SetEnvioCGDesligado(bool value) { cg_sending_off_ = value; }
  // The window's Apply buttons (main loop): the time-out of connections made from now on, the
  // atom clean-up switch with its timer, and the broker record later starts use.
  void SetTimeOutTransacao(int seconds) { config_.TimeOutTransacao = seconds; }
  void SetControleGC(bool on);
  void SetBrokerRecord(const common::TConfigServidoresStomp& record) { config_.Broker = record; }
  platform::firebird::Database& MainDatabase() { return database_; }
  bool DatabaseConnected();

  platform::Timer& TmrLigaServidor() { return *start_timer_; }
  platform::Timer& TmrAlarmesRef() { return *alarm_timer_; }
  platform::Timer& TmrTestConexRef() { return *connection_test_timer_; }
  platform::Timer& TmrGarbageCollector() { return *gc_timer_; }
  platform::TDateTime PedidoGMT();
  platform::TDateTime ValidadeGMT();

  // The text used in the window caption and on the console.
  static std::string Title();

 private:
  void Pausa(int ms);
  // One pass of the start-up timer.
  platform::SupervisorTimer::Outcome StartupPass();
  // A life line of the server from another thread, shown on the screen by the main loop.
  void ScreenLog(std::string text);
  void CarregarConfigIni();
  void OpenDatabase();
  void CheckMainConnection();
  // `last_text` receives the line it logs.
  void StartBroker(std::string& last_text);
  void CreateWorkers(std::string& last_text);
  std::unique_ptr<common::WorkerSupervisor> MakeSupervisor();
  void SendIgnoredList(const std::vector<std::string>& list);
  std::filesystem::path ProgramFile(const std::string& extension) const;
  void StopWorkers();

  MainDependencies deps_;
  platform::Clock& clock_;
  common::BrokerLink& broker_;
  common::BrokerStarter& broker_starter_;
  platform::MainLoop& loop_;

  common::ScreenLines screen_;
  common::TQuorvelLogger log_;
  common::TQuorvelLogger gc_log_;

  ProgramSettings config_;
  Switches switches_;
  std::atomic<bool> finishing_{false};
  std::atomic<bool> new_alarms_{false};
  std::atomic<bool> replicated_{false};
  std::atomic<bool> cg_sending_off_{false};
  std::atomic<int> connection_test_tag_{0};

  std::mutex database_mutex_;
  platform::firebird::Database database_;
  std::string connection_text_;
  std::atomic<bool> reconnect_failure_logged_{false};
  std::atomic<bool> database_missing_{false};
  std::atomic<bool> database_connected_{false};  // read by the main loop without waiting
  std::unique_ptr<MainLookups> lookups_;

  std::mutex time_zone_mutex_;
  TimeZoneListCache time_zone_cache_;
  std::unique_ptr<platform::firebird::Transaction> time_zone_transaction_;

  common::TQuorvelSemaphore ignored_semaphore_;
  std::vector<std::string> ignored_list_;
  bool ignored_list_made_ = false;
  std::atomic<bool> ignored_list_due_{false};  // to be sent once the manager runs

  CollectorNotifier collector_;
  // Made once the switches and settings are read; stops and joins its workers when destroyed.
  std::unique_ptr<common::WorkerSupervisor> supervisor_;

  std::atomic<bool> reconnecting_{false};
  std::jthread reconnect_thread_;

  platform::SupervisorTimer startup_timer_;
  platform::Timer* start_timer_;
  platform::Timer* alarm_timer_;
  platform::Timer* connection_test_timer_;
  platform::Timer* gc_timer_;
};

}  // namespace quorvel::devicedb
