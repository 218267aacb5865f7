/*
 * Holds messages between the threads that queue them and the one consumer that sends them, with a
 * spool file behind the list while the broker is down. A consumer gets its token from Assumir,
 * takes batches with Retirar and ends them with Confirmar, or with Devolver when sending failed.
 * acesso_ guards the list and the spool, sinal_mutex_ the ownership and the batches in flight;
 * where both are held, sinal_mutex_ is taken first. Callbacks and critical lines run with no lock
 * held.
 */
#include "common/broker/stomp_send_queue.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/broker/message_id.h"
#include "common/broker/send_spool.h"

namespace quorvel::common {

std::string DroppedMessageLine(const std::string& reason, const TItemStomp& item) {
  std::string line = fmt::format("{}: descartada a mensagem Funcao [{}] Topico [{}]", reason,
                                 item.NomeFuncao, item.TopicoEscrita);
  if (!item.Destinatario.empty()) line += fmt::format(" Destinatario [{}]", item.Destinatario);
  // Parsed without exceptions: a body that is not JSON comes back as a discarded value, fails
  // is_object and leaves the line without device fields.
  const auto body = nlohmann::json::parse(item.MensagemEnviada, nullptr, false);
  if (!body.is_object()) return line;
  auto text = [&](const char* key) -> std::string {
    const auto it = body.find(key);
    if (it == body.end()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::string serial = text("NumeroSerieAVL");
  if (serial.empty()) serial = text("NumeroSerie");
  if (!serial.empty()) line += fmt::format(" NumeroSerie [{}]", serial);
  for (const char* key : {"Periferico", "CodigoComando", "IDThread"}) {
    const std::string value = text(key);
    if (!value.empty()) line += fmt::format(" {} [{}]", key, value);
  }
  return line;
}

// A limit of 0 becomes 1: with 0, Adicionar would find even an empty list full and take the front
// of nothing.
StompSendQueue::StompSendQueue(size_t maximo, platform::Clock& clock)
    : clock_(clock),
      maximo_(maximo == 0 ? 1 : maximo),
      acesso_("scAcessoListaStomp", 1500, clock),
      consumer_wake_(*this) {}

StompSendQueue::~StompSendQueue() = default;

// Non-blocking, so that the read in Awake returns at once when a producer has changed the mark but
// not yet written.
StompSendQueue::ConsumerWakeFd::ConsumerWakeFd(StompSendQueue& queue)
    : queue_(queue), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("StompSendQueue: eventfd failed");
}

StompSendQueue::ConsumerWakeFd::~ConsumerWakeFd() { ::close(fd_); }

// The consumer marks itself asleep before it looks at the queue, and a producer appends its item
// before it looks at the mark, each side's list access under the list's lock: so either the
// consumer's look finds the item, or the producer finds the mark and writes the descriptor.
bool StompSendQueue::ConsumerWakeFd::Sleeping() {
  state_.store(kSleeping);
  if (queue_.Tamanho() == 0) return true;
  Awake(false);
  return false;
}

void StompSendQueue::ConsumerWakeFd::Awake(bool fd_readable) {
  // A producer may have taken the mark and not yet written: then the descriptor is found
  // readable after the next sleep and emptied then.
  if (state_.exchange(kAwake) != kSignalled && !fd_readable) return;
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
}

void StompSendQueue::ConsumerWakeFd::Wake() {
  // Read first: a consumer that is awake is the usual case, and a plain read leaves the mark's
  // cache line shared instead of taking it from the consumer on every message.
  if (state_.load() != kSleeping) return;
  int sleeping = kSleeping;
  // Of several producers that saw the sleeper, one wins the exchange and writes; the others leave,
  // so a sleep costs one write.
  if (!state_.compare_exchange_strong(sleeping, kSignalled)) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void StompSendQueue::Tell(std::vector<Notice>& notices, std::vector<std::string>& lines) {
  if (critical_)
    for (const auto& line : lines) critical_(line);
  for (auto& n : notices)
    if (n.callback) n.callback(n.outcome);
}

size_t StompSendQueue::AttachSpool(std::unique_ptr<SendSpool> spool,
                                   std::function<void(const std::string&)> critical) {
  SpoolContents contents = spool->Load();
  for (const auto& problem : contents.problems)
    if (critical) critical(fmt::format("Spool {}: {}", spool->File().string(), problem));
  const size_t taken = contents.pending.size();
  {
    SemaphoreGuard guard(acesso_);
    critical_ = std::move(critical);
    std::deque<TItemStomp> earlier;
    for (auto& r : contents.pending) {
      // Records written before messages had ids get one now.
      if (r.item.message_id.empty()) r.item.message_id = NextMessageId();
      earlier.push_back(std::move(r.item));
    }
    lista_.insert(lista_.begin(), std::make_move_iterator(earlier.begin()),
                  std::make_move_iterator(earlier.end()));
    spool_ = std::move(spool);
  }
  // Called after the guard ends: Acordar may take sinal_mutex_, which other methods hold while
  // they ask for acesso_, so the reverse order could deadlock.
  if (taken > 0) Acordar();
  return taken;
}

void StompSendQueue::SpoolItem(TItemStomp& item, std::vector<Notice>& notices,
                               std::vector<std::string>& lines) {
  try {
    // The oldest spooled messages lie at the head of the queue.
    while (!spool_->Fits(item) && !lista_.empty() && lista_.front().spool_seq != 0) {
      // With a bound of 1000 bytes, three pending records of 300 and a new one of 250, one drop
      // brings 900 down to 600 and the new record fits at 850. The item being spooled still has
      // spool_seq 0, so it is never the one popped, even when StartSpooling passes an element of
      // this list; pop_front leaves its reference and the loop's iterator valid.
      TItemStomp oldest = std::move(lista_.front());
      lista_.pop_front();
      spool_->MarkDone({oldest.spool_seq});
      lines.push_back(
          DroppedMessageLine(fmt::format("Spool cheio ({} bytes)", spool_->MaxBytes()), oldest));
      notices.push_back({std::move(oldest.on_outcome), SendOutcome::Dropped});
    }
    if (!spool_->Fits(item)) {
      lines.push_back(fmt::format(
          "Spool cheio ({} bytes): mensagem Funcao [{}] Topico [{}] mantida só em memória",
          spool_->MaxBytes(), item.NomeFuncao, item.TopicoEscrita));
      return;
    }
    item.spool_seq = spool_->Append(item);
    notices.push_back({item.on_outcome, SendOutcome::Spooled});
  } catch (const std::exception& e) {
    lines.push_back(
        fmt::format("Spool {}: {} - mensagem Funcao [{}] Topico [{}] mantida só em "
                    "memória",
                    spool_->File().string(), e.what(), item.NomeFuncao, item.TopicoEscrita));
  }
}

StompSendQueue::Added StompSendQueue::Adicionar(TItemStomp&& item) {
  // An id already present is kept, so an item offered again after a semaphore time-out goes out
  // under the same one.
  if (item.message_id.empty()) item.message_id = NextMessageId();
  Added added;
  std::vector<Notice> notices;
  std::vector<std::string> lines;
  {
    SemaphoreGuard guard(acesso_);
    // With maximo_ 3 and a, b, c queued, adding d drops a and gives d posicao 2.
    if (lista_.size() >= maximo_) {
      added.descartado = std::move(lista_.front());
      lista_.pop_front();
      if (spool_ && added.descartado->spool_seq != 0) {
        try {
          spool_->MarkDone({added.descartado->spool_seq});
        } catch (const std::exception& e) {
          lines.push_back(fmt::format("Spool {}: {}", spool_->File().string(), e.what()));
        }
      }
      notices.push_back({added.descartado->on_outcome, SendOutcome::Dropped});
    }
    // Done before the push, because SpoolItem stores the record's number in item and may itself
    // drop messages from the head, which changes posicao.
    if (spool_ && spooling_) SpoolItem(item, notices, lines);
    lista_.push_back(std::move(item));
    added.posicao = lista_.size() - 1;
  }
  Acordar();
  Tell(notices, lines);
  return added;
}

size_t StompSendQueue::StartSpooling() {
  std::vector<Notice> notices;
  std::vector<std::string> lines;
  size_t count = 0;
  {
    SemaphoreGuard guard(acesso_);
    if (!spool_) return 0;
    spooling_ = true;
    // Items that have a record are passed over, so repeated calls write no message twice.
    for (auto& item : lista_)
      if (item.spool_seq == 0) SpoolItem(item, notices, lines);
    try {
      spool_->Sync();
    } catch (const std::exception& e) {
      lines.push_back(fmt::format("Spool {}: {}", spool_->File().string(), e.what()));
    }
    // Counts records, so messages of batches in flight are included until Confirmar marks them
    // done.
    count = spool_->PendingCount();
  }
  Tell(notices, lines);
  return count;
}

uint64_t StompSendQueue::Assumir(platform::Milliseconds espera) {
  std::unique_lock lock(sinal_mutex_);
  // The result is ignored: when espera runs out the caller takes over anyway. The unfinished
  // batches are forgotten, their spool records stay pending, and the old token no longer counts in
  // Confirmar.
  clock_.WaitFor(sinal_, lock, espera, [&] { return lotes_em_voo_ == 0; });
  lotes_em_voo_ = 0;
  seqs_em_voo_.clear();
  return ++dono_;
}

bool StompSendQueue::Dono(uint64_t consumidor) {
  std::lock_guard lock(sinal_mutex_);
  return consumidor == dono_;
}

std::vector<TItemStomp> StompSendQueue::Retirar(uint64_t consumidor, size_t maximo,
                                                size_t& havia) {
  return Retirar(consumidor, maximo, havia, {});
}

std::vector<TItemStomp> StompSendQueue::Retirar(uint64_t consumidor, size_t maximo, size_t& havia,
                                                std::vector<TItemStomp> itens) {
  itens.clear();
  // Held through the whole take, so that Assumir cannot change the owner between the check and the
  // moment the batch is counted in flight.
  std::lock_guard lock(sinal_mutex_);
  havia = 0;
  if (consumidor != dono_) return itens;
  std::vector<uint64_t> seqs;
  {
    SemaphoreGuard guard(acesso_);
    havia = lista_.size();
    const size_t n = std::min(maximo, lista_.size());
    itens.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (lista_.front().spool_seq != 0) seqs.push_back(lista_.front().spool_seq);
      itens.push_back(std::move(lista_.front()));
      lista_.pop_front();
    }
  }
  if (!itens.empty()) {
    ++lotes_em_voo_;
    // Pushed even when no item has a record: Confirmar takes one entry per batch, and a missing
    // one would mark the next batch's records done too early.
    seqs_em_voo_.push_back(std::move(seqs));
  }
  return itens;
}

void StompSendQueue::Confirmar(uint64_t consumidor) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(sinal_mutex_);
    if (consumidor == dono_ && lotes_em_voo_ > 0) {
      --lotes_em_voo_;
      std::vector<uint64_t> seqs;
      if (!seqs_em_voo_.empty()) {
        seqs = std::move(seqs_em_voo_.front());
        seqs_em_voo_.pop_front();
      }
      SemaphoreGuard guard(acesso_);
      // The broker answers again: new messages stay in memory only.
      spooling_ = false;
      if (spool_ && !seqs.empty()) {
        try {
          spool_->MarkDone(seqs);
        } catch (const std::exception& e) {
          lines.push_back(fmt::format("Spool {}: {}", spool_->File().string(), e.what()));
        }
      }
    }
    if (lotes_em_voo_ == 0) sinal_.notify_all();
  }
  std::vector<Notice> none;
  Tell(none, lines);
}

void StompSendQueue::Devolver(uint64_t consumidor, std::vector<TItemStomp> itens) {
  {
    std::lock_guard lock(sinal_mutex_);
    {
      SemaphoreGuard guard(acesso_);
      // Done for a replaced consumer too, so that its unsent items reach the new owner; only the
      // in-flight counts below are kept from it.
      lista_.insert(lista_.begin(), std::make_move_iterator(itens.begin()),
                    std::make_move_iterator(itens.end()));
    }
    if (consumidor == dono_) {
      lotes_em_voo_ = 0;
      seqs_em_voo_.clear();
    }
    sinais_.fetch_add(1);
    sinal_.notify_all();
  }
  // Outside both locks, as StartSpooling takes acesso_ itself and runs callbacks.
  StartSpooling();
}

size_t StompSendQueue::Tamanho() {
  SemaphoreGuard guard(acesso_);
  return lista_.size();
}

void StompSendQueue::Acordar() {
  // Counted before the waiters are looked at, and Aguardar counts itself as waiting before it
  // looks at the count: one of the two sees the other. The mutex, taken only when someone
  // waits, makes sure the waiter is inside its wait when it is notified.
  sinais_.fetch_add(1);
  if (aguardando_.load() > 0) {
    { std::lock_guard lock(sinal_mutex_); }
    sinal_.notify_all();
  }
  consumer_wake_.Wake();
}

void StompSendQueue::Aguardar(platform::Milliseconds timeout, const std::stop_token& stop) {
  // Made before the mutex is taken, because Acordar runs right here when stop was already
  // requested, and may lock it. Being declared first it is destroyed last, after the mutex is
  // released, so a callback still running can finish.
  std::stop_callback acordar(stop, [this] { Acordar(); });
  // Read before the list: an item queued after the look below raises the count past visto, so the
  // wait ends.
  const unsigned long visto = sinais_.load();
  if (stop.stop_requested() || Tamanho() > 0) return;
  std::unique_lock lock(sinal_mutex_);
  aguardando_.fetch_add(1);
  clock_.WaitFor(sinal_, lock, timeout,
                 [&] { return sinais_.load() != visto || stop.stop_requested(); });
  aguardando_.fetch_sub(1);
}

}  // namespace quorvel::common
