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

class BrokerWriter {
 public:
  virtual ~BrokerWriter() = default;
  virtual void Enviar(const std::string& Destinatario, const std::string& Topico,
                      const std::string& TopicoResposta, const std::string& Funcao,
                      const std::string& Mensagem) = 0;
  // A finished item with its outcome callback; where not overridden it counts as sent once
  // handed over.
  virtual void EnviarItem(TItemStomp item) {
    Enviar(item.Destinatario, item.TopicoEscrita, item.TopicoResposta, item.NomeFuncao,
           item.MensagemEnviada);
    if (item.on_outcome) item.on_outcome(SendOutcome::Sent);
  }
  virtual bool Conectado() const = 0;
  virtual void ForcarTerminate() = 0;
  virtual void AlterarConfiguracao(const TConfigServidoresStomp& Configuracao,
                                   TLogLevel NivelLog) = 0;
  virtual TQuorvelLogger& Log() const = 0;
};

class BrokerReader {
 public:
  virtual ~BrokerReader() = default;
  virtual bool EstaTerminada() const = 0;
  virtual void ForcarTerminate() = 0;
  virtual void AlterarConfiguracao(const TConfigServidoresStomp& Configuracao,
                                   TLogLevel NivelLog) = 0;
  virtual uint32_t QtdePacotesLidos() const = 0;
  virtual uint32_t TempoDiferencaLeituraPacote() const = 0;
  virtual std::shared_ptr<TRegistroAguardaResposta> AnswerRegistry() const = 0;
};

struct WriterParameters {
  std::string Sender;
  std::string IP;
  int Porta = 0;
  std::shared_ptr<TQuorvelLogger> Log;
  bool IsReplica = false;
  std::shared_ptr<StompSendQueue> Queue;  // the queue the writer takes over
  std::function<void()> OnEnd;       // called on the writer's thread when its loop ends
};

struct ReaderParameters {
  ClasseProcessarSolicitacoes ProcessarSolicitacoes;
  std::string Receiver;
  std::string Aplicacao;
  std::string IP;
  int Porta = 0;
  int TempoEspera = 0;
  std::shared_ptr<TQuorvelLogger> Log;
  std::function<void()> OnEnd;
};

class BrokerThreadFactory {
 public:
  virtual ~BrokerThreadFactory() = default;
  // Both connect before returning and throw when they cannot.
  virtual std::unique_ptr<BrokerWriter> CreateWriter(WriterParameters parametros) = 0;
  virtual std::unique_ptr<BrokerReader> CreateReader(ReaderParameters parametros) = 0;
};

// Makes TConexaoStomp and TLeitorStomp threads with the given clock and options.
std::unique_ptr<BrokerThreadFactory> NewBrokerThreadFactory(platform::Clock& clock,
                                                      BrokerOptions opcoes = {});

}  // namespace quorvel::common
