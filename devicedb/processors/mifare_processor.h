#pragma once
// The MiFare reader processor: reader events under the packet rule, firmware rows, CRC checks,
// the periodic integration of changed driver badges into numbered batches per company, and the
// badge lists sent to each reader ("257" full list with its "259" checksum, "258" changes).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "devicedb/processors/accessory_processors.h"
#include "devicedb/processors/mifare_badges.h"

namespace quorvel::devicedb {

struct MifareServices : ProcessorServices {
  using TComandoDispositivo = contracts::TipoGeoReferenciamento_Intf::TComandoDispositivo;
  // To the batching sender; false when it is not running.
  std::function<bool(const TComandoDispositivo&)> device_command;
};

class TProcessarMifare final : public AccessoryProcessor {
 public:
  TProcessarMifare(WorkerEnvironment environment, MifareServices services);
  ~TProcessarMifare() override;

  void AddRequestItem(RequestItem item) override;
  void VerificarListaMotoristas(const std::string& NumeroSerie, int64_t Lote);

 protected:
  bool HasPackets() const override { return true; }
  void Processar() override;
  void ExecutarEventos(std::vector<TEventosRecebidosV2>& packets) override;
  void ExecutarAtualizacaoVersaoFirmware(std::vector<TRFID> reports) override;

 private:
  struct BadgeCheck {
    std::string NumeroSerie;
    int64_t Lote = 0;
  };
  struct Definition {
    std::string descricao;
    std::string timeout;
    std::string text;
  };

  void ExecutarIntegrarMotoristas();
  void ExecutarEnvioMotorista(std::vector<BadgeCheck> checks);
  void CheckReader(const BadgeCheck& check, const TVeiculoBaixaHistorico& vehicle);
  Definition CommandDefinition(const std::string& command);
  bool CommandPending(const TVeiculoBaixaHistorico& vehicle, const std::string& command);
  void SendBadgeCommand(const TVeiculoBaixaHistorico& vehicle, const std::string& command,
                        const Definition& definition, const std::string& parameters);
  void StorePacket(const TEventosRecebidosV2& packet, TVeiculoBaixaHistorico vehicle);

  MifareServices mifare_services_;
  InputList<BadgeCheck> checks_;
  platform::TDateTime next_integration_;
};

}  // namespace quorvel::devicedb
