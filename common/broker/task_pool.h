#pragma once
// The threads that run request tasks: idle threads are reused, new ones are made up to a high
// cap, and past it tasks wait in a queue. Idle threads end after a while; their owner (this
// pool) joins them. Never a small fixed pool: a task may wait for an answer that another task
// delivers.
//
// A task that never returns must not hold up whoever ends the pool: Shutdown waits a bounded time
// and hands the threads still busy to a process-wide keeper, which joins each one once its task
// has returned (at the next RecolherOciosas or Shutdown of any pool). The pool's state is shared
// with its threads, so such a thread may outlive the pool.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/clock/clock.h"

namespace quorvel::common {

class GrowableTaskPool {
 public:
  // `ao_enfileirar` is told the queue length each time a task has to wait for a thread.
  GrowableTaskPool(size_t maximo_threads, platform::Milliseconds tempo_ocioso,
                   platform::Clock& clock, std::function<void(size_t)> ao_enfileirar = {});
  // Runs what is queued, then joins every thread (without a bound unless Shutdown came first).
  ~GrowableTaskPool();
  GrowableTaskPool(const GrowableTaskPool&) = delete;
  GrowableTaskPool& operator=(const GrowableTaskPool&) = delete;

  // One task and, optionally, what it needs kept alive until it has run (so that the function
  // itself can hold a plain pointer and be stored without an allocation of its own).
  struct Trabalho {
    std::function<void()> funcao;
    std::shared_ptr<void> dono;
  };

  // `avisar` false: housekeeping work, which never reports the queue.
  void Executar(std::function<void()> tarefa, bool avisar = true);
  // Several tasks at once, as many calls of Executar in this order would hand them out, under one
  // lock and with at most one wake-up. Empties `lote`.
  void ExecutarLote(std::vector<Trabalho>& lote);
  // Joins the threads that ended for being idle, and those left running by an ended pool that
  // have returned since.
  void RecolherOciosas();
  // Takes no further task; waits up to `limit` (on the clock) for the running and queued tasks
  // to end and joins their threads. Answers how many threads were still busy and were handed to
  // the keeper; their tasks go on until they return and are freed then.
  size_t Shutdown(platform::Milliseconds limit);
  size_t Threads() const;
  size_t Ocupadas() const;

  // Threads of ended pools whose tasks have not returned yet (process-wide).
  static size_t ThreadsLeftRunning();

 private:
  struct State;
  std::shared_ptr<State> state_;
  bool shut_down_ = false;
};

}  // namespace quorvel::common
