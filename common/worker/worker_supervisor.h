#pragma once
// Keeps a program's standing workers from a table of rows. Each pass creates, in table order,
// the selected workers that are missing (a pause before each, a log line "Criando <reference>").
// A worker reports its end from its own thread; the supervisor posts that notice to its owner's
// thread, where the worker's slot is emptied and its thread joined, so the next pass creates it
// anew. A row without a factory is reported once and never counted as running. Shutdown stops
// the workers in a given order and joins them all.
//
// Create, notice handling and shutdown run on the owner's thread; Get and Resumo from any thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/clock/clock.h"

namespace quorvel::common {

class TQuorvelLogger;

// What the supervisor needs of a worker.
class SupervisedWorker {
 public:
  virtual ~SupervisedWorker() = default;
  // Ask the worker to end and wake it.
  virtual void RequestStop() = 0;
  // Wait for its thread to end (never called on that thread).
  virtual void JoinThread() = 0;
  // One status line for the monitor.
  virtual std::string Resumo() const = 0;
};

// Makes a running worker; it must call `end_notice` on its thread when its loop has ended.
using WorkerFactory = std::function<std::shared_ptr<SupervisedWorker>(
    int interval_ms, std::function<void()> end_notice)>;

struct WorkerRow {
  std::string reference;   // the worker's name in logs and look-ups, e.g. "thrProcessarAlarmes_V2"
  std::string class_name;  // e.g. "TProcessarAlarmes_V2"
  int interval_ms = 0;     // 0: wait until signalled
  std::function<bool()> selected;  // empty: always
  WorkerFactory factory;           // empty: not part of this build
};

struct SupervisorHooks {
  TQuorvelLogger* log = nullptr;
  // Runs a task on the owner's thread (its main loop).
  std::function<void(std::function<void()>)> post;
  // The pause before each creation and each stop.
  std::function<void(platform::Milliseconds)> pause;
  // On the owner's thread, after a worker that ended was taken out of its slot and joined.
  std::function<void(std::size_t row, SupervisedWorker& worker)> ended;
  // After a worker was created and stored.
  std::function<void(std::size_t row)> created;
};

class WorkerSupervisor {
 public:
  static constexpr platform::Milliseconds kPause{100};

  WorkerSupervisor(std::vector<WorkerRow> rows, SupervisorHooks hooks);
  ~WorkerSupervisor();
  WorkerSupervisor(const WorkerSupervisor&) = delete;
  WorkerSupervisor& operator=(const WorkerSupervisor&) = delete;

  // Creates the missing selected workers in order. `last_text` receives the last line logged.
  // A factory that raises stops the pass; the exception reaches the caller.
  void CreateMissing(std::string& last_text);
  // Stops the running workers in `order` (row indexes), joins them and empties every slot; no
  // worker is created afterwards.
  void StopAll(const std::vector<std::size_t>& order);
  // The same in stages: each stage's workers are stopped in order and joined before the next
  // stage's are asked to stop, so a worker that hands work on while it ends finds its receiver
  // in a later stage still running. Workers of no stage are stopped with the last.
  void StopInStages(const std::vector<std::vector<std::size_t>>& stages);
  // Takes an ended worker out of its slot and joins it; false when it is no longer there.
  bool Release(const SupervisedWorker& worker);

  std::shared_ptr<SupervisedWorker> Get(std::size_t row) const;
  const std::vector<WorkerRow>& Rows() const { return rows_; }
  // One Resumo line per running worker, in table order.
  std::vector<std::string> Resumo() const;
  bool Stopping() const;

 private:
  struct Slot {
    std::shared_ptr<SupervisedWorker> worker;
    unsigned generation = 0;
  };
  void Log(const std::string& text) const;
  void Pause() const;
  void OnEnded(std::size_t row, unsigned generation);

  std::vector<WorkerRow> rows_;
  SupervisorHooks hooks_;
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::set<std::size_t> reported_missing_;
  bool stopping_ = false;
  // Posted notices hold this; it is reset first thing in the destructor.
  std::shared_ptr<WorkerSupervisor*> self_;
};

}  // namespace quorvel::common
