#pragma once
// What the communication manager needs of its reader and writers, and the factory that makes
// them: the real one makes broker threads, tests give their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/broker/broker_options.h"
#include "common/broker/processar_solicitacoes.h"
#include "common/broker/registro_aguarda_resposta.h"
#include "common/broker/stomp_envelope.h"
#include "common/broker/stomp_send_queue.h"
#include "common/log/log_level.h"
#include "platform/clock/clock.h"

namespace quorvel::common {

class TQuorvelLogger;

class EscritorStomp {
 public:
  virtual ~EscritorStomp() = default;
  virtual void Enviar(const std::string& Destinatario, const std::string& Topico,
                      const std::string& TopicoResposta, const std::string& Funcao,
                      const std::string& Mensagem) = 0;
  virtual bool Conectado() const = 0;
  virtual void ForcarTerminate() = 0;
  virtual void AlterarConfiguracao(const TConfigServidoresStomp& Configuracao,
                                   TLogLevel NivelLog) = 0;
  virtual TQuorvelLogger& Log() const = 0;
};

class LeitorStomp {
 public:
  virtual ~LeitorStomp() = default;
  virtual bool EstaTerminada() const = 0;
  virtual void ForcarTerminate() = 0;
  virtual void AlterarConfiguracao(const TConfigServidoresStomp& Configuracao,
                                   TLogLevel NivelLog) = 0;
  virtual uint32_t QtdePacotesLidos() const = 0;
  virtual uint32_t TempoDiferencaLeituraPacote() const = 0;
  virtual std::shared_ptr<TRegistroAguardaResposta> Registro() const = 0;
};

struct ParametrosEscritor {
  std::string Sender;
  std::string IP;
  int Porta = 0;
  std::shared_ptr<TQuorvelLogger> Log;
  bool Replicado = false;
  std::shared_ptr<StompSendQueue> Fila;  // the queue the writer takes over
  std::function<void()> AoTerminar;       // called on the writer's thread when its loop ends
};

struct ParametrosLeitor {
  ClasseProcessarSolicitacoes ProcessarSolicitacoes;
  std::string Receiver;
  std::string Aplicacao;
  std::string IP;
  int Porta = 0;
  int TempoEspera = 0;
  std::shared_ptr<TQuorvelLogger> Log;
  std::function<void()> AoTerminar;
};

class FabricaThreadsStomp {
 public:
  virtual ~FabricaThreadsStomp() = default;
  // Both connect before returning and throw when they cannot.
  virtual std::unique_ptr<EscritorStomp> CriarEscritor(ParametrosEscritor parametros) = 0;
  virtual std::unique_ptr<LeitorStomp> CriarLeitor(ParametrosLeitor parametros) = 0;
};

// Makes TConexaoStomp and TLeitorStomp threads with the given clock and options.
std::unique_ptr<FabricaThreadsStomp> NovaFabricaStomp(platform::Clock& clock,
                                                      BrokerOptions opcoes = {});

}  // namespace quorvel::common
