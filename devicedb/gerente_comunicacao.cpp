/*
 * Puts a CommunicationManager behind IBrokerManager and turns the server's settings into its start
 * parameters. Calls fetch the pointer through Gerente() and forward to it; once Encerrar has taken
 * the manager away, they do nothing or return a neutral answer. Starting and stopping share one
 * stop source: its token goes into the start call, and InterromperInicio or Encerrar requests the
 * stop.
 */
#include "devicedb/gerente_comunicacao.h"

#include "common/broker/processar_solicitacoes.h"
#include "common/log/quorvel_logger.h"

namespace quorvel::devicedb {

namespace {

// The main data module owns its loggers; the manager only borrows them.
std::shared_ptr<common::TQuorvelLogger> Emprestado(common::TQuorvelLogger& log) {
  // The empty deleter leaves the logger alone when the last shared_ptr goes; the default one would
  // delete an object that belongs to someone else.
  return std::shared_ptr<common::TQuorvelLogger>(&log, [](common::TQuorvelLogger*) {});
}

}  // namespace

GerenteComunicacaoBroker::GerenteComunicacaoBroker(platform::Clock& clock,
                                                   common::BrokerOptions opcoes)
    : gerente_(std::make_unique<common::CommunicationManager>(
          clock, common::NovaFabricaStomp(clock, opcoes), opcoes)) {}

GerenteComunicacaoBroker::~GerenteComunicacaoBroker() { Encerrar(); }

common::CommunicationManager* GerenteComunicacaoBroker::Gerente() const {
  std::lock_guard lock(mutex_);
  return gerente_.get();
}

void GerenteComunicacaoBroker::IniciarGerenciamentoComunicacao(
    const TConfigServidoresStomp& config, common::TQuorvelLogger& log_leitor,
    common::TQuorvelLogger& log_escritor) {
  common::CommunicationManager* gerente = Gerente();
  if (!gerente) return;
  common::ParametrosInicio p;
  // Requests are read; until this server answers them, the base task only logs them.
  p.ProcessarSolicitacoes = common::ClasseDe<common::TProcessarSolicitacoes>();
  p.Aplicacao = config.Aplicacao;
  p.Identificador = config.IdentificadorDestinatario;
  p.IP = config.Ip;
  p.Porta = config.Porta;
  p.TempoEspera = config.TempoEspera;
  p.LogLeitor = Emprestado(log_leitor);
  p.LogEscritor = Emprestado(log_escritor);
  gerente->IniciarGerenciamentoComunicacao(p, parar_inicio_.get_token());
}

bool GerenteComunicacaoBroker::GerenciamentoIniciado() const {
  common::CommunicationManager* gerente = Gerente();
  return gerente && gerente->GerenciamentoIniciado();
}

void GerenteComunicacaoBroker::TerminarGerenciamentoComunicacao() {
  if (common::CommunicationManager* gerente = Gerente()) gerente->TerminarGerenciamentoComunicacao();
}

// The stop source is never replaced, so the request also holds for later starts, whose token
// arrives already stopped. TerminarGerenciamentoComunicacao leaves it untouched.
void GerenteComunicacaoBroker::InterromperInicio() { parar_inicio_.request_stop(); }

bool GerenteComunicacaoBroker::EscritorExiste() const {
  common::CommunicationManager* gerente = Gerente();
  return gerente && gerente->TemEscritor();
}

void GerenteComunicacaoBroker::EnviarMensagemServidores(const std::string& destinatario,
                                                        const std::string& topico,
                                                        const std::string& funcao,
                                                        const std::string& corpo) {
  if (common::CommunicationManager* gerente = Gerente())
    gerente->EnviarMensagemServidores(destinatario, topico, funcao, corpo);
}

std::string GerenteComunicacaoBroker::ResumoDoLeitor() const {
  common::CommunicationManager* gerente = Gerente();
  return gerente ? gerente->ResumoLeitor() : "Nenhuma Informação";
}

void GerenteComunicacaoBroker::Encerrar() {
  // Requested before anything else, so that a start still in progress is told to give up before
  // the manager is terminated.
  parar_inicio_.request_stop();
  std::unique_ptr<common::CommunicationManager> gerente;
  {
    // Only the move needs the mutex; ending the manager outside it keeps callers of Gerente() from
    // waiting for the shutdown. A second call, such as the destructor's after an explicit
    // Encerrar, finds null and ends nothing twice.
    std::lock_guard lock(mutex_);
    gerente = std::move(gerente_);
  }
  if (gerente) {
    gerente->TerminarGerenciamentoComunicacao();
    gerente->Finalizar();
  }
}

}  // namespace quorvel::devicedb
