#include "common/broker/stomp_send_queue.h"

namespace quorvel::common {

StompSendQueue::StompSendQueue(size_t maximo, platform::Clock& clock)
    : clock_(clock), maximo_(maximo == 0 ? 1 : maximo), acesso_("scAcessoListaStomp", 1500, clock) {}

StompSendQueue::Added StompSendQueue::Adicionar(TItemStomp item) {
  Added added;
  {
    SemaphoreGuard guard(acesso_);
    if (lista_.size() >= maximo_) {
      added.descartado = std::move(lista_.front());
      lista_.pop_front();
    }
    lista_.push_back(std::move(item));
    added.posicao = lista_.size() - 1;
  }
  Acordar();
  return added;
}

uint64_t StompSendQueue::Assumir(platform::Milliseconds espera) {
  std::unique_lock lock(sinal_mutex_);
  clock_.WaitFor(sinal_, lock, espera, [&] { return lotes_em_voo_ == 0; });
  lotes_em_voo_ = 0;
  return ++dono_;
}

bool StompSendQueue::Dono(uint64_t consumidor) {
  std::lock_guard lock(sinal_mutex_);
  return consumidor == dono_;
}

std::vector<TItemStomp> StompSendQueue::Retirar(uint64_t consumidor, size_t maximo,
                                                size_t& havia) {
  std::lock_guard lock(sinal_mutex_);
  havia = 0;
  if (consumidor != dono_) return {};
  std::vector<TItemStomp> itens;
  {
    SemaphoreGuard guard(acesso_);
    havia = lista_.size();
    const size_t n = std::min(maximo, lista_.size());
    itens.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      itens.push_back(std::move(lista_.front()));
      lista_.pop_front();
    }
  }
  if (!itens.empty()) ++lotes_em_voo_;
  return itens;
}

void StompSendQueue::Confirmar(uint64_t consumidor) {
  std::lock_guard lock(sinal_mutex_);
  if (consumidor == dono_ && lotes_em_voo_ > 0) --lotes_em_voo_;
  if (lotes_em_voo_ == 0) sinal_.notify_all();
}

void StompSendQueue::Devolver(uint64_t consumidor, std::vector<TItemStomp> itens) {
  std::lock_guard lock(sinal_mutex_);
  {
    SemaphoreGuard guard(acesso_);
    lista_.insert(lista_.begin(), std::make_move_iterator(itens.begin()),
                  std::make_move_iterator(itens.end()));
  }
  if (consumidor == dono_) lotes_em_voo_ = 0;
  ++sinais_;
  sinal_.notify_all();
}

size_t StompSendQueue::Tamanho() {
  SemaphoreGuard guard(acesso_);
  return lista_.size();
}

void StompSendQueue::Acordar() {
  std::lock_guard lock(sinal_mutex_);
  ++sinais_;
  sinal_.notify_all();
}

void StompSendQueue::Aguardar(platform::Milliseconds timeout, const std::stop_token& stop) {
  std::stop_callback acordar(stop, [this] { Acordar(); });
  unsigned long visto;
  {
    std::lock_guard lock(sinal_mutex_);
    visto = sinais_;
  }
  if (stop.stop_requested() || Tamanho() > 0) return;
  std::unique_lock lock(sinal_mutex_);
  clock_.WaitFor(sinal_, lock, timeout, [&] { return sinais_ != visto || stop.stop_requested(); });
}

}  // namespace quorvel::common
