/*
 * Turns broker messages into calls on the running firmware campaign. The request table picks a
 * handler by the message's function name, the handler reads its fields from the body, and the
 * router passes them to the campaign set at that moment. The router's mutex guards the campaign
 * pointer and the observer; both are copied out under it and called after its release, so a slow
 * callee does not hold up SetCampaign. Requests keep the router by reference, so it must outlive
 * them.
 */
#include "firmware/core/answers.h"

#include <fmt/format.h>

#include "common/broker/request_body.h"
#include "common/log/quorvel_logger.h"
#include "firmware/core/scheduler.h"

namespace quorvel::firmware {

// A null `campaign` detaches the current one. A thread that already took a copy through Campaign()
// keeps the old object alive, so the last release may happen in that thread instead of here.
void AnswerRouter::SetCampaign(std::shared_ptr<TAtualizadorFirmware> campaign) {
  // Declared ahead of the locked block so that it outlives the lock. If the old campaign were
  // destroyed under the mutex, each thread calling Campaign() would wait for its teardown, and a
  // join on such a thread would never return.
  std::shared_ptr<TAtualizadorFirmware> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(campaign_);
    campaign_ = std::move(campaign);
  }
  // `old` ends here, outside the lock: its transfers are stopped and joined.
}

// Returns a shared copy, so the caller can go on using the campaign after the unlock even if
// SetCampaign replaces it meanwhile.
std::shared_ptr<TAtualizadorFirmware> AnswerRouter::Campaign() const {
  std::lock_guard lock(mutex_);
  return campaign_;
}

void AnswerRouter::SetPacketsObserver(std::function<void(int, const std::string&)> f) {
  std::lock_guard lock(mutex_);
  packets_ = std::move(f);
}

void AnswerRouter::Missing(const char* where) const {
  if (log_)
    log_->Adicionar(fmt::format("{} - Não encontrou FThreadAtualizador", where), false,
                    common::TLogLevel::stError);
}

void AnswerRouter::ProcessarSolicitar(int command_code, const std::string& serial, int result,
                                      const std::string& sender) {
  // `c` lives until the end of the whole if/else, which keeps the campaign alive for the length of
  // the call. The forwarders below follow the same pattern.
  if (auto c = Campaign())
    c->ProcessarSolicitar(command_code, serial, result, sender);
  else
    Missing("ProcessarSolicitar");
}

void AnswerRouter::ProcessarEscrever(int command_code, const std::string& serial, int result) {
  if (auto c = Campaign())
    c->ProcessarEscrever(command_code, serial, result);
  else
    Missing("ProcessarEscrever");
}

void AnswerRouter::InformarChegadaStatusBaixaHistorico(int unit_code, int status) {
  if (auto c = Campaign())
    c->InformarChegadaStatusBaixaHistorico(unit_code, status);
  else
    Missing("InformarChegadaStatusBaixaHistorico");
}

void AnswerRouter::ProcessarInserirPendenciaBaixa(const std::string& serial, int code) {
  if (auto c = Campaign())
    c->ProcessarInserirPendenciaBaixa(serial, code);
  else
    Missing("ProcessarInserirPendenciaBaixa");
}

void AnswerRouter::ProcessarInserirPendenciaBaixaEstatistico(const std::string& serial, int code) {
  if (auto c = Campaign())
    c->ProcessarInserirPendenciaBaixaEstatistico(serial, code);
  else
    Missing("ProcessarInserirPendenciaBaixa");
}

void AnswerRouter::InformarPacotesEnviados(int command_code, const std::string& packets) {
  std::function<void(int, const std::string&)> f;
  {
    // The observer runs from a copy, outside the lock, so it may call back into the router without
    // deadlocking on the non-recursive mutex. A call already under way can therefore still reach
    // an observer that has just been replaced.
    std::lock_guard lock(mutex_);
    f = packets_;
  }
  if (f) f(command_code, packets);
}

// With no campaign the switch is dropped without a log line, unlike the command answers above.
void AnswerRouter::SolicitarPendencia(const std::string& serial, bool on) {
  if (auto c = Campaign()) c->SolicitarPendencia(serial, on);
}

TProcessarSolicitacoesFirmware::TProcessarSolicitacoesFirmware(common::TDadosSolicitacao request,
                                                               AnswerRouter& router)
    : TProcessarSolicitacoes(std::move(request)), router_(router) {}

// The factory captures `router` by reference and hands it to each request it makes, so the router
// must stay alive as long as the factory can be called.
common::ClasseProcessarSolicitacoes TProcessarSolicitacoesFirmware::Classe(AnswerRouter& router) {
  return [&router](common::TDadosSolicitacao request) {
    return std::make_shared<TProcessarSolicitacoesFirmware>(std::move(request), router);
  };
}

const common::RequestTable<TProcessarSolicitacoesFirmware>&
TProcessarSolicitacoesFirmware::Requests() {
  using Task = TProcessarSolicitacoesFirmware;
  // Built once, on the first call, and shared by all requests. Two names lead to Escrever, so a
  // region write answer reaches the campaign just as a plain write answer does.
  static const common::RequestTable<Task> table{
      {"InformarPacotesEnviados", &Task::InformarPacotesEnviados},
      {"Solicitar", &Task::Solicitar},
      {"Escrever", &Task::Escrever},
      {"EscreverRegiaoDispositivo", &Task::Escrever},
      {"SolicitarPendencia", &Task::SolicitarPendencia},
      {"StatusBaixaEnvioFirmware", &Task::StatusBaixaEnvioFirmware},
      {"InserirPendenciaBaixaHistorico", &Task::InserirPendenciaBaixaHistorico},
      {"InserirComandoEstatistico", &Task::InserirComandoEstatistico},
  };
  return table;
}

// A function name that is not in the table is logged and otherwise ignored.
void TProcessarSolicitacoesFirmware::ProcessarRespostaComando() {
  if (!Requests().Dispatch(*this))
    Log().Adicionar(fmt::format("WARNING Função não identificada: [{}]", Funcao()), false,
                    common::TLogLevel::stError);
}

namespace {
int Int(const common::RequestBody& body, const char* key) {
  return static_cast<int>(body.Integer(key));
}
}  // namespace

void TProcessarSolicitacoesFirmware::InformarPacotesEnviados() {
  const auto body = common::RequestBody::Of(*this);
  router_.InformarPacotesEnviados(Int(body, "CodigoComando"), body.Text("Pacotes"));
}

// The sender is taken from the request itself, the other three values from its body.
void TProcessarSolicitacoesFirmware::Solicitar() {
  const auto body = common::RequestBody::Of(*this);
  router_.ProcessarSolicitar(Int(body, "CodigoComando"), body.Text("NumeroSerie"),
                             Int(body, "Resultado"), Sender());
}

void TProcessarSolicitacoesFirmware::Escrever() {
  const auto body = common::RequestBody::Of(*this);
  router_.ProcessarEscrever(Int(body, "CodigoComando"), body.Text("NumeroSerie"),
                            Int(body, "Resultado"));
}

// Only the value 1 in "Enviar" switches sending on; 0 or 2, for example, switches it off.
void TProcessarSolicitacoesFirmware::SolicitarPendencia() {
  const auto body = common::RequestBody::Of(*this);
  router_.SolicitarPendencia(body.Text("NumeroSerie"), body.Integer("Enviar") == 1);
}

// This answer names its unit by an integer code, where the other campaign answers carry a serial.
void TProcessarSolicitacoesFirmware::StatusBaixaEnvioFirmware() {
  const auto body = common::RequestBody::Of(*this);
  router_.InformarChegadaStatusBaixaHistorico(Int(body, "CodigoAVL"), Int(body, "Status"));
}

void TProcessarSolicitacoesFirmware::InserirPendenciaBaixaHistorico() {
  const auto body = common::RequestBody::Of(*this);
  router_.ProcessarInserirPendenciaBaixa(body.Text("NumeroSerie"), Int(body, "Resultado"));
}

void TProcessarSolicitacoesFirmware::InserirComandoEstatistico() {
  const auto body = common::RequestBody::Of(*this);
  router_.ProcessarInserirPendenciaBaixaEstatistico(body.Text("NumeroSerie"),
                                                    Int(body, "Resultado"));
}

}  // namespace quorvel::firmware
