#pragma once
// The dispatcher of the messages that reach "TecladoVelmira": the tunnel's answers, the pending
// commands from outside, the time-zone list and the ignored list; the terminal's own messages go
// to three operations the keyboard protocol fills in.
#include "common/broker/processar_solicitacoes.h"
#include "common/broker/request_table.h"
#include "keyboard/control/device_control.h"
#include "keyboard/terminal/terminal_keyboard.h"

namespace quorvel::keyboard {

class TProcessarSolicitacoesPeriferico : public common::TProcessarSolicitacoes {
 public:
  TProcessarSolicitacoesPeriferico(common::TDadosSolicitacao request, TDMControleDispositivo& dm);

 protected:
  void ProcessarRespostaComando() override;
  virtual void Acumular() = 0;
  virtual void InformarPacotesEnviados() = 0;
  virtual void Processar() = 0;
  virtual void IdentificarDispositivoMacro() {}
  virtual void BuscaVeiculoMacro() {}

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

// The keyboard server's dispatcher: the terminal's messages go to their handlers. Without a
// terminal side (tests of the command side alone) each is logged with its device so that none is
// dropped unseen.
class TProcessarSolicitacoesTeclado final : public TProcessarSolicitacoesPeriferico {
 public:
  TProcessarSolicitacoesTeclado(common::TDadosSolicitacao request, TDMControleDispositivo& dm,
                                TerminalKeyboard* terminal);
  static common::ClasseProcessarSolicitacoes Classe(TDMControleDispositivo& dm,
                                                    TerminalKeyboard* terminal = nullptr);

 protected:
  void Acumular() override;
  void InformarPacotesEnviados() override;
  void Processar() override;
  void IdentificarDispositivoMacro() override;
  void BuscaVeiculoMacro() override;

 private:
  void NaoInterpretada();
  TerminalKeyboard* terminal_;
};

}  // namespace quorvel::keyboard
