#pragma once
// A history worker: stores the batches of the devices the distributor gives it. For each batch
// it finds the vehicle in its cache, tests the packet number against the last one stored,
// drops points already stored, stores the rest, keeps the device's summary row, queues a
// download command when packets are missing, hands the points to the bus-fleet sender and, after
// the pass, tells the process server which vehicles got new history.
//
// A worker that ends (a stop, or its third failed pass in a row) gives the batches and download
// requests still waiting back to whoever `hand_back` names instead of dropping them; after that
// it takes no more (ProcessarHistorico and InserirBaixaHistorico answer false).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/log/log_line.h"
#include "common/manager/broker_link.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/workers/processar.h"
#include "history/storage/history_vehicle.h"
#include "history/storage/point_storage.h"
#include "history/workers/download_request.h"

namespace quorvel::history {

namespace tw = contracts::Tarnwell_Intf;

// What a history worker calls out to; every member may be left empty.
struct HistoryServices {
  common::BrokerLink* broker = nullptr;
  // The device's database counts as a replica (no packet test, no duplicate removal).
  std::function<bool(const std::string& serial)> replicated;
  // History-download commands may be generated.
  std::function<bool()> download_commands_on;
  // Queues a download command; false when the command worker does not run.
  std::function<bool(const tw::TEnvioComandos&)> queue_command;
  // Bus-fleet sending is on.
  std::function<bool()> bus_on;
  // Hands a vehicle's points to the bus-fleet sender; false when no sender runs.
  std::function<bool(int32_t vehicle, const tw::ListaPontosBaixaHistorico& points,
                     const tw::TLocalizacaoAVLS& position)>
      to_bus;
  std::function<int32_t()> km_cut = [] { return 2000; };
};

class TProcessarHistorico : public devicedb::TProcessar {
 public:
  using THistoricoRastreamento = tw::THistoricoRastreamento;
  // Receives what an ending worker still had, oldest first.
  using HandBack = std::function<void(TProcessarHistorico& worker,
                                      std::vector<THistoricoRastreamento> batches,
                                      std::vector<TSolicitacaoBaixa> requests)>;

  // Batches moved into one pass at most.
  static constexpr int kBatchesPerPass = 150;
  // Consecutive failed passes after which the worker ends.
  static constexpr int kFailuresToEnd = 3;

  TProcessarHistorico(devicedb::WorkerEnvironment environment, uint16_t number,
                      HistoryServices services, HandBack hand_back = {});
  ~TProcessarHistorico() override;

  uint16_t NumeroThread() const { return number_; }

  // Keeps a copy of the batch for the next pass (does not wake the worker); false once the
  // worker has handed its work back.
  bool ProcessarHistorico(const THistoricoRastreamento& batch);
  bool InserirBaixaHistorico(const TSolicitacaoBaixa& request);
  // The vehicle cache is read again at the start of the next pass.
  void AtualizarVeiculos() { reload_ = true; }
  void AjustarNivelLog(common::TLogLevel level) { Log().SetLogLevel(level); }

  int Passes() const { return passes_.load(); }

 protected:
  void InicializarVariaveis() override;
  void Processar() override;
  void FreeResources() override;

 private:
  struct Notice {
    int32_t CodigoVeiculo = 0;
    int32_t CodigoDispositivo = 0;
    platform::TDateTime UltimoDataHoraHistorico;
  };

  void Pass();
  void CarregarVeiculos();
  void ProcessarComandosPendentes();
  // False when the batch was not stored for want of a database connection.
  bool ProcessBatch(int index, int total, THistoricoRastreamento& batch);
  void ValidarPacoteDispositivo(TVeiculoBaixaHistoricoLog* vehicle, const THistoricoRastreamento& batch);
  void GerarBaixaHistorico(TVeiculoBaixaHistoricoLog& vehicle, const std::string& device,
                           platform::TDateTime received_gmt, const tw::TLocalizacaoAVLS* position,
                           const std::string& technology);
  void QueueCommand(TVeiculoBaixaHistoricoLog& vehicle, const std::string& description,
                    const std::string& technology, const std::string& device);
  void AtualizarPacote(TVeiculoBaixaHistoricoLog& vehicle, int32_t packet,
                       const tw::TLocalizacaoAVLS* position, int points);
  void AtualizarPacoteLote(TVeiculoBaixaHistoricoLog& vehicle, const THistoricoRastreamento& batch,
                           int points);
  void RecuperarDataHoraBanco(TVeiculoBaixaHistoricoLog& vehicle);
  void NotificarTrena(const TVeiculoBaixaHistoricoLog& vehicle);
  void NotificarBus(TVeiculoBaixaHistoricoLog& vehicle, bool stored_points,
                    const tw::ListaPontosBaixaHistorico& points);
  void SendNotices();
  // After a failed batch: the vehicle's last stored time is read again from the history rows
  // before its next batch, so points committed before the failure are not stored twice.
  void ForgetStoredTime(TVeiculoBaixaHistoricoLog& vehicle);
  void StartTransaction();
  void CommitIfActive();
  void RollbackIfActive();
  void Critical(const std::exception& e, const std::string& where);
  TVeiculoBaixaHistoricoLog* BuscarVeiculo(const std::string& serial);
  // Writes "[serial] Finalizando Objeto" to each vehicle's log and empties the cache.
  void ForgetVehicles();
  // A line of the vehicle's own log, at the worker's level (formatted only when written).
  template <typename... Args>
  void VehicleLine(const TVeiculoBaixaHistoricoLog& vehicle, common::TLogLevel level,
                   fmt::format_string<Args...> format, Args&&... args) {
    const common::TLogLevel setting = Log().LogLevel();
    if (vehicle.Log && common::LevelPasses(setting, level))
      vehicle.Log->Add(setting, level, fmt::format(format, std::forward<Args>(args)...));
  }
  bool Replicated(const std::string& serial) const;
  bool CommandsOn() const;

  uint16_t number_;
  HistoryServices services_;
  HandBack hand_back_;

  // Under SecaoCritica.
  std::deque<THistoricoRastreamento> waiting_;
  bool closed_ = false;
  std::vector<TSolicitacaoBaixa> requests_;

  // The worker's thread alone.
  std::vector<THistoricoRastreamento> internal_;
  std::vector<Notice> notices_;
  std::map<std::string, TVeiculoBaixaHistoricoLog> vehicles_;
  std::set<std::string> reread_stored_time_;
  int failures_ = 0;
  std::unique_ptr<platform::firebird::Transaction> transaction_;
  std::unique_ptr<PointStorage> storage_;
  std::unique_ptr<platform::firebird::Query> update_packet_;
  std::unique_ptr<platform::firebird::DataSet> latest_time_;
  std::unique_ptr<platform::firebird::DataSet> vehicle_list_;

  std::atomic<bool> reload_{true};
  std::atomic<int> passes_{0};
};

}  // namespace quorvel::history
