/*
 * Runs a table of workers through one slot per row, each holding the current worker and a
 * generation number. Creation raises the number and hands it to the worker's end notice, so a
 * notice that arrives late can be told from one about the present worker. The mutex guards the
 * slots and the stopping flag; factories, joins and hooks run outside it, because they may take
 * long or call back in.
 */
#include "common/worker/worker_supervisor.h"

#include <algorithm>

#include "common/log/quorvel_logger.h"

namespace quorvel::common {

// `slots_` is sized from the member `rows_`, which is declared, and so filled, before it.
WorkerSupervisor::WorkerSupervisor(std::vector<WorkerRow> rows, SupervisorHooks hooks)
    : rows_(std::move(rows)),
      hooks_(std::move(hooks)),
      slots_(rows_.size()),
      self_(std::make_shared<WorkerSupervisor*>(this)) {}

WorkerSupervisor::~WorkerSupervisor() {
  // Notices still queued now fail to lock their weak pointer and do nothing; the joining is left
  // to StopAll.
  self_.reset();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < rows_.size(); ++i) order.push_back(i);
  StopAll(order);
}

void WorkerSupervisor::Log(const std::string& text) const {
  if (hooks_.log != nullptr) hooks_.log->Adicionar(text, true, TLogLevel::stError);
}

void WorkerSupervisor::Pause() const {
  if (hooks_.pause) hooks_.pause(kPause);
}

bool WorkerSupervisor::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void WorkerSupervisor::CreateMissing(std::string& last_text) {
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    const WorkerRow& r = rows_[row];
    if (Stopping() || (r.selected && !r.selected())) continue;
    if (Get(row)) continue;
    if (!r.factory) {
      if (reported_missing_.insert(row).second) {
        last_text = r.reference + " não disponível nesta versão";
        Log(last_text);
      }
      continue;
    }
    Pause();
    // Checked again because a stop may have been requested during the pause.
    if (Stopping()) return;
    last_text = "Criando " + r.reference;
    Log(last_text);
    unsigned generation;
    {
      std::lock_guard lock(mutex_);
      // Numbered before the factory runs, since the notice must carry the number: a first creation
      // turns 0 into 1.
      generation = ++slots_[row].generation;
    }
    std::weak_ptr<WorkerSupervisor*> owner = self_;
    auto notice = [owner, post = hooks_.post, row, generation] {
      auto task = [owner, row, generation] {
        if (auto self = owner.lock()) (*self)->OnEnded(row, generation);
      };
      if (post)
        post(std::move(task));
      else
        task();
    };
    std::shared_ptr<SupervisedWorker> worker = r.factory(r.interval_ms, std::move(notice));
    {
      std::lock_guard lock(mutex_);
      if (slots_[row].generation == generation) slots_[row].worker = worker;
    }
    if (hooks_.created) hooks_.created(row);
  }
}

void WorkerSupervisor::OnEnded(std::size_t row, unsigned generation) {
  std::shared_ptr<SupervisedWorker> ended;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[row];
    // A worker stopped by StopInStages leaves its slot at 2, so its queued notice carrying 1
    // returns here; after Release the slot is empty.
    if (slot.generation != generation || !slot.worker) return;
    ended = std::move(slot.worker);
    slot.worker.reset();
  }
  ended->JoinThread();
  if (hooks_.ended) hooks_.ended(row, *ended);
}

bool WorkerSupervisor::Release(const SupervisedWorker& worker) {
  std::shared_ptr<SupervisedWorker> ended;
  {
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
      // Matched by address. If the slot held the last reference, the worker is destroyed on
      // return.
      if (slot.worker.get() == &worker) {
        ended = std::move(slot.worker);
        slot.worker.reset();
      }
    }
  }
  if (!ended) return false;
  ended->JoinThread();
  return true;
}

void WorkerSupervisor::StopAll(const std::vector<std::size_t>& order) {
  StopInStages(std::vector<std::vector<std::size_t>>{order});
}

void WorkerSupervisor::StopInStages(const std::vector<std::vector<std::size_t>>& stages) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Runs once even without stages, so the sweep below still stops every worker.
  for (std::size_t stage = 0; stage < stages.size() || stage == 0; ++stage) {
    const bool last = stage + 1 >= stages.size();
    std::vector<std::shared_ptr<SupervisedWorker>> stopped;
    std::vector<std::size_t> rows;
    if (stage < stages.size()) rows = stages[stage];
    for (std::size_t row : rows) {
      // Unknown rows are skipped; a row repeated in a later stage finds its slot empty.
      if (row >= rows_.size()) continue;
      Pause();
      if (auto worker = Get(row)) {
        Log("Finalizando " + rows_[row].reference);
        worker->RequestStop();
        stopped.push_back(std::move(worker));
      }
    }
    {
      std::lock_guard lock(mutex_);
      for (std::size_t row = 0; row < slots_.size(); ++row) {
        Slot& slot = slots_[row];
        if (!slot.worker) continue;
        // With four running rows and stages {2}, {0}, the first round takes 2, the second 0, 1 and
        // 3.
        const bool in_stage =
            std::find(stopped.begin(), stopped.end(), slot.worker) != stopped.end();
        // Workers left out of every stage are stopped with the last, so none outlives the
        // supervisor.
        if (!in_stage && !last) continue;
        if (!in_stage) {
          slot.worker->RequestStop();
          stopped.push_back(slot.worker);
        }
        slot.worker.reset();
        ++slot.generation;
      }
    }
    // Joined without the lock, as a worker that calls Get while ending would otherwise deadlock.
    for (auto& worker : stopped) worker->JoinThread();
  }
}

std::shared_ptr<SupervisedWorker> WorkerSupervisor::Get(std::size_t row) const {
  std::lock_guard lock(mutex_);
  return row < slots_.size() ? slots_[row].worker : nullptr;
}

std::vector<std::string> WorkerSupervisor::Resumo() const {
  // These copies keep the workers alive while their lines are built unlocked. Empty slots are
  // skipped, so a line's position is not its row.
  std::vector<std::shared_ptr<SupervisedWorker>> running;
  {
    std::lock_guard lock(mutex_);
    for (const Slot& slot : slots_)
      if (slot.worker) running.push_back(slot.worker);
  }
  std::vector<std::string> lines;
  for (const auto& worker : running) lines.push_back(worker->Resumo());
  return lines;
}

}  // namespace quorvel::common
