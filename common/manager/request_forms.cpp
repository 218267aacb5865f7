/*
 * Turns names, values, records and arrays into one JSON text and passes it to a broker link, and
 * formats the link's reading statistics for display. The request forms differ in which of
 * ArraysToString's lists they fill and in the topic rule that decides how dates are written.
 * Nothing is kept between calls: the body is finished text before the link gets it.
 */
#include "common/manager/request_forms.h"

#include <fmt/format.h>

namespace quorvel::common {

void SolicitarInformacao(BrokerLink& link, const std::string& Destinatario,
                         const std::string& Topico, const std::string& Funcao,
                         const contracts::ComplexBase& Lista) {
  // This form uses the wider date rule: a topic "X.Bridge" gets text dates here but not in the
  // other forms, which look for "DBClient.Bridge".
  link.EnviarMensagemServidores(
      Destinatario, Topico, Funcao,
      ArraysToString({}, {}, {"Mensagem"}, {&Lista}, DateAsTextForArray(Topico)));
}

void SolicitarInformacao(BrokerLink& link, const std::string& Destinatario,
                         const std::string& Topico, const std::string& Funcao,
                         const std::vector<std::string>& Nomes,
                         const std::vector<MessageValue>& Valores) {
  link.EnviarMensagemServidores(Destinatario, Topico, Funcao,
                                ArraysToString(Nomes, Valores, {}, {}, DateAsTextForValues(Topico)));
}

void SolicitarInformacaoObjetosRO(BrokerLink& link, const std::string& Destinatario,
                                  const std::string& Topico, const std::string& Funcao,
                                  const std::vector<std::string>& NomesObjetos,
                                  const std::vector<const contracts::ComplexBase*>& Objetos) {
  link.EnviarMensagemServidores(
      Destinatario, Topico, Funcao,
      ArraysToString({}, {}, NomesObjetos, Objetos, DateAsTextForValues(Topico)));
}

void SolicitarInformacao(BrokerLink& link, const std::string& Destinatario,
                         const std::string& Topico, const std::string& Funcao,
                         const std::vector<std::string>& Nomes,
                         const std::vector<MessageValue>& Valores,
                         const std::vector<std::string>& NomesObjetos,
                         const std::vector<const contracts::ComplexBase*>& Objetos) {
  link.EnviarMensagemServidores(
      Destinatario, Topico, Funcao,
      ArraysToString(Nomes, Valores, NomesObjetos, Objetos, DateAsTextForValues(Topico)));
}

void SolicitarInformacao(BrokerLink& link, const std::string& Destinatario,
                         const std::string& Topico, const std::string& Funcao,
                         const std::string& Texto) {
  // The empty case must bypass ArraysToString, which would build an object with an empty
  // "Mensagem" instead of no body at all.
  const std::string body =
      Texto.empty() ? std::string()
                    : ArraysToString({"Mensagem"}, {Texto}, {}, {}, DateAsTextForValues(Topico));
  link.EnviarMensagemServidores(Destinatario, Topico, Funcao, body);
}

std::string ResumoLeitor(const BrokerLink& link) {
  const auto e = link.Statistics();
  if (!e) return "Nenhuma Informação";
  // Milliseconds, split by remainders: 3725004 with 12 packets read gives "[012] 01h  2m 05s
  // 004ms". Minutes are padded with a space, not a zero, and hours run on past 24.
  const uint32_t d = e->TempoDiferencaLeituraPacote;
  return fmt::format("[{:03}] {:02}h {:2}m {:02}s {:03}ms", e->QtdePacotesLidos, d / 3600000,
                     (d % 3600000) / 60000, (d % 60000) / 1000, d % 1000);
}

}  // namespace quorvel::common
