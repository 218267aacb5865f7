#pragma once
// The communication manager: owns a program's broker reader, main writer and replica writers,
// starts them (again) under the hold-off rules, stops and reconfigures them, and is the one road
// by which the program sends. The outgoing queue belongs to the manager: a writer that ends leaves
// its unsent messages to the writer that replaces it, and messages sent while there is no writer
// wait in it. Several managers may live in one process (one per program under test).
#include <atomic>
#include <exception>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/broker/broker_options.h"
#include "common/manager/broker_link.h"
#include "common/manager/broker_threads.h"
#include "common/manager/message_body.h"
#include "platform/clock/clock.h"

namespace quorvel::common {

struct StartParameters {
  ClasseProcessarSolicitacoes ProcessarSolicitacoes;  // none: the program runs without a reader
  std::string Aplicacao;
  std::string Identificador;
  std::string IP = "127.0.0.1";
  int Porta = 61613;
  int TempoEspera = 0;
  std::shared_ptr<TQuorvelLogger> LogEscritor;
  std::shared_ptr<TQuorvelLogger> LogLeitor;
};

class CommunicationManager final : public BrokerLink {
 public:
  // With a spool file in the options, what an earlier run left in it is queued first; `log` gets
  // the spool's lines (and the critical line of whatever is dropped).
  CommunicationManager(platform::Clock& clock, std::unique_ptr<BrokerThreadFactory> factory,
                       BrokerOptions options = {}, std::shared_ptr<TQuorvelLogger> log = nullptr);
  // Stops the start in progress and every thread, and joins them; what the broker has not
  // confirmed then goes to the spool file (without one, each message is logged as lost).
  ~CommunicationManager() override;
  CommunicationManager(const CommunicationManager&) = delete;
  CommunicationManager& operator=(const CommunicationManager&) = delete;

  // Starts what is missing, on the calling thread (never the program's main thread: see
  // StartInBackground). Waits while the hold-off lasts; `stop` abandons the wait. A failed
  // creation throws and leaves the times of the last completed start unchanged.
  void IniciarGerenciamentoComunicacao(const StartParameters& parameters,
                                       std::stop_token stop = {});
  // The same start on the manager's own thread; false (and nothing done) while one runs. A
  // failure is kept in LastStartFailure. `finished` runs on that thread once the start is over,
  // with the failure if there was one; without it the failure goes to the writer's logger.
  using StartFinished = std::function<void(const std::exception* failure)>;
  bool StartInBackground(StartParameters parameters, StartFinished finished = {});
  // Abandons a start that waits out the hold-off and joins its thread.
  void AbandonStart();
  bool StartInProgress() const { return starting_.load(); }
  std::string LastStartFailure() const;

  bool GerenciamentoIniciado() override;
  void TerminarGerenciamentoComunicacao();
  void AplicarAlteracaoGerenteComunicacao(const TConfigServidoresStomp& Configuracao,
                                          TLogLevel NivelLog);

  void EnviarMensagemServidores(const std::string& Destinatario, const std::string& Topico,
                                const std::string& Funcao, const std::string& Mensagem) override;
  void SendWithOutcome(const std::string& Destinatario, const std::string& Topico,
                       const std::string& Funcao, const std::string& Mensagem,
                       SendOutcomeCallback on_outcome) override;
  void KeepUnconfirmedOnDisk() override;
  std::optional<ReaderStatistics> Statistics() const override;

  // Replica writers: every outgoing message is copied to each filled entry, in list order; an
  // entry emptied by LimparThread keeps its copies in its queue for its next writer.
  // CreateReplica makes a replica writer (throws when it cannot connect) and fills the entry of
  // that name, adding it when missing; AddReplica files a writer made elsewhere. Both answer
  // the id that LimparThread takes.
  uint64_t CreateReplica(const std::string& Nome, const std::string& Sender, const std::string& IP,
                        int Porta, std::shared_ptr<TQuorvelLogger> Log);
  uint64_t AddReplica(const std::string& Nome, std::shared_ptr<BrokerWriter> Escritor);
  void RemoveReplica(const std::string& Nome);
  struct ReplicaEntry {
    std::string Name;
    bool Filled = false;
  };
  std::vector<ReplicaEntry> ListaReplicacao() const;

  // End procedure of every thread the manager made: forgets the thread of that id (a replica's
  // entry is emptied, its name stays). The thread is joined later, never on its own thread.
  void LimparThread(uint64_t id);

  // The answer-waiter registry of the reader; nothing happens without a reader.
  void AssociaThreadAguardaResposta(const std::string& GUID, IAguardaResposta* Objeto);
  void DesassociaThreadAguardaResposta(const std::string& GUID);

  std::string TopicoAplicacao() const;
  bool HasReader() const;
  bool HasWriter() const override;
  size_t QueuedMessages() const { return queue_->Tamanho(); }
  platform::SystemTime DataHoraUltimoInicio() const;
  std::optional<platform::SystemTime> DataHoraLiberacao() const;
  // Ends the manager's life in a program: the reply topic is cleared.
  void Finalizar();

 private:
  struct Replica {
    std::string name;
    std::shared_ptr<BrokerWriter> writer;
    uint64_t id = 0;
    // The entry's own queue when the manager made its writer: it keeps the copies while the
    // entry is empty and passes them to the entry's next writer.
    std::shared_ptr<StompSendQueue> queue;
    // Copies dropped from that queue because it was full, since the entry last had a writer.
    std::shared_ptr<std::atomic<uint64_t>> dropped = std::make_shared<std::atomic<uint64_t>>(0);
  };
  static constexpr uint64_t kReplicaDropsPerLine = 10'000;
  static void NoteReplicaDrop(const std::string& name, std::atomic<uint64_t>& dropped,
                              const TItemStomp& item, TQuorvelLogger* log);
  // The threads alive now, taken under the lock so that they can be told things without it.
  struct Threads {
    std::shared_ptr<BrokerReader> reader;
    std::shared_ptr<BrokerWriter> writer;
    std::vector<std::shared_ptr<BrokerWriter>> replicas;
  };
  Threads CurrentThreads() const;
  void KeepCopy(StompSendQueue& queue, TItemStomp item, TQuorvelLogger* log);
  void Send(TItemStomp item);
  void Log(const std::string& line, bool critical) const;
  void JoinEnded();
  std::function<void()> EndProcedureOf(uint64_t id);

  platform::Clock& clock_;
  std::unique_ptr<BrokerThreadFactory> factory_;
  BrokerOptions options_;
  std::shared_ptr<TQuorvelLogger> log_;
  std::shared_ptr<StompSendQueue> queue_;
  std::mutex start_mutex_;  // one start at a time

  mutable std::mutex mutex_;
  std::shared_ptr<BrokerReader> reader_;
  uint64_t reader_id_ = 0;
  std::shared_ptr<BrokerWriter> writer_;
  uint64_t writer_id_ = 0;
  std::vector<Replica> replicas_;
  std::string topico_aplicacao_;
  std::shared_ptr<TQuorvelLogger> writer_log_;
  platform::SystemTime ultimo_inicio_;
  std::optional<platform::SystemTime> liberacao_;
  uint64_t next_id_ = 0;
  std::vector<std::shared_ptr<void>> ended_;  // ended threads waiting to be joined
  std::string last_failure_;

  std::atomic<bool> starting_{false};
  std::jthread start_thread_;
};

// Appends `Nome` to the logger's folder unless the folder already holds it (case counts).
void CorrigirDiretorio(TQuorvelLogger& Log, const std::string& Nome);

}  // namespace quorvel::common
