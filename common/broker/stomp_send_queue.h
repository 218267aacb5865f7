#pragma once
// The send queue of a broker writer. It is an object of its own, shared by the writer and its
// owner, so that a writer that ends leaves its unsent messages to the writer that replaces it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/sync/quorvel_semaphore.h"
#include "platform/clock/clock.h"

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
};

class StompSendQueue {
 public:
  struct Added {
    size_t posicao = 0;                  // 0-based position of the new item
    std::optional<TItemStomp> descartado;  // the oldest item, dropped because the queue was full
  };

  StompSendQueue(size_t maximo, platform::Clock& clock);

  // Appends under the list semaphore ("scAcessoListaStomp", 1500 ms); EExternalException when
  // the semaphore times out.
  Added Adicionar(TItemStomp item);
  // Makes the caller the queue's only consumer: waits (up to `espera`) until the previous
  // consumer has no batch in flight, then answers the new consumer's token. The previous consumer
  // gets nothing more from the queue.
  uint64_t Assumir(platform::Milliseconds espera = platform::Milliseconds{30000});
  bool Dono(uint64_t consumidor);
  // Up to `maximo` items from the head, with the count the queue held before; nothing for a
  // consumer that is no longer the owner. The items are in flight until Confirmar or Devolver;
  // the consumer may take further batches meanwhile.
  std::vector<TItemStomp> Retirar(uint64_t consumidor, size_t maximo, size_t& havia);
  // The oldest batch in flight has reached the broker.
  void Confirmar(uint64_t consumidor);
  // Puts items that could not be sent back at the head, in their order: every batch still in
  // flight, the oldest first. Nothing is in flight afterwards.
  void Devolver(uint64_t consumidor, std::vector<TItemStomp> itens);
  size_t Tamanho();
  // Waits on the clock until an item is queued, Acordar() is called, stop is requested or the
  // time-out passes.
  void Aguardar(platform::Milliseconds timeout, const std::stop_token& stop);
  void Acordar();

 private:
  platform::Clock& clock_;
  size_t maximo_;
  TQuorvelSemaphore acesso_;
  std::deque<TItemStomp> lista_;
  std::mutex sinal_mutex_;
  std::condition_variable sinal_;
  unsigned long sinais_ = 0;
  uint64_t dono_ = 0;
  size_t lotes_em_voo_ = 0;
};

}  // namespace quorvel::common
