#pragma once
// The requests the updater sends: to the tunnel, the device database server and the history
// server. Device bytes travel one character per byte.
#include <string>
#include <string_view>

namespace quorvel::common {
class BrokerLink;
}

namespace quorvel::firmware {

struct FirmwareTopics;

// TipoComando of a plain command (Normal).
inline constexpr int kTipoComandoNormal = 2;

void Solicitar(common::BrokerLink& broker, const FirmwareTopics& topics, const std::string& serial,
               int command_code);
// "EscreverRegiaoDispositivo" when `to_region`, else "Escrever", to the tunnel that granted the
// permission (`receiver`).
void Escrever(common::BrokerLink& broker, const FirmwareTopics& topics, const std::string& receiver,
              bool to_region, int destination, const std::string& serial, std::string_view bytes,
              int command_code);
// `kind`: "BHR" or "EST".
void StatusBaixaEnvioFirmware(common::BrokerLink& broker, const FirmwareTopics& topics,
                              int download_code, int unit_code, const std::string& kind);
// An empty description becomes "Baixa Estatistico - Status".
void InserirComandoEstatistico(common::BrokerLink& broker, const FirmwareTopics& topics,
                               const std::string& serial, const std::string& device_kind,
                               const std::string& description);
void InserirPendenciaBaixaHistorico(common::BrokerLink& broker, const FirmwareTopics& topics,
                                    const std::string& serial, const std::string& kind_code);

}  // namespace quorvel::firmware
