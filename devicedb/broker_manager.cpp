/*
 * Sends requests to the servers through the broker and formats the reader's statistics as one line
 * of text. Both request forms do nothing when there is no writer, and differ only in how the
 * Mensagem body is made: from plain text or from a contract object.
 */
#include "devicedb/broker_manager.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "contracts/json/translator.h"

namespace quorvel::devicedb {

void SolicitarInformacao(IBrokerManager& broker, const std::string& destinatario,
                         const std::string& topico, const std::string& funcao,
                         const std::string& texto) {
  if (!broker.EscritorExiste()) return;
  std::string corpo;
  if (!texto.empty()) {
    nlohmann::ordered_json body;
    body["Mensagem"] = texto;
    // Written on one line, with invalid UTF-8 replaced; the library's default would throw. With an
    // empty text no JSON is built and the body stays empty.
    corpo = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  broker.EnviarMensagemServidores(destinatario, topico, funcao, corpo);
}

void SolicitarInformacao(IBrokerManager& broker, const std::string& destinatario,
                         const std::string& topico, const std::string& funcao,
                         const contracts::ComplexBase& objeto) {
  if (!broker.EscritorExiste()) return;
  const bool data_texto = topico.find("Bridge") != std::string::npos;
  broker.EnviarMensagemServidores(destinatario, topico, funcao,
                                  contracts::ObjectBodyText("Mensagem", objeto, data_texto));
}

std::string ResumoLeitor(const EstatisticasLeitor& e) {
  const uint32_t d = e.TempoDiferencaLeituraPacote;
  // Splits milliseconds into units: 7 packets and 3725042 ms give "[007] 01h  2m 05s 042ms".
  // Minutes are padded with a space, the other parts with zeros.
  return fmt::format("[{:03}] {:02}h {:2}m {:02}s {:03}ms", e.QtdePacotesLidos, d / 3600000,
                     (d % 3600000) / 60000, (d % 60000) / 1000, d % 1000);
}

std::string ResumoLeitor(const IBrokerManager& broker) { return broker.ResumoDoLeitor(); }

std::string IBrokerManager::ResumoDoLeitor() const {
  const auto leitor = Leitor();
  if (!leitor) return "Nenhuma Informação";
  return ResumoLeitor(*leitor);
}

}  // namespace quorvel::devicedb
