#pragma once
// The driver-terminal macro workers. TProcessarMacros keeps the vehicle cache that the broker
// threads search ("IdentificarDispositivoMacro") and reports sector statuses; the macro data
// worker stores the filled-in forms of the terminals with their fields and bookkeeping, and keeps
// the keyboards' configuration, swaps and downloads in order.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts/generated/Mobile_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "devicedb/processors/macro_rules.h"
#include "devicedb/processors/processor_base.h"

namespace quorvel::devicedb {

struct MacroServices : ProcessorServices {
  using ListaNotificacaoColetor = contracts::TipoGeoReferenciamento_Intf::ListaNotificacaoColetor;
  // To the batching sender; false when it is not running.
  std::function<bool(const TSetor&)> sector;
  // Stores the collector events for the process server and announces them.
  std::function<void(ListaNotificacaoColetor&)> collector;
  // A terminal reporting another keyboard serial than the vehicle's is checked for a swap.
  bool verifica_troca_teclado = true;
};

// The cache record: the vehicle and whether the terminal owes a download (true after every read
// of the cache and after a macro of the vehicle failed to store).
struct MacroVehicle : TVeiculoBaixaHistorico {
  bool download_pending = true;
};

// The vehicles with a driver terminal, and the mobile terminals' codes by their tracking unit's
// serial, as the macro workers cache them; read on `transaction`.
std::vector<MacroVehicle> LerVeiculosMacros(platform::firebird::Transaction& transaction);
std::map<std::string, int32_t> LerMobilesMacros(platform::firebird::Transaction& transaction);

class TProcessarMacros : public DeviceDataProcessor {
 public:
  // A copy of the first cached vehicle of the serial, for any thread.
  std::optional<MacroVehicle> BuscarVeiculo(const std::string& NumeroSerie) const {
    return vehicles_.CopyOf(NumeroSerie);
  }
  std::size_t CachedVehicles() const { return vehicles_.Size(); }

  // Hands a sector status to the batching sender; nothing when it is not running.
  void InformarStatusSetor(const SectorReport& report);

 protected:
  TProcessarMacros(WorkerEnvironment environment, std::string class_name, MacroServices services);

  void InicializarVariaveis() override;
  void FreeResources() override;
  // The base part of each work step: reads the cache when asked to. A failed read keeps the
  // request for the next step and returns false.
  bool RecarregarSeNecessario();
  virtual void CarregarVeiculos() = 0;
  // Writes a changed record back into the cache.
  void UpdateCache(const MacroVehicle& vehicle);

  MacroServices macro_services_;
  VehicleCache<MacroVehicle> vehicles_;
  std::unique_ptr<fb::Transaction> transaction_;
};

class TProcessarMacrosInformarDados final : public TProcessarMacros, public MacroVehicleFinder {
 public:
  using TDadosMacros = contracts::Tarnwell_Intf::TDadosMacros;
  using TMobile = contracts::Mobile_Intf::TMobile;

  TProcessarMacrosInformarDados(WorkerEnvironment environment, MacroServices services);
  ~TProcessarMacrosInformarDados() override;

  void AddRequestItem(RequestItem item) override;
  std::unique_ptr<TVeiculoBaixaHistorico> BuscarVeiculo(const std::string& NumeroSerie) override;

  void InformarDadosMacro(TDadosMacros macro);
  void InformarBaixaZerada(const std::string& NumeroSerie);
  void InserirComandoMacros2(const std::string& NumeroSerie, const std::string& NumeroSerieMobile,
                             const std::string& IdentificadorDispositivo,
                             const std::string& IdentificadorTecnologia,
                             const std::string& Descricao, const std::string& TunelOrigem,
                             int32_t IDPacote);
  // An empty serial checks every cached vehicle that has a keyboard.
  void MacrosVerificarCRCCG(const std::string& NumeroSerie,
                            const std::string& IdentificadorDispositivo,
                            const std::string& Tecnologia, int32_t CodigoCRC,
                            platform::TDateTime DataHoraGMT);

 protected:
  void Processar() override;
  void FreeResources() override;
  void CarregarVeiculos() override;

 private:
  struct PendingDownload {
    std::string NumeroSerie, NumeroSerieMobile, IdentificadorDispositivo, IdentificadorTecnologia,
        Descricao, TunelOrigem;
    int32_t IDPacote = 0;
  };
  struct CgCheck {
    std::string NumeroSerie, IdentificadorDispositivo, Tecnologia;
    int32_t CRC = 0;
    platform::TDateTime DataHoraGMT;
  };
  // What a stored macro tells other threads, handed over after its commit.
  struct Outgoing {
    std::vector<int32_t> statuses;
    std::optional<TSetor> sector_start;
    MacroServices::ListaNotificacaoColetor notifications;
  };

  void ProcessarComandosPendentes(std::vector<PendingDownload> items);
  void ExecutarEnvioCG(std::vector<CgCheck> items);
  void ExecutarBaixasZeradas(std::vector<std::string> serials);
  void ProcessarMacros(std::vector<TDadosMacros> macros);
  void ProcessarMacro(const TDadosMacros& macro, std::string& step);
  // True when the terminal's keyboard was swapped (the macro is then stored).
  bool VerificarTeclado(const TMobile& mobile, MacroVehicle& vehicle);
  void StoreMacro(const TDadosMacros& macro, TMobile& mobile, MacroVehicle& vehicle,
                  int32_t codigo_funcao, int32_t status_funcao, const std::string& script,
                  Outgoing& outgoing, std::string& step);
  void StoreFields(const TMobile& mobile, int64_t key, int32_t codigo_funcao,
                   const MacroVehicle& vehicle, std::string& identifier, Outgoing& outgoing,
                   std::string& step);
  void RequestDownload(const TDadosMacros& macro, const TMobile& mobile, MacroVehicle& vehicle);
  void ReportStatus(const MacroVehicle& vehicle, const TMobile& mobile, int32_t status);
  void LerIdentificadores();

  InputList<TDadosMacros> macros_;
  InputList<PendingDownload> pending_;
  InputList<CgCheck> cg_checks_;
  InputList<std::string> empty_downloads_;
  std::map<std::string, int32_t> mobile_codes_;          // tracking unit serial -> mobile device
  std::map<std::string, std::string> identifiers_;       // status code -> "I", "F" or "N"
  std::optional<platform::SystemTime> identifiers_due_;  // empty: read at the next macro
};

}  // namespace quorvel::devicedb
