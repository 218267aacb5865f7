#pragma once
// The send queue of a broker writer. It is an object of its own, shared by the writer and its
// owner, so that a writer that ends leaves its unsent messages to the writer that replaces it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/broker/send_outcome.h"
#include "common/sync/quorvel_semaphore.h"
#include "platform/clock/clock.h"
#include "platform/stomp/stomp_client.h"

namespace quorvel::common {

struct TItemStomp {
  TItemStomp() = default;
  TItemStomp(std::string destinatario, std::string topico_escrita, std::string topico_resposta,
             std::string nome_funcao, std::string mensagem_enviada)
      : Destinatario(std::move(destinatario)),
        TopicoEscrita(std::move(topico_escrita)),
        TopicoResposta(std::move(topico_resposta)),
        NomeFuncao(std::move(nome_funcao)),
        MensagemEnviada(std::move(mensagem_enviada)) {}

  std::string Destinatario;
  std::string TopicoEscrita;
  std::string TopicoResposta;
  std::string NomeFuncao;
  std::string MensagemEnviada;

  // Its header "quorvel-id", given when it is queued and kept through resends and the spool.
  std::string message_id;
  // Its record in the spool file; 0 while it has none.
  uint64_t spool_seq = 0;
  // Told when the broker confirms it, when it is spooled and when it is dropped; may be empty.
  SendOutcomeCallback on_outcome;
};

class SendSpool;

class StompSendQueue {
 public:
  struct Added {
    size_t posicao = 0;                  // 0-based position of the new item
    std::optional<TItemStomp> descartado;  // the oldest item, dropped because the queue was full
  };

  StompSendQueue(size_t maximo, platform::Clock& clock);
  ~StompSendQueue();

  // Gives the queue its spool file: what it holds from an earlier run goes in front of the queue.
  // From then on, while spooling (see StartSpooling), every queued message is also written to
  // the spool, and a message leaves the spool once the broker has confirmed it. `critical` gets
  // the lines of what is dropped and of the spool's own troubles. Answers the messages taken up.
  size_t AttachSpool(std::unique_ptr<SendSpool> spool,
                     std::function<void(const std::string&)> critical);
  // The broker is down or the program stops: every queued message not yet in the spool is
  // written to it, and so is every message queued until the broker confirms one again. Answers
  // the number of messages in the spool. Nothing without a spool.
  size_t StartSpooling();
  bool HasSpool() const { return spool_ != nullptr; }

  // Appends under the list semaphore ("scAcessoListaStomp", 1500 ms); EExternalException when
  // the semaphore times out, and then `item` is left as it was (it may be offered again).
  Added Adicionar(TItemStomp&& item);
  // Makes the caller the queue's only consumer: waits (up to `espera`) until the previous
  // consumer has no batch in flight, then answers the new consumer's token. The previous consumer
  // gets nothing more from the queue.
  uint64_t Assumir(platform::Milliseconds espera = platform::Milliseconds{30000});
  bool Dono(uint64_t consumidor);
  // Up to `maximo` items from the head, with the count the queue held before; nothing for a
  // consumer that is no longer the owner. The items are in flight until Confirmar or Devolver;
  // the consumer may take further batches meanwhile.
  std::vector<TItemStomp> Retirar(uint64_t consumidor, size_t maximo, size_t& havia);
  // The same into `itens` (emptied first), so that a consumer can hand back the memory of a
  // batch it is done with.
  std::vector<TItemStomp> Retirar(uint64_t consumidor, size_t maximo, size_t& havia,
                                  std::vector<TItemStomp> itens);
  // The oldest batch in flight has reached the broker.
  void Confirmar(uint64_t consumidor);
  // Puts items that could not be sent back at the head, in their order: every batch still in
  // flight, the oldest first. Nothing is in flight afterwards. The broker is taken to be down:
  // the queue starts spooling.
  void Devolver(uint64_t consumidor, std::vector<TItemStomp> itens);
  size_t Tamanho();
  // Waits on the clock until an item is queued, Acordar() is called, stop is requested or the
  // time-out passes.
  void Aguardar(platform::Milliseconds timeout, const std::stop_token& stop);
  void Acordar();
  // For a consumer that waits on a socket as well: its sleeps end once an item is queued (or
  // Acordar is called). The descriptor is written only while the consumer sleeps.
  platform::StompWake& ConsumerWake() { return consumer_wake_; }

 private:
  class ConsumerWakeFd final : public platform::StompWake {
   public:
    explicit ConsumerWakeFd(StompSendQueue& queue);
    ~ConsumerWakeFd() override;
    int Fd() const override { return fd_; }
    bool Sleeping() override;
    void Awake(bool fd_readable) override;
    // Writes the descriptor when the consumer sleeps.
    void Wake();

   private:
    enum State : int { kAwake, kSleeping, kSignalled };
    StompSendQueue& queue_;
    int fd_ = -1;
    std::atomic<int> state_{kAwake};
  };

  platform::Clock& clock_;
  size_t maximo_;
  TQuorvelSemaphore acesso_;
  std::deque<TItemStomp> lista_;
  std::mutex sinal_mutex_;
  std::condition_variable sinal_;
  // Counted without the mutex; Acordar takes it only while Aguardar has a thread waiting.
  std::atomic<unsigned long> sinais_{0};
  std::atomic<int> aguardando_{0};
  ConsumerWakeFd consumer_wake_;
  uint64_t dono_ = 0;
  size_t lotes_em_voo_ = 0;
  // Spool sequence numbers of each batch in flight, the oldest batch first.
  std::deque<std::vector<uint64_t>> seqs_em_voo_;
  // Under acesso_.
  std::unique_ptr<SendSpool> spool_;
  bool spooling_ = false;
  std::function<void(const std::string&)> critical_;

  struct Notice {
    SendOutcomeCallback callback;
    SendOutcome outcome;
  };
  // Writes `item` to the spool, dropping the oldest spooled messages when it would not fit.
  // acesso_ held; outcomes to tell and lines to log are collected for after the lock.
  void SpoolItem(TItemStomp& item, std::vector<Notice>& notices, std::vector<std::string>& lines);
  void Tell(std::vector<Notice>& notices, std::vector<std::string>& lines);
};

// The critical line for a message dropped for `reason`: function, topic and, for a device
// message, its serial and codes.
std::string DroppedMessageLine(const std::string& reason, const TItemStomp& item);

}  // namespace quorvel::common
