#pragma once
// The telemetry statistics processor: stores the statistics records of tracking units with
// their events and bands, checks that no packet is missing (and asks the unit for a download
// when one is), assigns each row to the vehicle's operation or queues it for the real-time
// operation assignment, and keeps the last stored packet of each device.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/processors/processor_base.h"
#include "devicedb/workers/work_items.h"

namespace quorvel::devicedb {

class TProcessarEstatistico final : public DeviceDataProcessor,
                                    public StatisticsDownloadQueue,
                                    public FirmwareVersionHolder {
 public:
  using ListaEstatisticosAVLS = contracts::Tarnwell_Intf::ListaEstatisticosAVLS;
  using TEstatisticoAVLS = contracts::Tarnwell_Intf::TEstatisticoAVLS;

  struct Packet {
    ListaEstatisticosAVLS Estatistico;
    std::string NumeroSerie;
    std::string IdentificadorDispositivo;
    std::string Tecnologia;
    bool TipoBaixa = false;
  };

  TProcessarEstatistico(WorkerEnvironment environment, ProcessorServices services);
  ~TProcessarEstatistico() override;

  void AddRequestItem(RequestItem item) override;
  // Queues a packet; the worker takes it in its next cycle (it runs every second).
  void InformarDadosEstatisticos(const ListaEstatisticosAVLS& Estatistico,
                                 const std::string& NumeroSerie,
                                 const std::string& IdentificadorDispositivo,
                                 const std::string& Tecnologia, bool TipoBaixa);
  int64_t InserirBaixaEstatistico(const std::string& NumeroSerie,
                                  const std::string& IdentificadorDispositivo,
                                  const std::string& IdentificadorTecnologia,
                                  const std::string& Descricao) override;
  void AtualizarVersaoFW(const std::string& NumeroSerie, const std::string& Versao);
  void AtualizarVersaoFW_Key(const std::string& NumeroSerie, const std::string& Versao) override;
  std::optional<TVeiculoBaixaHistorico> BuscarVeiculo(const std::string& NumeroSerie) const {
    return vehicles_.CopyOf(NumeroSerie);
  }
  // Cycles that reloaded the vehicles.
  int Reloads() const { return reloads_.load(); }

 protected:
  void InicializarVariaveis() override;
  void Processar() override;
  void AposProcessar() override;
  void FreeResources() override;

 private:
  struct Pending {
    std::string NumeroSerie, IdentificadorDispositivo, Tecnologia, Descricao;
  };
  struct HistoryRow {
    int32_t codigo_operacao = 0;
    platform::TDateTime inicio, fim;
  };
  struct History {
    platform::TDateTime read_from;
    std::vector<HistoryRow> rows;
  };

  int64_t getCodigoComandoDispositivo();
  void CarregarVeiculos();
  void ApplyFirmware(TVeiculoBaixaHistorico& vehicle);
  bool CheckPacket(const Packet& packet, const TVeiculoBaixaHistorico& vehicle);
  void ProcessarPacotesEstatisticos(const Packet& packet, TVeiculoBaixaHistorico& vehicle);
  void StoreRecord(const TEstatisticoAVLS& record, int64_t key, TVeiculoBaixaHistorico& vehicle);
  void UpdateInfo(const Packet& packet, const TEstatisticoAVLS& last, int32_t stored_before,
                  TVeiculoBaixaHistorico& vehicle);
  std::optional<int32_t> OperationOf(const TEstatisticoAVLS& record,
                                     const TVeiculoBaixaHistorico& vehicle);
  void ProductionRecord(const TEstatisticoAVLS& record, const TVeiculoBaixaHistorico& vehicle);
  void ProcessarComandosPendentes();
  void RequestDownload(const TVeiculoBaixaHistorico& vehicle, const std::string& descricao,
                       const std::string& tecnologia, const std::string& dispositivo);

  // The insert and update commands, prepared once on the main transaction and reused.
  fb::Query& Command(const char* sql);
  fb::Query& Command(const std::string& sql);

  InputList<Packet> packets_;
  std::mutex firmware_mutex_;
  std::map<std::string, std::string> avl_firmware_;
  std::map<std::string, std::string> keyboard_firmware_;
  std::mutex pending_mutex_;
  std::vector<Pending> pending_;
  std::unique_ptr<fb::Transaction> code_transaction_;  // under pending_mutex_

  VehicleCache<TVeiculoBaixaHistorico> vehicles_;
  std::map<std::string, History> histories_;
  std::optional<platform::SystemTime> loaded_at_;
  std::unique_ptr<fb::Transaction> transaction_;
  std::map<std::string, std::unique_ptr<fb::Query>> commands_;
  std::unique_ptr<fb::DataSet> key_block_;  // prepared once, like the commands
  std::atomic<int> reloads_{0};
};

}  // namespace quorvel::devicedb
