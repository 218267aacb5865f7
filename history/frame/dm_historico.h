#pragma once
// The history server's main data module: settings and switches, the main connection (from an
// owner-only connection file), and the start-up timer that keeps the standing threads alive: the
// bus-fleet sender, the distributor with its workers, the batching sender to "DBClient" and the
// command worker, then the broker manager. It owns every one of them; a sender or worker that
// ended is replaced by the next pass and never used after it ended.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "common/log/screen_lines.h"
#include "common/manager/broker_kit.h"
#include "common/manager/broker_link.h"
#include "devicedb/lookups/time_zone_list.h"
#include "history/bus/thread_bus.h"
#include "history/commands/processar_envio_comandos.h"
#include "history/distributor/distribuidor.h"
#include "history/frame/history_settings.h"
#include "history/requests/history_requests.h"
#include "history/workers/processar_historico.h"
#include "platform/firebird/database.h"
#include "platform/loop/main_loop.h"
#include "platform/loop/supervisor_timer.h"

namespace quorvel::devicedb {
class TProcessarCMD_DBC;
}

namespace quorvel::history {

struct HistoryDependencies {
  platform::Clock* clock = &platform::RealClock();
  common::BrokerLink* broker = nullptr;
  common::BrokerStarter* broker_starter = nullptr;
  platform::MainLoop* loop = nullptr;
  std::filesystem::path program_folder;
  std::string program_name = "pellith";
  // Sends one bus-fleet list by SOAP (tests); none: to the configured url.
  ThreadBus::SoapSend bus_soap;
};

class TdmPrincipal {
 public:
  explicit TdmPrincipal(HistoryDependencies dependencies);
  ~TdmPrincipal();

  void DataModuleCreate();
  // Waits (up to `drain`) for queued batches to be stored, then ends every thread in order.
  void DataModuleDestroy(platform::Milliseconds drain = platform::Milliseconds(10000));

  // Any thread.
  int32_t getCodigoComandoDispositivo();
  bool VerificarReplicado(const std::string& serial);
  void RecarregarListas();
  // The time-zone list (cached until 03:00 after its load, or until RecarregarListas).
  contracts::Tarnwell_Intf::TGMT getListaHorarioGMT();
  // Reads [ServidorProcessosDobrel] again and has the next start-up pass replace the bus-fleet
  // sender. False, with nothing changed, when SOAP is chosen without a url.
  bool ReiniciarBus();
  // The window's bus-fleet choice: when it differs from the settings in use, it is written to
  // [ServidorProcessosDobrel] and the next start-up pass replaces the sender. False, with nothing
  // changed or written, when SOAP ("RO") is chosen without a url. (Main loop.)
  bool AplicarConexaoBus(bool ligado, bool ro, const std::string& url);
  // Runs `step` with the start-up timer off, so no pass starts the broker manager or a sender
  // from half-written settings; the timer is switched on again afterwards, also when `step`
  // raised, unless it was off already (a pass in progress re-arms it itself). (Main loop.)
  void ComTimerLigaServidorDesligado(const std::function<void()>& step);
  // The bus-fleet switch BUS of the shared switch file, as read at start.
  bool BusHabilitado() const { return switches_.BUS; }
  // The main log, the distributor and its workers take `level`; the two command threads stError.
  void AjustarNivelLog(common::TLogLevel level);
  common::TLogLevel NivelLog() const { return level_.load(); }
  bool ServidorDobrelLigado() const { return bus_sending_on_.load(); }
  bool InserirComandoHistorico() const { return download_commands_on_.load(); }
  // Off: for [ComandosBaixa] Minutos minutes, then on again by a timer. On: at once. (Main loop.)
  void SetInserirComandoHistorico(bool on);
  bool Replicado() const { return replicated_.load(); }
  // Replica mode on or off; on reloads [IGNORADOS]. (Main loop.)
  void SetReplicado(bool on);
  // A broker connection test arrived: 1 "TestarConexao", 2 "TestarConexaoDB"; logged a second
  // later, once for the tests of that second.
  void RecordConnectionTest(int origin);
  // "TestarConexaoDB" to "DBClient"; false when the batching sender does not run.
  bool TestarConexaoDB();
  bool Finalizando() const { return finishing_.load(); }
  // The timers' handlers (tests run them directly).
  void tmrComandosBaixaTimer();
  void tmrTestConexTimer();
  platform::Timer& TmrComandosBaixa() { return commands_timer_; }
  platform::Timer& TmrTestConex() { return connection_test_timer_; }
  platform::Timer& TmrLigaServidor() { return startup_timer_.timer(); }

  std::shared_ptr<HistoryRequestServices> RequestServices() { return request_services_; }
  common::TQuorvelLogger& Log() { return log_; }
  common::ScreenLines& Screen() { return screen_; }
  const HistorySettings& Config() const { return config_; }
  bool DatabaseConnected();
  std::vector<std::string> Summaries();

  // The bus-fleet sender running now, or none (an ended one is never handed out).
  std::shared_ptr<ThreadBus> Bus();
  TDistribuidorHistoricoVeiculos* Distributor() { return distributor_.get(); }
  std::shared_ptr<TProcessarEnvioComandos> Commands();

  static std::string Title();

  // One pass of the start-up timer (tests call it through the timer or directly).
  platform::SupervisorTimer::Outcome StartupPass();

 private:
  std::filesystem::path ProgramFile(const std::string& extension) const;
  void ReadConnection();
  void CopiarConfiguracaoPadrao();
  void CarregarIgnorados(platform::IniFile& ini);
  void TakeBusSettings(bool ligado, std::string tipo, std::string url);
  void OpenDatabase();
  void StartBroker();
  void AskForTimeZones();
  HistoryServices WorkerServices();
  devicedb::WorkerEnvironment Environment(const char* log_folder = "Logs/TarnwellHistorico/");

  HistoryDependencies deps_;
  platform::Clock& clock_;
  common::ScreenLines screen_;
  common::TQuorvelLogger log_;
  common::TQuorvelLogger distributor_log_;
  HistorySettings config_;
  HistorySwitches switches_;
  std::atomic<bool> finishing_{false};
  std::atomic<bool> bus_sending_on_{false};
  std::atomic<bool> download_commands_on_{true};
  std::atomic<bool> replicated_{false};
  std::atomic<common::TLogLevel> level_{common::TLogLevel::stError};
  std::atomic<int> connection_test_tag_{0};
  platform::Timer& commands_timer_;
  platform::Timer& connection_test_timer_;
  std::atomic<int> km_cut_{2000};

  std::mutex database_mutex_;
  platform::firebird::Database database_;
  std::string connection_text_;
  std::mutex code_mutex_;
  std::unique_ptr<platform::firebird::Transaction> code_transaction_;

  // The time-zone list, read on the main loop.
  std::mutex time_zone_mutex_;
  devicedb::TimeZoneListCache time_zone_cache_;
  std::unique_ptr<platform::firebird::Transaction> time_zone_transaction_;
  bool time_zones_asked_ = false;  // DataPedidoGMT set: "PedirListaHorarioGMT" went out
  std::atomic<bool> restart_bus_{false};

  std::mutex ignored_mutex_;  // ListaDispositivosIgnorados
  std::set<std::string> ignored_;

  std::mutex threads_mutex_;  // the references below, read by workers and request threads
  std::shared_ptr<ThreadBus> bus_;
  std::unique_ptr<TDistribuidorHistoricoVeiculos> distributor_;
  std::shared_ptr<devicedb::TProcessarCMD_DBC> cmd_dbc_;
  std::shared_ptr<TProcessarEnvioComandos> commands_;

  std::shared_ptr<HistoryRequestServices> request_services_;
  platform::SupervisorTimer startup_timer_;
};

}  // namespace quorvel::history
