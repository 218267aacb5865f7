/*
 * Holds the standing workers in one constant table and derives intervals, selection and supervisor
 * rows from it. Each row carries a predicate over Switches, which SelectedWorkers and
 * SupervisorRows ask while walking the rows in table order. SupervisorRows also joins each row
 * with a factory found by id, so the supervisor can create the worker later without coming back
 * here. Shutdown follows a separate list, kStopOrder, with the same ids in another order.
 */
#include "devicedb/frame/worker_table.h"

namespace quorvel::devicedb {
namespace {

bool Always(const Switches&) { return true; }
bool Keyboard(const Switches& h) { return h.Teclado; }
bool Rfid(const Switches& h) { return h.RFID; }
bool Can(const Switches& h) { return h.CAN; }
bool KeyboardAndMacroV1(const Switches& h) { return h.Teclado && h.MACRO_V1; }
bool MobileOrKeyboard(const Switches& h) { return h.Mobile || h.Teclado; }
bool AlarmV1(const Switches& h) { return h.ALARME_V1; }
bool RealTimeStatistics(const Switches& h) { return h.Estatistico_TR; }
bool Mifare(const Switches& h) { return h.Mifare; }
bool Apc(const Switches& h) { return h.APC; }
bool Serial(const Switches& h) { return h.Serial; }

// Row order must equal the order of WorkerId, because EntryOf indexes by the enum value:
// ProcessarRFID has value 5 and so must be the sixth row. A new worker needs an enum value, a row
// here, a kStopOrder entry and a larger kTotalWorkers. A forgotten row would be value-initialised
// by std::array, leaving a null condition for SelectedWorkers to call.
constexpr std::array<WorkerEntry, kTotalWorkers> kTable{{
    {WorkerId::ProcessarAlarmes_V2, "thrProcessarAlarmes_V2", "TProcessarAlarmes_V2", 1000, Always},
    {WorkerId::ProcessarPeriodico, "thrProcessarPeriodico", "TProcessarPeriodico", 1000, Always},
    {WorkerId::ProcessarEstatistico, "thrProcessarEstatistico", "TProcessarEstatistico", 1000, Always},
    {WorkerId::ProcessarCalibrarHodometro, "thrProcessarCalibrarHodometro",
     "TProcessarCalibrarHodometro", 0, Keyboard},
    {WorkerId::ProcessarDadosTempoReal, "thrProcessarDadosTempoReal", "TProcessarDadosTempoReal", 0,
     Always},
    {WorkerId::ProcessarRFID, "thrProcessarRFID", "TProcessarRFID", 0, Rfid},
    {WorkerId::ProcessarCan, "thrProcessarCan", "TProcessarCAN", 0, Can},
    {WorkerId::ProcessarLocalizacao, "thrProcessarLocalizacao", "TProcessarLocalizacao", 0, Keyboard},
    {WorkerId::ProcessarMensagens, "thrProcessarMensagens", "TProcessarMensagens", 0, Keyboard},
    {WorkerId::ProcessarMacros1, "thrProcessarMacros1", "TProcessarMacrosInserirBaixa", 0,
     KeyboardAndMacroV1},
    {WorkerId::ProcessarMacros2, "thrProcessarMacros2", "TProcessarMacrosInformarDados", 0,
     MobileOrKeyboard},
    {WorkerId::ProcessarMacrosConsulta, "thrProcessarMacrosConsulta", "TProcessarMacrosConsulta", 0,
     MobileOrKeyboard},
    {WorkerId::ProcessarIgnicao, "thrProcessarIgnicao", "TProcessarIgnicao", 1000, Always},
    {WorkerId::ProcessarAlarme, "thrProcessarAlarme", "TProcessarAlarmes", 0, AlarmV1},
    {WorkerId::ProcessarEstatisticoOpTempoReal, "thrProcessarEstatisticoOpTempoReal",
     "TProcessarEstatisticoOpTempoReal", -1, RealTimeStatistics},
    {WorkerId::ProcessarMifare, "thrProcessarMifare", "TProcessarMifare", 0, Mifare},
    {WorkerId::ProcessarAPC, "thrProcessarAPC", "TProcessarAPC", 0, Apc},
    {WorkerId::ProcessarSerial, "thrProcessarSerial", "TProcessarSerial", 0, Serial},
    {WorkerId::ProcessarCMD_DBC, "thrProcessarCMD_DBC", "TProcessarCMD_DBC", 1000, Always},
    {WorkerId::ProcessarEnvioComandos, "thrProcessarEnvioComandos", "TProcessarEnvioComandos", 0,
     Always},
    {WorkerId::ProcessarRequisicaoServidores, "thrProcessarRequisicaoServidores",
     "TProcessarRequisicaoServidores", 0, Always},
}};

// Every WorkerId appears here exactly once. The compiler rejects only surplus entries: a forgotten
// one would become value 0, ProcessarAlarmes_V2, and list that worker twice.
constexpr std::array<WorkerId, kTotalWorkers> kStopOrder{{
    WorkerId::ProcessarRequisicaoServidores, WorkerId::ProcessarAlarme, WorkerId::ProcessarMensagens, WorkerId::ProcessarAlarmes_V2,
    WorkerId::ProcessarPeriodico, WorkerId::ProcessarEstatistico, WorkerId::ProcessarIgnicao,
    WorkerId::ProcessarCalibrarHodometro, WorkerId::ProcessarDadosTempoReal, WorkerId::ProcessarRFID,
    WorkerId::ProcessarCan, WorkerId::ProcessarLocalizacao, WorkerId::ProcessarMacros1,
    WorkerId::ProcessarMacros2, WorkerId::ProcessarMacrosConsulta,
    WorkerId::ProcessarEstatisticoOpTempoReal, WorkerId::ProcessarMifare, WorkerId::ProcessarAPC,
    WorkerId::ProcessarSerial, WorkerId::ProcessarCMD_DBC, WorkerId::ProcessarEnvioComandos,
}};

}  // namespace

const std::array<WorkerEntry, kTotalWorkers>& WorkerTable() { return kTable; }

const WorkerEntry& EntryOf(WorkerId id) { return kTable[static_cast<std::size_t>(id)]; }

// Only a negative fixed_interval defers to the settings; 0 is passed on as it is. With
// TempoProcessamentoOpTempoReal at 5000, ProcessarEstatisticoOpTempoReal (-1) gets 5000,
// ProcessarRFID stays at 0 and ProcessarIgnicao at 1000.
int IntervalOf(const WorkerEntry& entry, const ProgramSettings& config) {
  return entry.fixed_interval < 0 ? config.TempoProcessamentoOpTempoReal : entry.fixed_interval;
}

std::vector<WorkerId> SelectedWorkers(const Switches& switches) {
  std::vector<WorkerId> result;
  for (const WorkerEntry& entry : kTable)
    if (entry.condition(switches)) result.push_back(entry.id);
  return result;
}

const std::array<WorkerId, kTotalWorkers>& StopOrder() { return kStopOrder; }

std::vector<common::WorkerRow> SupervisorRows(const Switches& switches, const ProgramSettings& config,
                                              const std::map<WorkerId, WorkerFactory>& factories,
                                              const std::function<WorkerEnvironment()>& environment) {
  std::vector<common::WorkerRow> rows;
  for (const WorkerEntry& entry : kTable) {
    common::WorkerRow row;
    row.reference = entry.reference;
    row.class_name = entry.class_name;
    row.interval_ms = IntervalOf(entry, config);
    const bool selected = entry.condition(switches);
    // The answer is captured by value, so the row keeps no reference to switches and a later
    // change there needs new rows.
    row.selected = [selected] { return selected; };
    const auto found = factories.find(entry.id);
    if (found != factories.end() && found->second) {
      // make and environment are copied into the lambda, so the row can outlive the map and the
      // arguments of this call.
      row.factory = [make = found->second, environment](int interval_ms,
                                                         std::function<void()> end_notice) {
        // environment runs at each creation, not when the rows are built, so a recreated worker
        // gets a newly made WorkerEnvironment.
        WorkerEnvironment env = environment ? environment() : WorkerEnvironment{};
        // Assigned after environment() returns, so it replaces a thread_ended set there. The
        // worker argument is dropped because end_notice takes none.
        env.thread_ended = [end_notice = std::move(end_notice)](TProcessar&) { end_notice(); };
        return std::shared_ptr<common::SupervisedWorker>(make(std::move(env), interval_ms));
      };
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quorvel::devicedb
