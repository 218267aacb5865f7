#pragma once
// The SolicitarInformacao family and the reader's status text, over any BrokerLink. Each form
// builds its body with ArraysToString and hands it over with EnviarMensagemServidores; without a
// main writer the manager keeps the message queued for the next one.
#include <string>
#include <vector>

#include "common/manager/broker_link.h"
#include "common/manager/message_body.h"

namespace quorvel::contracts {
class ComplexBase;
}

namespace quorvel::common {

// The array under "Mensagem"; dates as text when the topic holds "Bridge".
void SolicitarInformacao(BrokerLink& link, const std::string& Destinatario,
                         const std::string& Topico, const std::string& Funcao,
                         const contracts::ComplexBase& Lista);
void SolicitarInformacao(BrokerLink& link, const std::string& Destinatario,
                         const std::string& Topico, const std::string& Funcao,
                         const std::vector<std::string>& Nomes,
                         const std::vector<MessageValue>& Valores);
void SolicitarInformacaoObjetosRO(BrokerLink& link, const std::string& Destinatario,
                                  const std::string& Topico, const std::string& Funcao,
                                  const std::vector<std::string>& NomesObjetos,
                                  const std::vector<const contracts::ComplexBase*>& Objetos);
void SolicitarInformacao(BrokerLink& link, const std::string& Destinatario,
                         const std::string& Topico, const std::string& Funcao,
                         const std::vector<std::string>& Nomes,
                         const std::vector<MessageValue>& Valores,
                         const std::vector<std::string>& NomesObjetos,
                         const std::vector<const contracts::ComplexBase*>& Objetos);
// Text form: an empty text sends an empty body, any other {"Mensagem":"<text>"}.
void SolicitarInformacao(BrokerLink& link, const std::string& Destinatario,
                         const std::string& Topico, const std::string& Funcao,
                         const std::string& Texto);

// "[%.3d] %.2dh %2dm %.2ds %.3dms" from the reader's statistics, or "Nenhuma Informação".
std::string ResumoLeitor(const BrokerLink& link);

}  // namespace quorvel::common
