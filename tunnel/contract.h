#pragma once
// Result and request codes shared with the servers that write to devices through the tunnel.
namespace quorvel::tunnel {

enum TResultadoEnvioTunel : int {
  rtSucesso = 0,
  rtFalha = 1,
  rtErro = 2,
  rtQuedaConexao = 3,
  rtDesconectado = 4,
  rtNone = 5,
  rtTimeOutResposta = 6,
};

enum TStatusPendencia : int {
  spPendente = 0,
  spExecutando = 1,
  spExecutado = 2,
  spFinalizado = 3,
  spAguardandoReconexao = 4,
};

enum TComandoEspecial : int { InicioTempoReal = 0, TerminoTempoReal = 1, Normal = 2 };

enum TResultadoSolicitacao : int {
  Ok = 0,
  Recusado = 1,
  Processado = 2,
  Aguardando = 3,
  Ocupado = 4
};

}  // namespace quorvel::tunnel
