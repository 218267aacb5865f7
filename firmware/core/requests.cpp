/*
 * Builds each request as a list of parameter names and a list of values and hands both to
 * SolicitarInformacao. Names and values pair up by position, so a change to one list needs the
 * same change in the other. Nothing is returned here: the answers reach the scheduler separately,
 * which matches them by serial, command code or unit code.
 */
#include "firmware/core/requests.h"

#include "common/broker/latin1.h"
#include "common/manager/request_forms.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "firmware/core/environment.h"

namespace quorvel::firmware {

// The command code must go out unchanged, because the scheduler finds the waiting transfer by
// serial and this code together; a campaign's first transfer uses -1.
void Solicitar(common::BrokerLink& broker, const FirmwareTopics& topics, const std::string& serial,
               int command_code) {
  common::SolicitarInformacao(
      broker, "", topics.tunnel, "Solicitar",
      {"NumeroSerie", "CodigoComando", "TipoComando", "IdentificadorServidor"},
      {serial, int32_t{command_code}, int32_t{kTipoComandoNormal}, topics.server_identifier});
}

void Escrever(common::BrokerLink& broker, const FirmwareTopics& topics, const std::string& receiver,
              bool to_region, int destination, const std::string& serial, std::string_view bytes,
              int command_code) {
  // Both request names take the same four parameters, so only the name depends on `to_region`.
  // BytesToText keeps the length: 256 device bytes become 256 characters.
  common::SolicitarInformacao(
      broker, receiver, topics.tunnel, to_region ? "EscreverRegiaoDispositivo" : "Escrever",
      {"Destinatario", "NumeroSerie", "Mensagem", "CodigoComando"},
      {int32_t{destination}, serial, common::BytesToText(bytes), int32_t{command_code}});
}

void StatusBaixaEnvioFirmware(common::BrokerLink& broker, const FirmwareTopics& topics,
                              int download_code, int unit_code, const std::string& kind) {
  // TipoComando is a text here, while Solicitar sends a number under the same name.
  common::SolicitarInformacao(broker, "", topics.device_db, "StatusBaixaEnvioFirmware",
                              {"CodigoBaixaRastreamento", "AVL", "TipoComando"},
                              {int32_t{download_code}, int32_t{unit_code}, kind});
}

void InserirComandoEstatistico(common::BrokerLink& broker, const FirmwareTopics& topics,
                               const std::string& serial, const std::string& device_kind,
                               const std::string& description) {
  common::SolicitarInformacao(
      broker, "", topics.device_db, "InserirComandoEstatistico",
      {"NumeroSerie", "IdentificadorDispositivo", "IdentificadorTecnologia", "Descricao"},
      {serial, device_kind, "10",
       description.empty() ? std::string("Baixa Estatistico - Status") : description});
}

void InserirPendenciaBaixaHistorico(common::BrokerLink& broker, const FirmwareTopics& topics,
                                    const std::string& serial, const std::string& kind_code) {
  // A default-constructed position goes along as UltimaPosicaoConhecida. It is passed by address,
  // so it has to outlive the call.
  const contracts::Tarnwell_Intf::TLocalizacaoAVLS empty;
  common::SolicitarInformacao(
      broker, "", topics.history, "InserirPendenciaBaixaHistorico",
      {"NumeroSerie", "IdentificadorDispositivo", "IdentificadorTecnologia", "Descricao"},
      {serial, kind_code, "10", "Baixa Histórico - Firmware"}, {"UltimaPosicaoConhecida"},
      {&empty});
}

}  // namespace quorvel::firmware
