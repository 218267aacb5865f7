#pragma once
// The dispatcher of the messages that reach "TecladoVelmira": the tunnel's answers, the pending
// commands from outside, the time-zone list and the ignored list; the terminal's own messages go
// to three operations the keyboard protocol fills in.
#include "common/broker/processar_solicitacoes.h"
#include "common/broker/request_table.h"
#include "keyboard/control/device_control.h"

namespace quorvel::keyboard {

class TProcessarSolicitacoesPeriferico : public common::TProcessarSolicitacoes {
 public:
  TProcessarSolicitacoesPeriferico(common::TDadosSolicitacao request, TDMControleDispositivo& dm);

 protected:
  void ProcessarRespostaComando() override;
  virtual void Acumular() = 0;
  virtual void InformarPacotesEnviados() = 0;
  virtual void Processar() = 0;

  TDMControleDispositivo& dm_;

 private:
  static const common::RequestTable<TProcessarSolicitacoesPeriferico>& Requests();
  void HorarioGMT();
  void Solicitar();
  void Escrever();
  void ReceberComandos();
  void DadosMensagem();
  void ListaIgnorados();
  void ResultadoConsultas();
};

// The keyboard server's dispatcher. The terminal messages themselves ("Processar", "Acumular",
// "InformarPacotesEnviados") are not interpreted by this build: each is logged with its device so
// that none is dropped unseen.
class TProcessarSolicitacoesTeclado final : public TProcessarSolicitacoesPeriferico {
 public:
  using TProcessarSolicitacoesPeriferico::TProcessarSolicitacoesPeriferico;
  static common::ClasseProcessarSolicitacoes Classe(TDMControleDispositivo& dm);

 protected:
  void Acumular() override { NaoInterpretada(); }
  void InformarPacotesEnviados() override { NaoInterpretada(); }
  void Processar() override { NaoInterpretada(); }

 private:
  void NaoInterpretada();
};

}  // namespace quorvel::keyboard
