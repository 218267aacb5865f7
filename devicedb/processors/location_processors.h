#pragma once
// Three small processors outside the macro flow. The real-time processor keeps the list of
// tracking units with their vehicles and turns each real-time position into a status for the
// batching sender; the location processor stores client and reference positions reported from
// vehicles; the calibration processor writes odometer calibration points. The last two find
// vehicles through the real-time processor's list.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "devicedb/processors/processor_base.h"
#include "devicedb/workers/work_items.h"

namespace quorvel::devicedb {

class TProcessarDadosTempoReal;

struct LocationServices : ProcessorServices {
  using TStatusComando = contracts::TipoGeoReferenciamento_Intf::TStatusComando;
  // To the batching sender; false when it is not running.
  std::function<bool(const TStatusComando&)> real_time_status;
  // The real-time processor running at the time, or null.
  std::function<std::shared_ptr<TProcessarDadosTempoReal>()> real_time;
};

class TProcessarDadosTempoReal final : public DeviceDataProcessor {
 public:
  struct Report {
    std::string NumeroSerie;
    std::string Tecnologia;
    std::string IdentificadorComandos;
    TLocalizacaoAVLS Posicao;
  };

  TProcessarDadosTempoReal(WorkerEnvironment environment, LocationServices services);
  ~TProcessarDadosTempoReal() override;

  void AddRequestItem(RequestItem item) override;
  void InformarDadosTempoReal(Report report);
  void AtualizarVeiculos() override {
    reload_.Request();
    Sinalizar();
  }
  // A copy of the first cached record of the serial, for any thread.
  std::optional<TVeiculoBaixaHistorico> BuscarVeiculo(const std::string& NumeroSerie) const {
    return vehicles_.CopyOf(NumeroSerie);
  }

 protected:
  void InicializarVariaveis() override;
  void Processar() override;
  void FreeResources() override;

 private:
  void CarregarVeiculos();

  LocationServices location_services_;
  VehicleCache<TVeiculoBaixaHistorico> vehicles_;
  InputList<Report> reports_;
  std::unique_ptr<fb::Transaction> transaction_;
};

class TProcessarLocalizacao final : public DeviceDataProcessor {
 public:
  struct Location {
    std::string NumeroSerie;
    std::string Tecnologia;
    std::string CodigoCliente;
    std::string Descricao;
    TLocalizacaoAVLS Posicao;
  };

  TProcessarLocalizacao(WorkerEnvironment environment, LocationServices services);
  ~TProcessarLocalizacao() override;

  void AddRequestItem(RequestItem item) override;
  void CadastrarLocalizacao(Location location);

 protected:
  void InicializarVariaveis() override;
  void Processar() override;
  void FreeResources() override;

 private:
  void Store(const Location& location, const TVeiculoBaixaHistorico& vehicle);

  LocationServices location_services_;
  InputList<Location> locations_;
  std::unique_ptr<fb::Transaction> transaction_;
};

class TProcessarCalibrarHodometro final : public DeviceDataProcessor {
 public:
  TProcessarCalibrarHodometro(WorkerEnvironment environment, LocationServices services);
  ~TProcessarCalibrarHodometro() override;

  void AddRequestItem(RequestItem item) override;
  void CalibrarHodometro(std::unique_ptr<TInfoHodometro> item);
  void CalibracaoHodometro(TInfoCalibracaoHodometro item);

 protected:
  void InicializarVariaveis() override;
  void Processar() override;
  void FreeResources() override;

 private:
  std::optional<TVeiculoBaixaHistorico> Vehicle(const std::string& serial);

  LocationServices location_services_;
  InputList<std::unique_ptr<TInfoHodometro>> pulses_;
  InputList<TInfoCalibracaoHodometro> equipment_;
  std::unique_ptr<fb::Transaction> transaction_;
};

}  // namespace quorvel::devicedb
