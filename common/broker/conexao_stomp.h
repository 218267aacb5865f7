#pragma once
// The broker writer: any thread queues messages with Enviar; the writer's own thread connects
// when needed and sends them in order. A message leaves the queue only once the broker has
// confirmed it; one that could not be sent stays at the head for the next try, by this writer
// or by the one that replaces it (the queue is shared with the owner).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/broker/broker_options.h"
#include "common/broker/configuracao_pendente.h"
#include "common/log/local_time_cache.h"
#include "common/broker/stomp_envelope.h"
#include "common/broker/stomp_send_queue.h"
#include "common/log/log_level.h"
#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"

namespace quorvel::platform {
class StompClient;
}

namespace quorvel::common {

class TQuorvelLogger;
class TConexaoStomp;

// Enviar's tries at the queue: while the queue's lock times out, up to three tries 50 ms apart.
// On failure `passo` becomes "[<tries>] tentativas - <passo>" (4 after three time-outs, the try
// count at once on any other failure) and the exception goes on.
StompSendQueue::Added AppendWithRetries(
    const std::function<StompSendQueue::Added()>& adicionar, platform::Clock& clock,
    std::string& passo);

// Called on the writer's own thread once its loop has ended. The owner must not destroy the
// writer from inside it (the destructor joins that thread); it may hand it to another thread.
using AoTerminarEscritor = std::function<void(TConexaoStomp&)>;

class TConexaoStomp {
 public:
  // Connects on the calling thread, then starts the writer thread. Throws when the first
  // connection fails (nothing is left running). `Fila` is the queue of a writer being replaced,
  // or none for a new queue.
  TConexaoStomp(std::string Sender, std::string IP, int Porta,
                std::shared_ptr<TQuorvelLogger> Log, AoTerminarEscritor AoTerminar,
                bool Replicado, platform::Clock& clock = platform::RealClock(),
                BrokerOptions opcoes = {}, std::shared_ptr<StompSendQueue> Fila = nullptr);
  // Asks the thread to end and joins it.
  ~TConexaoStomp();
  TConexaoStomp(const TConexaoStomp&) = delete;
  TConexaoStomp& operator=(const TConexaoStomp&) = delete;

  // Queues one message; callable from any thread, also after the writer has ended (the queue
  // outlives it). Throws when the queue stays locked.
  void Enviar(const std::string& Destinatario, const std::string& Topico,
              const std::string& TopicoResposta, const std::string& Funcao,
              const std::string& Mensagem);
  // The same for a finished item (with its outcome callback).
  void EnviarItem(TItemStomp item);
  void AlterarConfiguracao(const TConfigServidoresStomp& Configuracao, TLogLevel NivelLog);
  void ForcarTerminate();

  bool Conectado() const { return conectado_.load(); }
  // The loop has ended (asked to, or after its failures); the writer sends nothing more.
  bool Terminado() const { return terminado_.load(); }
  std::string Sender() const;
  std::string IP() const;
  int Porta() const;
  TQuorvelLogger& Log() const { return *fLog; }
  bool Replicado() const { return fReplicado; }
  platform::TDateTime DataHoraConexao() const { return fDataHoraConexao; }
  const std::shared_ptr<StompSendQueue>& Fila() const { return fila_; }

 private:
  void Execute(std::stop_token stop);
  void EnviarLotes(std::stop_token stop, int& falhas, std::string& passo);
  // Encodes a batch and writes it, the last frame asking for the receipt `recibo`.
  void EscreverLote(const std::vector<TItemStomp>& lote, const std::string& sender,
                    const std::string& recibo, std::string& passo);
  // The "Msg (1ª de ...)" lines of a batch the broker has confirmed.
  void LogSent(const std::vector<TItemStomp>& batch, size_t queue_length, std::string& passo);
  void CriarServico();
  // The client is connected; when it has failed, the reason goes to the log once per client.
  bool ClientConnected();
  void AplicarAtualizacao();
  void Terminar();
  void Pausa(std::stop_token stop);

  platform::Clock& clock_;
  BrokerOptions opcoes_;
  std::unique_ptr<platform::StompClient> fStompPublicar;  // writer thread only after creation
  bool client_failure_logged_ = false;
  mutable std::mutex nomes_mutex_;
  std::string fSender;
  std::string fIP;
  int fPorta = 0;
  std::shared_ptr<TQuorvelLogger> fLog;
  bool fReplicado = false;
  platform::TDateTime fDataHoraConexao;
  std::shared_ptr<StompSendQueue> fila_;
  ConfiguracaoPendente configuracao_;
  AoTerminarEscritor FAoTerminarProcedure;
  std::atomic<bool> conectado_{false};
  std::atomic<bool> terminado_{false};
  uint64_t consumidor_ = 0;
  // The writer thread's "DataHoraEnvio", made again only when the clock has moved.
  LocalPartsCache partes_locais_;
  std::chrono::time_point<platform::SystemTime::clock, std::chrono::milliseconds> hora_envio_em_{};
  std::string hora_envio_;
  std::string quadros_;  // frames being encoded, kept between batches
  std::vector<std::vector<TItemStomp>> lotes_livres_;  // emptied batches, kept for their memory
  std::string mascarado_;  // a body with its secrets masked, for the sent lines
  std::stop_source parar_;
  std::jthread thread_;
};

}  // namespace quorvel::common
