/*
 * Turns each broker request into a worker that does the actual job. The request's function is
 * matched against a table, the matching handler reads the fields it needs from the body, and a new
 * worker carrying them is handed to the manager, which then owns it. No answer is sent from here:
 * where one is wanted, the worker takes the reply address along. A function outside the table goes
 * to the base class.
 */
#include "tunnel/broker/tunnel_requests.h"

#include <fmt/format.h>

#include <stdexcept>

#include "common/broker/request_body.h"
#include "common/log/quorvel_logger.h"
#include "tunnel/broker/latin1.h"

namespace quorvel::tunnel {

namespace {

// The device's serial number as bytes (one per character); a name that is not one byte per
// character is taken as written.
std::string SerialBytes(const std::string& serial) {
  // Unlike the message text in Escrever, a serial that does not convert is no error: the content
  // of `bytes` is then ignored and the original string goes on to the worker.
  std::string bytes;
  return TextToBytes(serial, bytes) ? bytes : serial;
}

}  // namespace

const common::RequestTable<TProcessarSolicitacoesTunel>& TProcessarSolicitacoesTunel::Requests() {
  using Task = TProcessarSolicitacoesTunel;
  // Built once, on the first call, and shared by later requests. Both write functions run Escrever
  // and differ only in the `to_region` flag.
  static const common::RequestTable<Task> table{
      {"Escrever", [](Task& t) { t.Escrever(false); }},
      {"EscreverRegiaoDispositivo", [](Task& t) { t.Escrever(true); }},
      {"Solicitar", &Task::Solicitar},
      {"PedirListaAVLConectado", &Task::PedirListaAVLConectado},
      {"InformarTimeOutServidor", &Task::InformarTimeOutServidor},
  };
  return table;
}

TProcessarSolicitacoesTunel::TProcessarSolicitacoesTunel(common::TDadosSolicitacao request,
                                                         WorkerEnvironment& environment,
                                                         TGerenciadorIntegracaoTunelStomp& manager)
    : TProcessarSolicitacoes(std::move(request)), environment_(environment), manager_(manager) {}

common::ClasseProcessarSolicitacoes TProcessarSolicitacoesTunel::Classe(
    WorkerEnvironment& environment, TGerenciadorIntegracaoTunelStomp& manager) {
  // Both references are captured, not copied, so the environment and the manager must outlive this
  // callable and the request objects it makes.
  return [&environment, &manager](common::TDadosSolicitacao request) {
    return std::make_shared<TProcessarSolicitacoesTunel>(std::move(request), environment, manager);
  };
}

ReplyTo TProcessarSolicitacoesTunel::ReplyAddress() const {
  return {Sender(), TopicoOrigem(), Funcao()};
}

void TProcessarSolicitacoesTunel::ProcessarRespostaComando() {
  if (!Requests().Dispatch(*this)) TProcessarSolicitacoes::ProcessarRespostaComando();
}

void TProcessarSolicitacoesTunel::Escrever(bool to_region) {
  const auto body = common::RequestBody::Of(*this);
  const std::string serial = body.Text("NumeroSerie");
  const int64_t recipient = body.Integer("Destinatario");
  const std::string text = body.MessageText();
  const int64_t code = body.Integer("CodigoComando");
  Bytes message;
  // Checked before the worker is made, so a text that does not convert queues nothing. A character
  // such as U+00E9 fits in one byte; U+20AC does not and raises this exception.
  if (!TextToBytes(text, message))
    throw std::invalid_argument("Mensagem com caractere fora da faixa de um byte");
  Log().Adicionar(fmt::format("[{}] {} - Chegou na função de Envio: {}", serial, Funcao(), code));
  manager_.Adicionar(std::make_unique<TIntegracaoTunelStompEscrever>(
      environment_, Identificador(), SerialBytes(serial), std::move(message), ReplyAddress(),
      static_cast<int32_t>(recipient), static_cast<int32_t>(code), to_region));
}

void TProcessarSolicitacoesTunel::Solicitar() {
  const auto body = common::RequestBody::Of(*this);
  const std::string serial = body.Text("NumeroSerie");
  const int64_t code = body.Integer("CodigoComando");
  const int64_t kind = body.Integer("TipoComando");
  Log().Adicionar(fmt::format(
      "[{}] Solicitar - Chegou na função que vai verificar se está conectado: {}", serial, code));
  manager_.Adicionar(std::make_unique<TIntegracaoTunelStompSolicitar>(
      environment_, Identificador(), SerialBytes(serial), ReplyAddress(),
      static_cast<int32_t>(code), static_cast<int>(kind)));
}

void TProcessarSolicitacoesTunel::PedirListaAVLConectado() {
  manager_.Adicionar(std::make_unique<TIntegracaoTunelStompConectados>(
      environment_, Identificador(), ReplyAddress()));
}

void TProcessarSolicitacoesTunel::InformarTimeOutServidor() {
  const auto body = common::RequestBody::Of(*this);
  const std::string serial = body.Text("NumeroSerie");
  const int64_t code = body.Integer("CodigoComando");
  // No reply address is passed here, unlike in the other three handlers.
  manager_.Adicionar(std::make_unique<TIntegracaoTunelStompTimeOut>(
      environment_, Identificador(), SerialBytes(serial), static_cast<int32_t>(code)));
}

}  // namespace quorvel::tunnel
