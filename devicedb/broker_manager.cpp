#include "devicedb/broker_manager.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quorvel::devicedb {

void SolicitarInformacao(IBrokerManager& broker, const std::string& destinatario,
                         const std::string& topico, const std::string& funcao,
                         const std::string& texto) {
  if (!broker.EscritorExiste()) return;
  std::string corpo;
  if (!texto.empty()) {
    nlohmann::ordered_json body;
    body["Mensagem"] = texto;
    corpo = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  broker.EnviarMensagemServidores(destinatario, topico, funcao, corpo);
}

void SolicitarInformacaoLista(IBrokerManager& broker, const std::string& destinatario,
                              const std::string& topico, const std::string& funcao,
                              const std::string& lista_json) {
  if (!broker.EscritorExiste()) return;
  broker.EnviarMensagemServidores(destinatario, topico, funcao,
                                  "{\"Mensagem\":" + lista_json + "}");
}

std::string ResumoLeitor(const EstatisticasLeitor& e) {
  const uint32_t d = e.TempoDiferencaLeituraPacote;
  return fmt::format("[{:03}] {:02}h {:2}m {:02}s {:03}ms", e.QtdePacotesLidos, d / 3600000,
                     (d % 3600000) / 60000, (d % 60000) / 1000, d % 1000);
}

std::string ResumoLeitor(const IBrokerManager& broker) {
  const auto leitor = broker.Leitor();
  if (!leitor) return "Nenhuma Informação";
  return ResumoLeitor(*leitor);
}

}  // namespace quorvel::devicedb
