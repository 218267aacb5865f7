#pragma once
// The standing workers of the server, in creation order, with their interval and the switches
// that select them. A row whose class is not part of this build has no factory: the supervisor
// reports it once and never pretends to run it.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devicedb/frame/settings.h"
#include "common/worker/worker_supervisor.h"
#include "devicedb/workers/processar.h"

namespace quorvel::devicedb {

enum class WorkerId {
  ProcessarAlarmes_V2,
  ProcessarPeriodico,
  ProcessarEstatistico,
  ProcessarCalibrarHodometro,
  ProcessarDadosTempoReal,
  ProcessarRFID,
  ProcessarCan,
  ProcessarLocalizacao,
  ProcessarMensagens,
  ProcessarMacros1,
  ProcessarMacros2,
  ProcessarMacrosConsulta,
  ProcessarIgnicao,
  ProcessarAlarme,
  ProcessarEstatisticoOpTempoReal,
  ProcessarMifare,
  ProcessarAPC,
  ProcessarSerial,
  ProcessarCMD_DBC,
  ProcessarEnvioComandos,
  ProcessarRequisicaoServidores,
};
inline constexpr std::size_t kTotalWorkers = 21;

struct WorkerEntry {
  WorkerId id;
  const char* reference;   // "thrProcessarAlarmes_V2"
  const char* class_name;  // "TProcessarAlarmes_V2"
  int fixed_interval;      // ms; -1: TempoProcessamentoOpTempoReal
  bool (*condition)(const Switches&);
};

const std::array<WorkerEntry, kTotalWorkers>& WorkerTable();
const WorkerEntry& EntryOf(WorkerId id);

int IntervalOf(const WorkerEntry& entry, const ProgramSettings& config);

// The rows the switches select, in creation order.
std::vector<WorkerId> SelectedWorkers(const Switches& switches);

// Shutdown order of the workers.
const std::array<WorkerId, kTotalWorkers>& StopOrder();

// Makes a running worker of the row's class.
using WorkerFactory = std::function<std::shared_ptr<TProcessar>(WorkerEnvironment environment, int interval_ms)>;

// The supervisor's rows: selected by `switches`, intervals from `config` (both read when the
// rows are built), each row's factory from `factories` (missing: not part of this build), and
// every worker given `environment()` with the supervisor's end notice.
std::vector<common::WorkerRow> SupervisorRows(const Switches& switches, const ProgramSettings& config,
                                              const std::map<WorkerId, WorkerFactory>& factories,
                                              const std::function<WorkerEnvironment()>& environment);

}  // namespace quorvel::devicedb
