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
  std::string bytes;
  return TextoParaBytes(serial, bytes) ? bytes : serial;
}

}  // namespace

const common::RequestTable<TProcessarSolicitacoesTunel>& TProcessarSolicitacoesTunel::Requests() {
  using Task = TProcessarSolicitacoesTunel;
  static const common::RequestTable<Task> table{
      {"Escrever", [](Task& t) { t.Escrever(false); }},
      {"EscreverRegiaoDispositivo", [](Task& t) { t.Escrever(true); }},
      {"Solicitar", &Task::Solicitar},
      {"PedirListaAVLConectado", &Task::PedirListaAVLConectado},
      {"InformarTimeOutServidor", &Task::InformarTimeOutServidor},
  };
  return table;
}

TProcessarSolicitacoesTunel::TProcessarSolicitacoesTunel(
    common::TDadosSolicitacao dados, AmbienteIntegracao& amb,
    TGerenciadorIntegracaoTunelStomp& gerenciador)
    : TProcessarSolicitacoes(std::move(dados)), amb_(amb), gerenciador_(gerenciador) {}

common::ClasseProcessarSolicitacoes TProcessarSolicitacoesTunel::Classe(
    AmbienteIntegracao& amb, TGerenciadorIntegracaoTunelStomp& gerenciador) {
  return [&amb, &gerenciador](common::TDadosSolicitacao dados) {
    return std::make_shared<TProcessarSolicitacoesTunel>(std::move(dados), amb, gerenciador);
  };
}

Resposta TProcessarSolicitacoesTunel::ReplyAddress() const {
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
  if (!TextoParaBytes(text, message))
    throw std::invalid_argument("Mensagem com caractere fora da faixa de um byte");
  Log().Adicionar(fmt::format("[{}] {} - Chegou na função de Envio: {}", serial, Funcao(), code));
  gerenciador_.Adicionar(std::make_unique<TIntegracaoTunelStompEscrever>(
      amb_, Identificador(), SerialBytes(serial), std::move(message), ReplyAddress(),
      static_cast<int32_t>(recipient), static_cast<int32_t>(code), to_region));
}

void TProcessarSolicitacoesTunel::Solicitar() {
  const auto body = common::RequestBody::Of(*this);
  const std::string serial = body.Text("NumeroSerie");
  const int64_t code = body.Integer("CodigoComando");
  const int64_t kind = body.Integer("TipoComando");
  Log().Adicionar(fmt::format(
      "[{}] Solicitar - Chegou na função que vai verificar se está conectado: {}", serial, code));
  gerenciador_.Adicionar(std::make_unique<TIntegracaoTunelStompSolicitar>(
      amb_, Identificador(), SerialBytes(serial), ReplyAddress(), static_cast<int32_t>(code),
      static_cast<int>(kind)));
}

void TProcessarSolicitacoesTunel::PedirListaAVLConectado() {
  gerenciador_.Adicionar(
      std::make_unique<TIntegracaoTunelStompConectados>(amb_, Identificador(), ReplyAddress()));
}

void TProcessarSolicitacoesTunel::InformarTimeOutServidor() {
  const auto body = common::RequestBody::Of(*this);
  const std::string serial = body.Text("NumeroSerie");
  const int64_t code = body.Integer("CodigoComando");
  gerenciador_.Adicionar(std::make_unique<TIntegracaoTunelStompTimeOut>(
      amb_, Identificador(), SerialBytes(serial), static_cast<int32_t>(code)));
}

}  // namespace quorvel::tunnel
