#pragma once
// The tunnel's dispatcher of broker requests: it reads the request's body and hands the work to
// a worker, so a broker task never waits for a device.
#include <memory>

#include "common/broker/processar_solicitacoes.h"
#include "common/broker/request_table.h"
#include "tunnel/broker/integration_workers.h"

namespace quorvel::tunnel {

class TProcessarSolicitacoesTunel final : public common::TProcessarSolicitacoes {
 public:
  TProcessarSolicitacoesTunel(common::TDadosSolicitacao request, WorkerEnvironment& environment,
                              TGerenciadorIntegracaoTunelStomp& manager);

  // The "class" the broker reader is started with.
  static common::ClasseProcessarSolicitacoes Classe(WorkerEnvironment& environment,
                                                    TGerenciadorIntegracaoTunelStomp& manager);

 protected:
  void ProcessarRespostaComando() override;

 private:
  static const common::RequestTable<TProcessarSolicitacoesTunel>& Requests();
  void Escrever(bool to_region);
  void Solicitar();
  void PedirListaAVLConectado();
  void InformarTimeOutServidor();
  ReplyTo ReplyAddress() const;

  WorkerEnvironment& environment_;
  TGerenciadorIntegracaoTunelStomp& manager_;
};

}  // namespace quorvel::tunnel
