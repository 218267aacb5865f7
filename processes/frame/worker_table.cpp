/*
 * Defines the fixed set of workers, the order in which they are stopped, and the rows handed to
 * the supervisor. SupervisorRows walks the table in order, evaluates each entry's condition
 * against the switches and attaches the matching factory when there is one. The table is constant,
 * so lookups need no locking.
 */
#include "processes/frame/worker_table.h"

#include "common/worker/worker_summary.h"

namespace quorvel::processes {

namespace {

bool Always(const Switches&) { return true; }
bool Sectors(const Switches& s) { return s.Setores; }
bool Routes(const Switches& s) { return s.Rotas; }

// EntryOf uses the WorkerId as an index, so the rows must stay in the order of the enum.
constexpr std::array<WorkerEntry, kTotalWorkers> kTable{{
    {WorkerId::ThrEmail, "ThrEmail", "Controle de Emails", "TEnviadorEmail", Always},
    {WorkerId::RegrasAlarmes, "RegrasAlarmes", "Controle de Regras Alarmes",
     "TControleRegrasAlarmes", Always},
    {WorkerId::ThrPeriodicos, "ThrPeriodicos", "thread de Periódicos", "TProcessarPeriodico",
     Always},
    {WorkerId::ThrAlarmes, "ThrAlarmes", "thread de Alarmes", "TProcessarAlarme", Always},
    {WorkerId::ThrSetores, "ThrSetores", "thread de Setores", "TProcessarSetores", Sectors},
    {WorkerId::ThrRotas, "ThrRotas", "thread de Rotas", "TProcessarRotas", Routes},
}};

// RegrasAlarmes has no step here because its holder runs no thread to end.
constexpr std::array<StopStep, 5> kStopSteps{{
    {WorkerId::ThrAlarmes, "Terminar Thread Alarmes"},
    {WorkerId::ThrPeriodicos, "Terminar Thread Periodicos"},
    {WorkerId::ThrSetores, "Terminar Thread Pacman"},
    {WorkerId::ThrRotas, "Terminar Thread Rotas"},
    {WorkerId::ThrEmail, "Terminar Thread Email"},
}};

}  // namespace

const std::array<WorkerEntry, kTotalWorkers>& WorkerTable() { return kTable; }

const WorkerEntry& EntryOf(WorkerId id) { return kTable[static_cast<std::size_t>(id)]; }

const std::array<StopStep, 5>& StopSteps() { return kStopSteps; }

std::vector<common::WorkerRow> SupervisorRows(
    const Switches& switches, const std::map<WorkerId, ProcessWorkerFactory>& factories) {
  std::vector<common::WorkerRow> rows;
  for (const WorkerEntry& entry : kTable) {
    common::WorkerRow row;
    row.reference = entry.text;
    row.class_name = entry.class_name;
    // Evaluated once and captured by value, so the row does not refer to the caller's switches and
    // later changes to them have no effect on it.
    const bool selected = entry.condition(switches);
    row.selected = [selected] { return selected; };
    const auto found = factories.find(entry.id);
    // An empty function in the map counts as no factory. The wrapper drops the supervisor's int
    // argument, which the worker factories do not take.
    if (found != factories.end() && found->second)
      row.factory = [make = found->second](int, std::function<void()> end_notice) {
        return make(std::move(end_notice));
      };
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string RulesHolder::Resumo() const {
  return common::ResumoWorker("TControleRegrasAlarmes", 0, 0);
}

}  // namespace quorvel::processes
