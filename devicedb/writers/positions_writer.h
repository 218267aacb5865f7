#pragma once
// The periodic position writer: positions queued by "InformarDadosPeriodico" are stored every
// pass into RASTREAMENTO_PERIODICO_TEMP for the vehicle and device the cache knows for their
// serial; a position whose configuration-group checksum differs from the vehicle's, and every
// vehicle of an "AtualizarVeiculosCG" list, asks the command worker for an "ECG" command.
//
// Each position is stored on its own: one that fails on its own (bad data) is logged and
// skipped, the others of the pass stay. A lost connection or a failed commit ends the pass: the
// rows not committed and the positions not yet worked go back to the head of the queue, and the
// worker's connection is made anew at the next pass.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "devicedb/frame/dm_principal.h"
#include "devicedb/requests/dispatcher.h"
#include "devicedb/workers/processar.h"
#include "platform/clock/date_time.h"

namespace quorvel::devicedb {

class TProcessarPeriodico : public TProcessar, public RequestItemQueue, public VehicleListHolder {
 public:
  using TEnvioComandos = contracts::Tarnwell_Intf::TEnvioComandos;
  // Hands a command request to the command worker; false when that worker is not running.
  using CommandQueue = std::function<bool(const TEnvioComandos&)>;
  // True while configuration-group commands from positions are switched off.
  using CgSendingOff = std::function<bool()>;

  struct Position {
    platform::TDateTime DataHora;
    platform::TDateTime DataHoraGMT;
    int32_t Latitude = 0;
    int32_t Longitude = 0;
    int32_t Velocidade = 0;
    int32_t Direcao = 0;
    int32_t SinalCelular = 0;
    int32_t SinalGPS = 0;
    int32_t Hodometro = 0;  // metres; negative when unknown
    int32_t Horimetro = 0;
    std::string Tipo;
    int32_t CRC_Veiculo = 0;
  };
  struct TPeriodicosRecebidos {
    std::string NumeroSerie;
    std::string Tecnologia;
    Position Posicao;
    bool Parado = false;
    bool Status = false;
    bool PossuiHistorico = false;
  };
  struct TVeiculosAtualizarCG {
    int32_t CodigoVeiculo = 0;
    int32_t CodigoGrupoCGVeiculo = 0;
    int32_t CodigoDispositivo = 0;
    int32_t CodigoTipoDispositivo = 0;
    std::string NumeroSerie;
    std::string NovoCRC;
  };
  struct TVeiculoBaixaHistorico {
    std::string NumeroSerie;
    int32_t CodigoVeiculo = 0;
    int32_t CodigoDispositivo = 0;
    std::string Placa;
    int32_t CgVeiculoCrc = 0;
    int32_t CodigoGrupoCgVeiculo = 0;
    int32_t CodigoTipoDispositivo = 0;
    std::string IdentificadorTipoDispositivo;
  };

  TProcessarPeriodico(WorkerEnvironment environment, CommandQueue commands,
                      CgSendingOff cg_sending_off);
  ~TProcessarPeriodico() override;

  // Dispatcher hand-off: "InformarDadosPeriodico" and "AtualizarVeiculosCG" items.
  void AddRequestItem(RequestItem item) override;

  void InformarDadosPeriodico(const std::string& NumeroSerie, const std::string& Tecnologia,
                              const contracts::Tarnwell_Intf::TLocalizacaoAVLS& Posicao,
                              bool Parado, bool Status, bool PossuiHistorico);
  // Items of identifier "00" only; wakes the worker in every case.
  void AtualizarVeiculosCG(
      const contracts::TipoGeoReferenciamento_Intf::ListaVeiculosAtualizarCG& list);
  void AtualizarVeiculos() override { reload_ = true; }
  void AjustarNivelLog(common::TLogLevel level) { Log().SetLogLevel(level); }

  // Passes finished since the start.
  int Passes() const { return passes_.load(); }

 protected:
  void Processar() override;
  void FreeResources() override;

 private:
  // False when the last load was too recent; the reload then stays asked for.
  bool CarregarVeiculos();
  const TVeiculoBaixaHistorico* BuscarVeiculo(const std::string& NumeroSerie) const;
  void StorePosition(const TVeiculoBaixaHistorico& vehicle, const TPeriodicosRecebidos& item);
  void CheckCg(const TVeiculoBaixaHistorico& vehicle, const TPeriodicosRecebidos& item);
  void ProcessCgList();
  void SendCommand(const TEnvioComandos& command);
  // Commits what was stored since the last commit (`since_commit`: their indexes in the pass's
  // items); raises when it cannot, the rows then wait for the next pass.
  void CommitStored(std::vector<std::size_t>& since_commit, bool retain);
  // Puts the pass's uncommitted rows and the items from `first_not_done` on back at the head of
  // the queue.
  void PutBack(std::vector<TPeriodicosRecebidos>& items,
               const std::vector<std::size_t>& since_commit, std::size_t first_not_done);
  // The step in work is logged at debug level and names the place of an error line. Its text is
  // kept apart from its frame, which is added only when a line is written.
  void Step(std::string_view text);
  template <typename... Args>
  void ItemStep(fmt::format_string<Args...> format, Args&&... args) {
    step_form_ = "Processar Periódicos[";
    step_.clear();
    fmt::format_to(std::back_inserter(step_), format, std::forward<Args>(args)...);
    if (LogsAt(common::TLogLevel::stDebug))
      Log().Adicionar(StepText(), false, common::TLogLevel::stDebug);
  }
  std::string StepText() const;

  CommandQueue commands_;
  CgSendingOff cg_sending_off_;
  std::vector<TPeriodicosRecebidos> received_;        // under SecaoCritica
  std::vector<TVeiculosAtualizarCG> cg_list_;         // under SecaoCriticaVeiculosCG
  std::vector<TVeiculoBaixaHistorico> vehicles_;      // worker thread only
  std::unordered_map<std::string, std::size_t> vehicle_index_;  // serial -> first entry
  std::atomic<bool> reload_{true};
  std::optional<platform::SteadyTime> last_load_;
  std::unique_ptr<platform::firebird::Transaction> transaction_;
  std::unique_ptr<platform::firebird::Query> insert_;
  const char* step_form_ = "Processar Periódicos[";
  std::string step_;
  bool pass_failed_ = false;  // the pass ended on a failure or put items back
  std::atomic<int> passes_{0};
};

}  // namespace quorvel::devicedb
