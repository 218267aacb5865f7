#include "tunnel/broker/tunnel_requests.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/log/quorvel_logger.h"
#include "tunnel/broker/latin1.h"

namespace quorvel::tunnel {

namespace {

using Json = nlohmann::ordered_json;

std::string Texto(const Json* corpo, const char* chave) {
  if (!corpo) return {};
  const auto it = corpo->find(chave);
  if (it == corpo->end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(fmt::format("Chave {} não é texto", chave));
  return it->get<std::string>();
}

int64_t Inteiro(const Json* corpo, const char* chave) {
  if (!corpo) return 0;
  const auto it = corpo->find(chave);
  if (it == corpo->end() || it->is_null()) return 0;
  if (!it->is_number()) throw std::invalid_argument(fmt::format("Chave {} não é número", chave));
  return static_cast<int64_t>(std::llround(it->get<double>()));
}

}  // namespace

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

Resposta TProcessarSolicitacoesTunel::DadosResposta() const {
  return {Sender(), TopicoOrigem(), Funcao()};
}

void TProcessarSolicitacoesTunel::ProcessarRespostaComando() {
  if (FuncaoAtual("Escrever"))
    Escrever(false);
  else if (FuncaoAtual("EscreverRegiaoDispositivo"))
    Escrever(true);
  else if (FuncaoAtual("Solicitar"))
    Solicitar();
  else if (FuncaoAtual("PedirListaAVLConectado"))
    PedirListaAVLConectado();
  else if (FuncaoAtual("InformarTimeOutServidor"))
    InformarTimeOutServidor();
  else
    TProcessarSolicitacoes::ProcessarRespostaComando();
}

void TProcessarSolicitacoesTunel::Escrever(bool regiao) {
  std::string serie, texto;
  int64_t destinatario = 0, codigo = 0;
  {
    const auto corpo = JSonToObject();
    serie = Texto(corpo.get(), "NumeroSerie");
    destinatario = Inteiro(corpo.get(), "Destinatario");
    texto = Texto(corpo.get(), "Mensagem");
    codigo = Inteiro(corpo.get(), "CodigoComando");
  }
  Bytes mensagem;
  if (!TextoParaBytes(texto, mensagem))
    throw std::invalid_argument("Mensagem com caractere fora da faixa de um byte");
  Log().Adicionar(fmt::format("[{}] {} - Chegou na função de Envio: {}", serie, Funcao(), codigo));
  std::string serie_bytes;
  if (!TextoParaBytes(serie, serie_bytes)) serie_bytes = serie;
  gerenciador_.Adicionar(std::make_unique<TIntegracaoTunelStompEscrever>(
      amb_, Identificador(), serie_bytes, std::move(mensagem), DadosResposta(),
      static_cast<int32_t>(destinatario), static_cast<int32_t>(codigo), regiao));
}

void TProcessarSolicitacoesTunel::Solicitar() {
  std::string serie;
  int64_t codigo = 0, tipo = 0;
  {
    const auto corpo = JSonToObject();
    serie = Texto(corpo.get(), "NumeroSerie");
    codigo = Inteiro(corpo.get(), "CodigoComando");
    tipo = Inteiro(corpo.get(), "TipoComando");
  }
  Log().Adicionar(fmt::format(
      "[{}] Solicitar - Chegou na função que vai verificar se está conectado: {}", serie, codigo));
  std::string serie_bytes;
  if (!TextoParaBytes(serie, serie_bytes)) serie_bytes = serie;
  gerenciador_.Adicionar(std::make_unique<TIntegracaoTunelStompSolicitar>(
      amb_, Identificador(), serie_bytes, DadosResposta(), static_cast<int32_t>(codigo),
      static_cast<int>(tipo)));
}

void TProcessarSolicitacoesTunel::PedirListaAVLConectado() {
  gerenciador_.Adicionar(
      std::make_unique<TIntegracaoTunelStompConectados>(amb_, Identificador(), DadosResposta()));
}

void TProcessarSolicitacoesTunel::InformarTimeOutServidor() {
  std::string serie;
  int64_t codigo = 0;
  {
    const auto corpo = JSonToObject();
    serie = Texto(corpo.get(), "NumeroSerie");
    codigo = Inteiro(corpo.get(), "CodigoComando");
  }
  std::string serie_bytes;
  if (!TextoParaBytes(serie, serie_bytes)) serie_bytes = serie;
  gerenciador_.Adicionar(std::make_unique<TIntegracaoTunelStompTimeOut>(
      amb_, Identificador(), serie_bytes, static_cast<int32_t>(codigo)));
}

}  // namespace quorvel::tunnel
