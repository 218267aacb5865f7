#include "common/broker/task_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel::common {
namespace {

struct Worker {
  std::jthread thread;
  std::atomic<bool> terminou{false};  // set by the thread as its last step
  // Its own wake, so that the thread woken is the one chosen. Shared: whoever wakes it notifies
  // after letting the pool's lock go, when the thread may already have ended.
  std::shared_ptr<std::condition_variable> acordar = std::make_shared<std::condition_variable>();
  bool acordado = false;  // pool's mutex held
};

// Moves the workers of `from` whose thread has ended to `to_join`.
void TakeEnded(std::list<Worker>& from, std::list<Worker>& to_join) {
  for (auto it = from.begin(); it != from.end();) {
    auto next = std::next(it);
    if (it->terminou.load()) to_join.splice(to_join.end(), from, it);
    it = next;
  }
}

// The keeper of threads left running by ended pools. It lives as long as the process: a thread
// whose task never returns ends with the process.
struct LeftRunning {
  std::mutex mutex;
  std::list<Worker> workers;

  static LeftRunning& Instance() {
    static auto* left = new LeftRunning;
    return *left;
  }
  void Collect() {
    std::list<Worker> to_join;
    {
      std::lock_guard lock(mutex);
      TakeEnded(workers, to_join);
    }
    for (auto& worker : to_join) worker.thread.join();
  }
};

}  // namespace

struct GrowableTaskPool::State {
  State(platform::Clock& clock, size_t maximo, platform::Milliseconds tempo_ocioso,
         std::function<void(size_t)> ao_enfileirar)
      : clock(clock),
        maximo(maximo),
        tempo_ocioso(tempo_ocioso),
        ao_enfileirar(std::move(ao_enfileirar)) {}

  void Rodar(Worker& worker, const std::shared_ptr<State>& self);

  platform::Clock& clock;
  const size_t maximo;
  const platform::Milliseconds tempo_ocioso;
  std::function<void(size_t)> ao_enfileirar;
  mutable std::mutex mutex;
  std::condition_variable thread_ended;
  std::deque<GrowableTaskPool::Trabalho> fila;
  std::list<Worker> workers;
  size_t ociosas = 0;    // threads asleep waiting for a task
  size_t acordando = 0;  // of those, woken and not yet running
  size_t vivas = 0;
  // The threads asleep and not yet woken, the one that fell asleep last at the back: it is woken
  // first, while its stack and data are still in the caches, and those at the front are left to
  // end for being idle.
  std::vector<Worker*> dormindo;

  // The sleeping thread to wake for a queued task, or none. Wakes go one at a time: each woken
  // thread wakes the next while tasks wait, and a thread that ends a task takes the next queued
  // one, so whoever queues a stream of tasks does not pay for a wake on each and threads are not
  // woken for tasks that a running thread takes anyway. mutex held.
  std::shared_ptr<std::condition_variable> AcordarOutra() {
    if (acordando > 0 || dormindo.empty()) return nullptr;
    Worker* worker = dormindo.back();
    dormindo.pop_back();
    worker->acordado = true;
    ++acordando;
    return worker->acordar;
  }
  // Wakes every sleeping thread, to end. mutex held.
  void AcordarTodas() {
    for (Worker* worker : dormindo) worker->acordar->notify_all();
  }
  // What the queue needs now that a task has been appended: a sleeping thread woken (answers its
  // wake), a new thread, or a wait (`esperando` gets the queue length past the threads). mutex
  // held.
  std::shared_ptr<std::condition_variable> Entregar(const std::shared_ptr<State>& self,
                                                    size_t& esperando);
  std::atomic<size_t> terminados{0};  // ended, not yet joined
  size_t iniciando = 0;               // threads made but not yet taking tasks
  bool parando = false;
};

GrowableTaskPool::GrowableTaskPool(size_t maximo_threads, platform::Milliseconds tempo_ocioso,
                                   platform::Clock& clock, std::function<void(size_t)> ao_enfileirar)
    : state_(std::make_shared<State>(clock, maximo_threads == 0 ? 1 : maximo_threads,
                                       tempo_ocioso, std::move(ao_enfileirar))) {}

GrowableTaskPool::~GrowableTaskPool() {
  if (shut_down_) return;
  State& e = *state_;
  {
    std::lock_guard lock(e.mutex);
    e.parando = true;
    e.AcordarTodas();
  }
  for (auto& worker : e.workers)
    if (worker.thread.joinable()) worker.thread.join();
}

size_t GrowableTaskPool::Shutdown(platform::Milliseconds limit) {
  if (shut_down_) return 0;
  shut_down_ = true;
  State& e = *state_;
  std::list<Worker> to_join;
  size_t left = 0;
  {
    std::unique_lock lock(e.mutex);
    e.parando = true;
    e.AcordarTodas();
    e.clock.WaitFor(e.thread_ended, lock, limit, [&] { return e.vivas == 0; });
    TakeEnded(e.workers, to_join);
    left = e.workers.size();
    if (left > 0) {
      // Nodes keep their address when spliced: the threads go on using their Worker.
      LeftRunning& keeper = LeftRunning::Instance();
      std::lock_guard keeper_lock(keeper.mutex);
      keeper.workers.splice(keeper.workers.end(), e.workers);
    }
  }
  for (auto& worker : to_join) worker.thread.join();
  LeftRunning::Instance().Collect();
  return left;
}

size_t GrowableTaskPool::ThreadsLeftRunning() {
  LeftRunning& keeper = LeftRunning::Instance();
  keeper.Collect();
  std::lock_guard lock(keeper.mutex);
  return keeper.workers.size();
}

std::shared_ptr<std::condition_variable> GrowableTaskPool::State::Entregar(
    const std::shared_ptr<State>& self, size_t& esperando) {
  esperando = 0;
  // A thread woken but not yet running still counts as idle, so each queued task has its own.
  if (ociosas + iniciando >= fila.size()) return AcordarOutra();
  if (vivas < maximo) {
    // No thread is made while some sleep: each one woken takes a task and then wakes the next,
    // and the last of them makes a thread if tasks still wait.
    if (ociosas > 0) return AcordarOutra();
    ++vivas;
    ++iniciando;
    Worker& worker = workers.emplace_back();
    worker.thread = std::jthread([state = self, &worker] { state->Rodar(worker, state); });
    return nullptr;
  }
  esperando = fila.size() - ociosas - iniciando;
  return AcordarOutra();
}

void GrowableTaskPool::Executar(std::function<void()> tarefa, bool avisar) {
  State& e = *state_;
  if (e.terminados.load(std::memory_order_relaxed) > 0) RecolherOciosas();
  size_t esperando = 0;
  {
    std::unique_lock lock(e.mutex);
    if (e.parando) throw std::logic_error("task pool already ended");
    e.fila.push_back({std::move(tarefa), nullptr});
    const auto acordar = e.Entregar(state_, esperando);
    // Woken after the lock is let go, so that it does not wake only to wait for the lock.
    lock.unlock();
    if (acordar) acordar->notify_one();
  }
  if (avisar && esperando > 0 && e.ao_enfileirar) e.ao_enfileirar(esperando);
}

void GrowableTaskPool::ExecutarLote(std::vector<Trabalho>& lote) {
  if (lote.empty()) return;
  State& e = *state_;
  if (e.terminados.load(std::memory_order_relaxed) > 0) RecolherOciosas();
  std::vector<size_t> avisos;
  std::shared_ptr<std::condition_variable> acordar;
  {
    std::unique_lock lock(e.mutex);
    if (e.parando) throw std::logic_error("task pool already ended");
    for (Trabalho& trabalho : lote) {
      e.fila.push_back(std::move(trabalho));
      size_t esperando = 0;
      if (auto acorda = e.Entregar(state_, esperando)) acordar = std::move(acorda);
      if (esperando > 0) avisos.push_back(esperando);
    }
  }
  lote.clear();
  if (acordar) acordar->notify_one();
  if (e.ao_enfileirar)
    for (size_t esperando : avisos) e.ao_enfileirar(esperando);
}

void GrowableTaskPool::State::Rodar(Worker& worker, const std::shared_ptr<State>& self) {
  std::unique_lock lock(mutex);
  --iniciando;
  while (true) {
    if (fila.empty()) {
      if (parando) break;
      ++ociosas;
      dormindo.push_back(&worker);
      // Woken for a task that may have been taken meanwhile: then it sleeps again.
      const bool chegou = clock.WaitFor(*worker.acordar, lock, tempo_ocioso,
                                        [&] { return worker.acordado || parando; });
      --ociosas;
      if (worker.acordado) {
        worker.acordado = false;
        --acordando;
      } else {
        dormindo.erase(std::find(dormindo.begin(), dormindo.end(), &worker));
      }
      if (!chegou) break;
      continue;
    }
    GrowableTaskPool::Trabalho tarefa = std::move(fila.front());
    fila.pop_front();
    size_t esperando = 0;
    const auto acordar = fila.empty() ? nullptr : Entregar(self, esperando);
    lock.unlock();
    if (acordar) acordar->notify_one();
    try {
      tarefa.funcao();
    } catch (...) {
      // A task reports its own failures; none may end the worker.
    }
    tarefa.funcao = nullptr;
    tarefa.dono.reset();
    lock.lock();
  }
  --vivas;
  terminados.fetch_add(1, std::memory_order_relaxed);
  worker.terminou = true;
  thread_ended.notify_all();
}

void GrowableTaskPool::RecolherOciosas() {
  State& e = *state_;
  std::list<Worker> to_join;
  if (e.terminados.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(e.mutex);
    e.terminados = 0;
    TakeEnded(e.workers, to_join);
  }
  for (auto& worker : to_join) worker.thread.join();
  LeftRunning::Instance().Collect();
}

size_t GrowableTaskPool::Threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->vivas;
}

size_t GrowableTaskPool::Ocupadas() const {
  std::lock_guard lock(state_->mutex);
  return state_->vivas - state_->ociosas;
}

}  // namespace quorvel::common
