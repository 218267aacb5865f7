/*
 * Passes both calls straight on to the manager held by reference, which must outlive the gateway;
 * neither result nor exception is altered.
 */
#include "tunnel/broker/broker_gateway.h"

#include "common/manager/communication_manager.h"

namespace quorvel::tunnel {

bool ManagerGateway::Iniciado() { return manager_.GerenciamentoIniciado(); }

void ManagerGateway::Enviar(const std::string& receiver, const std::string& topico,
                            const std::string& funcao, const std::string& corpo) {
  manager_.EnviarMensagemServidores(receiver, topico, funcao, corpo);
}

}  // namespace quorvel::tunnel
