#pragma once
// The request task of the process server's topic "ServidorProcessos": each received message is
// matched, without regard to letter case, against the fourteen names of its request table and
// handed to the standing worker that does the work; no handler answers. Integer keys are
// checked: a key that is missing or not a whole number refuses the request with a log line,
// never reads as 0. Work whose worker does not run is logged with its keys, never dropped
// without a line.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/broker/processar_solicitacoes.h"
#include "common/broker/request_table.h"
#include "contracts/generated/ServidorDataBase_Intf.h"
#include "processes/alarms/processar_alarme.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes {

using contracts::ServidorDataBase_Intf::TEndereco;
using contracts::ServidorDataBase_Intf::TListaSetores;

// What the handlers reach: the main data module in the program, fakes in tests.
class DispatcherServices {
 public:
  virtual ~DispatcherServices() = default;
  virtual common::TQuorvelLogger& LogAlarmes() = 0;
  virtual common::TQuorvelLogger& LogSetores() = 0;
  virtual common::TQuorvelLogger& LogEmails() = 0;
  virtual common::TQuorvelLogger& Logger() = 0;
  // The alarm thread running at the time, or none.
  virtual std::shared_ptr<TProcessarAlarme> ThrAlarmes() = 0;
  virtual void SetarProximaVerificacaoEventos() = 0;
  // The sector thread's AdicionarMacro when it runs and the switch Setores is on; false otherwise.
  virtual bool AdicionarMacro(const TListaSetores& sectors) = 0;
  // The route thread's ProcessarRespostaMapLink; false when it does not run.
  virtual bool ProcessarRespostaMapLink(const TEndereco& address) = 0;
  // The e-mail sender's AtualizarListaEmail; false when it does not run.
  virtual bool AtualizarListaEmail() = 0;
};

class TProcessarSolicitacoesServProcessos : public common::TProcessarSolicitacoes {
 public:
  TProcessarSolicitacoesServProcessos(common::TDadosSolicitacao dados,
                                      std::shared_ptr<DispatcherServices> services);

  static const common::RequestTable<TProcessarSolicitacoesServProcessos>& Requests();

 protected:
  void ProcessarRespostaComando() override;

 private:
  void NovosAlarmes();
  void NotificarMacros(const char* step);
  void NotificarEventosColetor();
  void NotificarTerminoComandoBaixaHistorico();
  void BuscarEnderecoGoogle();
  void RecarregarOperacoes();
  // The reloads that take one code: `key` names it in the body; `log_text`, when given, goes to
  // the alarm log first.
  void Recarregar(const char* key, void (TProcessarAlarme::*reload)(int64_t), const char* log_text);
  void AtualizarEmails();

  // The whole number under `key`, or none after logging why the request is refused.
  std::optional<int64_t> IntegerKey(const char* key);
  // The alarm thread, or none after logging that the request's work is not done.
  std::shared_ptr<TProcessarAlarme> AlarmThreadFor(const std::string& what);

  std::shared_ptr<DispatcherServices> services_;
};

}  // namespace quorvel::processes
