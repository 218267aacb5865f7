#pragma once
// The sector thread "ThrSetores": queues of sector macros, periodic positions (one per serial
// number: positions without a serial keep a place each per vehicle) and driver-display
// commands, filled from any thread; a pass at least every 2 s that takes up to 100 of each and
// works them on the thread's own connection (SectorExecutions), after the initial load. Vehicles
// listed in the program's ini file under [ListaIgnoradosVeiculos] are skipped.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/db/processar.h"
#include "common/worker/worker_supervisor.h"
#include "contracts/generated/ServidorDataBase_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "processes/frame/worker_roles.h"
#include "processes/sectors/sector_executions.h"

namespace quorvel::common {
class BrokerLink;
}
namespace quorvel::platform::firebird {
class Database;
class Transaction;
}

namespace quorvel::processes::sectors {

using contracts::ServidorDataBase_Intf::TListaSetores;
using contracts::TipoGeoReferenciamento_Intf::ListaComandoDispositivo;
using contracts::TipoGeoReferenciamento_Intf::ListaPontoPeriodico;
using contracts::TipoGeoReferenciamento_Intf::TComandoDispositivo;

// The serial numbers of [ListaIgnoradosVeiculos], read at most once a minute.
class TIgnoradosProcessamentoSetores {
 public:
  TIgnoradosProcessamentoSetores(std::filesystem::path ini, platform::Clock& clock);
  bool VeiculoIgnorado(const std::string& numero_serie);

 private:
  void CarregarIgnorados();
  std::filesystem::path ini_;
  platform::Clock& clock_;
  platform::SystemTime proxima_leitura_;
  std::vector<std::string> lista_;
};

class TProcessarSetores final : public TProcessar,
                                public common::SupervisedWorker,
                                public SectorIntake {
 public:
  static constexpr int kIntervalMs = 2000;
  static constexpr int kPorPassagem = 100;

  struct Wiring {
    platform::Clock* clock = nullptr;
    common::TQuorvelLogger* log = nullptr;        // LogSetores
    common::TQuorvelLogger* main_log = nullptr;   // the main log
    common::BrokerLink* broker = nullptr;
    // A new connection to the program's database (the thread's, then the integrator's).
    std::function<std::unique_ptr<platform::firebird::Database>()> database;
    int max_dias_setores_antigos = 5;
    bool integracao = false;          // [Integracao] Tarvo: history to the bridge topic
    std::filesystem::path ini;        // the program's ini file
    std::function<bool(int32_t, const TPontoPeriodico&)> alarme_pacman;
    std::function<bool(const TSetorRealizado&, int, TDateTime)> alarme_atraso;
    std::function<void()> end_notice;
  };

  explicit TProcessarSetores(Wiring wiring);
  ~TProcessarSetores() override;

  void Start();

  // Any thread.
  void AdicionarMacro(const TListaSetores& lista) override;
  void AdicionarPeriodico(const ListaPontoPeriodico& lista) override;
  void EnviarAlertaMotorista(const TComandoDispositivo& comando) override;
  std::string ResumoMacros() const;
  std::string ResumoPeriodicos() const;
  std::string ResumoCmdMotoristas() const;
  bool Inicializando() const { return inicializando_.load(); }
  // One line per execution in memory with its checkpoints burned, as of the last pass.
  std::vector<std::string> Progresso() const;

  void Finalizar() override;
  void RequestStop() override { Finalizar(); }
  void JoinThread() override { WaitForEnd(); }
  std::string Resumo() const override;

 private:
  struct Counter {
    std::atomic<int> executando{0};
    std::atomic<int> espera{0};
  };

  void Execute() override;
  void Run();
  void BodyEnded() override;
  void Pass(SectorExecutions& executions, HistorySource& history,
            platform::firebird::Transaction& transaction);
  void Falha(const std::exception& e, const std::string& texto,
             platform::firebird::Transaction& transaction);
  void EnviarMsgMotoristaDBC();
  std::string Linha(const char* sufixo, const Counter& c) const;
  void PublicarProgresso(SectorExecutions& executions);

  Wiring wiring_;
  common::TQuorvelLogger& log_;
  std::atomic<bool> inicializando_{true};

  mutable std::mutex macros_mutex_;
  std::vector<TSetor> macros_;
  mutable std::mutex periodicos_mutex_;
  std::vector<TPontoPeriodico> periodicos_;
  mutable std::mutex comandos_mutex_;
  std::vector<TComandoDispositivo> comandos_;

  Counter debug_;
  Counter debug_macros_;
  Counter debug_periodicos_;
  Counter debug_comandos_;
  SectorExecutions* executions_ = nullptr;  // while the thread runs; the thread's own
  mutable std::mutex progresso_mutex_;
  std::vector<std::string> progresso_;
};

}  // namespace quorvel::processes::sectors
