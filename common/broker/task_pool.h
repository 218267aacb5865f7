#pragma once
// The threads that run request tasks: idle threads are reused, new ones are made up to a high
// cap, and past it tasks wait in a queue. Idle threads end after a while; their owner (this
// pool) joins them. Never a small fixed pool: a task may wait for an answer that another task
// delivers.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"

namespace quorvel::common {

class GrowableTaskPool {
 public:
  // `ao_enfileirar` is told the queue length each time a task has to wait for a thread.
  GrowableTaskPool(size_t maximo_threads, platform::Milliseconds tempo_ocioso,
                   platform::Clock& clock, std::function<void(size_t)> ao_enfileirar = {});
  // Runs what is queued, then joins every thread.
  ~GrowableTaskPool();
  GrowableTaskPool(const GrowableTaskPool&) = delete;
  GrowableTaskPool& operator=(const GrowableTaskPool&) = delete;

  // `avisar` false: housekeeping work, which never reports the queue.
  void Executar(std::function<void()> tarefa, bool avisar = true);
  // Joins the threads that ended for being idle.
  void RecolherOciosas();
  size_t Threads() const;
  size_t Ocupadas() const;

 private:
  struct Worker {
    std::jthread thread;
    bool terminou = false;
  };
  void Rodar(Worker& worker);

  platform::Clock& clock_;
  const size_t maximo_;
  const platform::Milliseconds tempo_ocioso_;
  std::function<void(size_t)> ao_enfileirar_;
  mutable std::mutex mutex_;
  std::condition_variable tem_tarefa_;
  std::deque<std::function<void()>> fila_;
  std::list<Worker> workers_;
  size_t ociosas_ = 0;
  size_t vivas_ = 0;
  size_t girando_ = 0;     // idle threads briefly polling for work before they sleep
  std::atomic<size_t> pendentes_{0};
  std::atomic<size_t> terminados_{0};  // ended, not yet joined
  size_t iniciando_ = 0;  // threads made but not yet taking tasks
  bool parando_ = false;
};

}  // namespace quorvel::common
