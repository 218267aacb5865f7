#pragma once
// What the registry and the broker side see of one device connection. Every operation may be
// called from any thread; the connection runs it on its own event loop.
#include <cstdint>
#include <functional>
#include <string>

#include "contracts/generated/ServidorTunel_Intf.h"
#include "tunnel/protocol/frame.h"
#include "tunnel/tunnel_logs.h"

namespace quorvel::tunnel {

using contracts::ServidorTunel_Intf::TComandoEspecial;
using contracts::ServidorTunel_Intf::TResultadoEnvioTunel;
using contracts::ServidorTunel_Intf::TResultadoSolicitacao;
using enum contracts::ServidorTunel_Intf::TComandoEspecial;
using enum contracts::ServidorTunel_Intf::TResultadoEnvioTunel;
using enum contracts::ServidorTunel_Intf::TResultadoSolicitacao;

class DeviceConnection {
 public:
  using WriteDone = std::function<void(TResultadoEnvioTunel)>;
  virtual ~DeviceConnection() = default;

  virtual uint64_t IDThread() const = 0;
  virtual bool Terminated() const = 0;
  // True once the connection is closed and no handler of it runs any more.
  virtual bool Ended() const = 0;
  virtual bool EscritaLonga() const = 0;
  virtual bool EscritaOcupada() const = 0;
  virtual bool WeekNumberRollover() const = 0;
  virtual int TimeOutComando() const = 0;
  virtual int32_t ComandoAtual() const = 0;

  // Closes the connection with a reason; with `avisar_servidores` and a known serial, the
  // servers get the disconnection notices first.
  virtual void Desconectar(std::string motivo, bool avisar_servidores) = 0;
  // Writes one command frame once the write flag is free and reports how the device answered.
  virtual void Escrever(Bytes mensagem, uint8_t destinatario, int32_t codigo_comando,
                        WriteDone done) = 0;
  // Writes the data of `mensagem` (from its 8th byte) in pieces of 200 bytes, each behind the
  // 3-byte piece header of the message's first bytes, its offset and its length, and each
  // answered by the device before the next goes.
  virtual void EscreverRegiaoDispositivo(uint8_t destinatario, Bytes mensagem,
                                         int32_t codigo_comando, WriteDone done) = 0;
  // A server stopped waiting for the answer to this command.
  virtual void TimeOutServidor(int32_t codigo_comando) = 0;
  // The real-time rule on the connection's list of requesters (see ConnectionRegistry::TempoReal).
  virtual bool ApplyRealTimeRule(int tipo_comando, const std::string& requisitante) = 0;
  // A line to the connection's procedure log (the main log before the login).
  virtual void LogAtual(LineLevel level, std::string_view text) = 0;
};

}  // namespace quorvel::tunnel
