#include "common/broker/task_pool.h"

#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvel::common {
namespace {

// Idle threads that poll for the next task before they sleep, so that a steady stream is handed
// over without waking anyone; more of them would only burn processor time.
constexpr size_t kMaximoGirando = 4;
constexpr int kVoltasGiro = 4000;

void Pausar(int volta) {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
  if (volta % 64 == 63) std::this_thread::yield();
}

}  // namespace

GrowableTaskPool::GrowableTaskPool(size_t maximo_threads, platform::Milliseconds tempo_ocioso,
                                   platform::Clock& clock, std::function<void(size_t)> ao_enfileirar)
    : clock_(clock),
      maximo_(maximo_threads == 0 ? 1 : maximo_threads),
      tempo_ocioso_(tempo_ocioso),
      ao_enfileirar_(std::move(ao_enfileirar)) {}

GrowableTaskPool::~GrowableTaskPool() {
  {
    std::lock_guard lock(mutex_);
    parando_ = true;
  }
  tem_tarefa_.notify_all();
  for (auto& worker : workers_)
    if (worker.thread.joinable()) worker.thread.join();
}

void GrowableTaskPool::Executar(std::function<void()> tarefa, bool avisar) {
  if (terminados_.load(std::memory_order_relaxed) > 0) RecolherOciosas();
  size_t esperando = 0;
  {
    std::lock_guard lock(mutex_);
    fila_.push_back(std::move(tarefa));
    pendentes_ = fila_.size();
    // A polling thread takes the task without being woken.
    if (girando_ >= fila_.size()) return;
    if (ociosas_ + girando_ + iniciando_ >= fila_.size()) {
      tem_tarefa_.notify_one();
      return;
    }
    if (vivas_ < maximo_) {
      ++vivas_;
      ++iniciando_;
      Worker& worker = workers_.emplace_back();
      worker.thread = std::jthread([this, &worker] { Rodar(worker); });
      return;
    }
    esperando = fila_.size() - ociosas_ - girando_ - iniciando_;
    tem_tarefa_.notify_one();
  }
  if (avisar && ao_enfileirar_) ao_enfileirar_(esperando);
}

void GrowableTaskPool::Rodar(Worker& worker) {
  std::unique_lock lock(mutex_);
  --iniciando_;
  while (true) {
    if (fila_.empty() && !parando_ && girando_ < kMaximoGirando) {
      // Under a steady stream the next task usually comes within microseconds: poll briefly
      // rather than sleep and be woken for it.
      ++girando_;
      lock.unlock();
      for (int i = 0; i < kVoltasGiro && pendentes_.load(std::memory_order_relaxed) == 0; ++i)
        Pausar(i);
      lock.lock();
      --girando_;
    }
    if (fila_.empty()) {
      if (parando_) break;
      ++ociosas_;
      const bool chegou = clock_.WaitFor(tem_tarefa_, lock, tempo_ocioso_,
                                         [&] { return !fila_.empty() || parando_; });
      --ociosas_;
      if (!chegou) break;
      continue;
    }
    std::function<void()> tarefa = std::move(fila_.front());
    fila_.pop_front();
    pendentes_ = fila_.size();
    lock.unlock();
    try {
      tarefa();
    } catch (...) {
      // A task reports its own failures; none may end the worker.
    }
    tarefa = nullptr;
    lock.lock();
  }
  --vivas_;
  terminados_.fetch_add(1, std::memory_order_relaxed);
  worker.terminou = true;
}

void GrowableTaskPool::RecolherOciosas() {
  std::list<Worker> terminados;
  {
    std::lock_guard lock(mutex_);
    if (terminados_.load(std::memory_order_relaxed) == 0) return;
    terminados_ = 0;
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->terminou) terminados.splice(terminados.end(), workers_, it);
      it = next;
    }
  }
  for (auto& worker : terminados)
    if (worker.thread.joinable()) worker.thread.join();
}

size_t GrowableTaskPool::Threads() const {
  std::lock_guard lock(mutex_);
  return vivas_;
}

size_t GrowableTaskPool::Ocupadas() const {
  std::lock_guard lock(mutex_);
  return vivas_ - ociosas_;
}

}  // namespace quorvel::common
