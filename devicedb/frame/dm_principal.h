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
class IAtualizarVeiculos {
 public:
  virtual ~IAtualizarVeiculos() = default;
  virtual void AtualizarVeiculos() = 0;
};

// Workers that keep terminals' firmware versions.
class IAtualizarVersaoFW {
 public:
  virtual ~IAtualizarVersaoFW() = default;
  virtual void AtualizarVersaoFW_Key(const std::string& numero_serie, const std::string& versao) = 0;
};

// The seven technology topics, in the order the broadcasts use.
inline constexpr std::array<const char*, 7> kTopicosTecnologias{
    "AvlVelmira", "CanVelmira", "MifareVelmira", "APCVelmira",
    "RfidVelmira", "SerialVelmira", "TecladoVelmira"};

struct DependenciasPrincipal {
  platform::Clock* clock = &platform::RealClock();
  common::BrokerLink* broker = nullptr;       // what sends, and whether the manager runs
  common::BrokerStarter* broker_starter = nullptr;
  platform::MainLoop* laco = nullptr;
  std::filesystem::path pasta_programa;  // settings, connection file and logs live here
  std::string nome_programa = "corvane";
  std::map<WorkerId, WorkerFactory> worker_factories;
  // The pauses between worker creations (tests make them instant).
  std::function<void(platform::Milliseconds)> pausa;
};

class TdmPrincipal {
 public:
  explicit TdmPrincipal(DependenciasPrincipal dependencias);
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
  void AtualizarListaIgnorados(bool replicado, bool forcar);
  bool VerificarReplicado(const std::string& numero_serie);
  void NotificarAtualizarVeiculos();
  void RecarregarListas();
  void AtualizarVeiculos() { NotificarAtualizarVeiculos(); }
  void AjustarNivelLog(common::TLogLevel level);
  void AtualizarVersaoFW_Key(const std::string& numero_serie, const std::string& versao);
  void ProcessarAlarmesNovos();
  void SetHaNovosAlarmes() { ha_novos_alarmes_ = true; }
  bool HaNovosAlarmes() const { return ha_novos_alarmes_.load(); }
  // A connection test arrived: 1 from the device side, 2 from "DBClient".
  void RegistrarTesteConexao(int origem);

  ConsultasPrincipal* Consultas() { return consultas_.get(); }
  NotificadorColetor& Coletor() { return coletor_; }
  // The running worker of a row, or empty.
  std::shared_ptr<TProcessar> Worker(WorkerId id) const;
  // One Resumo line per running worker, in table order.
  std::vector<std::string> WorkerSummaries() const;

  common::TQuorvelLogger& Log() { return log_; }
  common::ScreenLines& Tela() { return tela_; }
  const ProgramSettings& Config() const { return config_; }
  const Switches& Chaves() const { return habilitados_; }
  bool Finalizando() const { return finalizando_.load(); }
  bool Replicado() const { return replicado_.load(); }
  platform::firebird::Database& Banco() { return banco_; }
  bool BancoConectado();

  platform::Timer& TmrLigaServidor() { return *tmr_liga_servidor_; }
  platform::Timer& TmrAlarmesRef() { return *tmr_alarmes_; }
  platform::Timer& TmrTestConexRef() { return *tmr_test_conex_; }
  platform::Timer& TmrGarbageCollector() { return *tmr_garbage_collector_; }
  platform::TDateTime PedidoGMT();
  platform::TDateTime ValidadeGMT();

  // The text used in the window caption and on the console.
  static std::string Titulo();

 private:
  void Pausa(int ms);
  // One pass of the start-up timer.
  platform::SupervisorTimer::Outcome StartupPass();
  // A life line of the server from another thread, shown on the screen by the main loop.
  void LogTela(std::string texto);
  void CarregarConfigIni();
  void AbrirBanco();
  void VerificarConexaoPrincipal();
  void IniciarBroker();
  void CreateWorkers(std::string& last_text);
  std::unique_ptr<common::WorkerSupervisor> MakeSupervisor();
  void EnviarListaIgnorados(const std::vector<std::string>& lista);
  std::filesystem::path Arquivo(const std::string& extensao) const;
  void StopWorkers();

  DependenciasPrincipal dep_;
  platform::Clock& clock_;
  common::BrokerLink& broker_;
  common::BrokerStarter& broker_starter_;
  platform::MainLoop& laco_;

  common::ScreenLines tela_;
  common::TQuorvelLogger log_;
  common::TQuorvelLogger log_gc_;

  ProgramSettings config_;
  Switches habilitados_;
  std::atomic<bool> finalizando_{false};
  std::atomic<bool> ha_novos_alarmes_{false};
  std::atomic<bool> replicado_{false};
  std::atomic<int> tag_teste_conexao_{0};

  std::mutex banco_mutex_;
  platform::firebird::Database banco_;
  std::string texto_conexao_;
  std::atomic<bool> falha_reconexao_registrada_{false};
  std::atomic<bool> banco_ausente_{false};
  std::atomic<bool> banco_conectado_{false};  // read by the main loop without waiting
  std::unique_ptr<ConsultasPrincipal> consultas_;

  std::mutex gmt_mutex_;
  CacheGMT cache_gmt_;
  std::unique_ptr<platform::firebird::Transaction> transacao_gmt_;

  common::TQuorvelSemaphore semaforo_ignorados_;
  std::vector<std::string> lista_ignorados_;
  bool lista_ignorados_criada_ = false;

  NotificadorColetor coletor_;
  // Made once the switches and settings are read; stops and joins its workers when destroyed.
  std::unique_ptr<common::WorkerSupervisor> supervisor_;

  std::atomic<bool> reconectando_{false};
  std::jthread reconexao_thread_;

  platform::SupervisorTimer startup_timer_;
  platform::Timer* tmr_liga_servidor_;
  platform::Timer* tmr_alarmes_;
  platform::Timer* tmr_test_conex_;
  platform::Timer* tmr_garbage_collector_;
};

}  // namespace quorvel::devicedb
