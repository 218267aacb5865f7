#pragma once
// The standing objects of the process server, in the order the start-up tick creates them, with
// the switch that selects the optional ones. The reference is the process-wide name the other
// workers know it by; the supervisor logs "Criando " followed by the row's text. A row whose
// class is not part of this build has no factory: the supervisor reports it once.
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/worker/worker_supervisor.h"
#include "processes/frame/rule_reloads.h"
#include "processes/frame/settings.h"

namespace quorvel::processes {

enum class WorkerId { ThrEmail, RegrasAlarmes, ThrPeriodicos, ThrAlarmes, ThrSetores, ThrRotas };
inline constexpr std::size_t kTotalWorkers = 6;

struct WorkerEntry {
  WorkerId id;
  const char* reference;   // "ThrAlarmes"
  const char* text;        // "thread de Alarmes": logged as "Criando thread de Alarmes"
  const char* class_name;  // "TProcessarAlarme"
  bool (*condition)(const Switches&);
};

const std::array<WorkerEntry, kTotalWorkers>& WorkerTable();
const WorkerEntry& EntryOf(WorkerId id);

// The order of the shutdown's "Terminar Thread ..." steps, then the rule controller.
struct StopStep {
  WorkerId id;
  const char* step;  // "Terminar Thread Alarmes"
};
const std::array<StopStep, 5>& StopSteps();

// Makes a running object of a row; it calls `end_notice` on its own thread when it has ended.
using ProcessWorkerFactory =
    std::function<std::shared_ptr<common::SupervisedWorker>(std::function<void()> end_notice)>;

// The supervisor's rows for `switches` (read once, at start-up) with the given factories.
std::vector<common::WorkerRow> SupervisorRows(
    const Switches& switches, const std::map<WorkerId, ProcessWorkerFactory>& factories);

// The rule controller in its row: not a thread, it only holds the controller.
class RulesHolder final : public common::SupervisedWorker {
 public:
  explicit RulesHolder(std::shared_ptr<RuleReloads> rules) : rules_(std::move(rules)) {}
  void RequestStop() override {}
  void JoinThread() override {}
  std::string Resumo() const override;
  const std::shared_ptr<RuleReloads>& Rules() const { return rules_; }

 private:
  std::shared_ptr<RuleReloads> rules_;
};

}  // namespace quorvel::processes
