/*
 * Holds the fixed table of the server's workers and answers questions about it: which row belongs
 * to an id, what interval a row runs at, which workers a set of switches enables, and in what
 * order to end them. Each row pairs an id with two name texts, an interval and a condition
 * function over the switches. The tables are compile-time constants, so the functions share no
 * changing state and can be called in any order.
 */
#include "devicedb/tabela_workers.h"

namespace quorvel::devicedb {
namespace {

// Condition functions for the table's last column; they only read the switches, so a selection
// depends on nothing but the values passed in.
bool Sempre(const Switches&) { return true; }
bool Teclado(const Switches& h) { return h.Teclado; }
bool Rfid(const Switches& h) { return h.RFID; }
bool Can(const Switches& h) { return h.CAN; }
bool TecladoEMacroV1(const Switches& h) { return h.Teclado && h.MACRO_V1; }
bool MobileOuTeclado(const Switches& h) { return h.Mobile || h.Teclado; }
bool AlarmeV1(const Switches& h) { return h.ALARME_V1; }
bool EstatisticoTR(const Switches& h) { return h.Estatistico_TR; }
bool Mifare(const Switches& h) { return h.Mifare; }
bool Apc(const Switches& h) { return h.APC; }
bool Serial(const Switches& h) { return h.Serial; }

// Rows must stand in the numeric order of WorkerId, because Linha uses the id as the index. A row
// left out still compiles: the array's tail is zero-filled, leaving a null condition that
// WorkersSelecionados would call.
constexpr std::array<LinhaWorker, kTotalWorkers> kTabela{{
    {WorkerId::ProcessarAlarmes_V2, "thrProcessarAlarmes_V2", "TProcessarAlarmes_V2", 1000, Sempre},
    {WorkerId::ProcessarPeriodico, "thrProcessarPeriodico", "TProcessarPeriodico", 1000, Sempre},
    {WorkerId::ProcessarEstatistico, "thrProcessarEstatistico", "TProcessarEstatistico", 1000, Sempre},
    {WorkerId::ProcessarCalibrarHodometro, "thrProcessarCalibrarHodometro",
     "TProcessarCalibrarHodometro", 0, Teclado},
    {WorkerId::ProcessarDadosTempoReal, "thrProcessarDadosTempoReal", "TProcessarDadosTempoReal", 0,
     Sempre},
    {WorkerId::ProcessarRFID, "thrProcessarRFID", "TProcessarRFID", 0, Rfid},
    {WorkerId::ProcessarCan, "thrProcessarCan", "TProcessarCAN", 0, Can},
    {WorkerId::ProcessarLocalizacao, "thrProcessarLocalizacao", "TProcessarLocalizacao", 0, Teclado},
    {WorkerId::ProcessarMensagens, "thrProcessarMensagens", "TProcessarMensagens", 0, Teclado},
    {WorkerId::ProcessarMacros1, "thrProcessarMacros1", "TProcessarMacrosInserirBaixa", 0,
     TecladoEMacroV1},
    {WorkerId::ProcessarMacros2, "thrProcessarMacros2", "TProcessarMacrosInformarDados", 0,
     MobileOuTeclado},
    {WorkerId::ProcessarMacrosConsulta, "thrProcessarMacrosConsulta", "TProcessarMacrosConsulta", 0,
     MobileOuTeclado},
    {WorkerId::ProcessarIgnicao, "thrProcessarIgnicao", "TProcessarIgnicao", 1000, Sempre},
    {WorkerId::ProcessarAlarme, "thrProcessarAlarme", "TProcessarAlarmes", 0, AlarmeV1},
    {WorkerId::ProcessarEstatisticoOpTempoReal, "thrProcessarEstatisticoOpTempoReal",
     "TProcessarEstatisticoOpTempoReal", -1, EstatisticoTR},
    {WorkerId::ProcessarMifare, "thrProcessarMifare", "TProcessarMifare", 0, Mifare},
    {WorkerId::ProcessarAPC, "thrProcessarAPC", "TProcessarAPC", 0, Apc},
    {WorkerId::ProcessarSerial, "thrProcessarSerial", "TProcessarSerial", 0, Serial},
    {WorkerId::ProcessarCMD_DBC, "thrProcessarCMD_DBC", "TProcessarCMD_DBC", 1000, Sempre},
    {WorkerId::ProcessarEnvioComandos, "thrProcessarEnvioComandos", "TProcessarEnvioComandos", 0,
     Sempre},
}};

// Holds the same ids as kTabela in another order: ProcessarAlarme and ProcessarMensagens come
// first, and ProcessarIgnicao moves up behind ProcessarEstatistico. A new worker must be added
// here too.
constexpr std::array<WorkerId, kTotalWorkers> kFinalizacao{{
    WorkerId::ProcessarAlarme, WorkerId::ProcessarMensagens, WorkerId::ProcessarAlarmes_V2,
    WorkerId::ProcessarPeriodico, WorkerId::ProcessarEstatistico, WorkerId::ProcessarIgnicao,
    WorkerId::ProcessarCalibrarHodometro, WorkerId::ProcessarDadosTempoReal, WorkerId::ProcessarRFID,
    WorkerId::ProcessarCan, WorkerId::ProcessarLocalizacao, WorkerId::ProcessarMacros1,
    WorkerId::ProcessarMacros2, WorkerId::ProcessarMacrosConsulta,
    WorkerId::ProcessarEstatisticoOpTempoReal, WorkerId::ProcessarMifare, WorkerId::ProcessarAPC,
    WorkerId::ProcessarSerial, WorkerId::ProcessarCMD_DBC, WorkerId::ProcessarEnvioComandos,
}};

}  // namespace

const std::array<LinhaWorker, kTotalWorkers>& TabelaWorkers() { return kTabela; }

// Direct index without a search or range check; the id must be below kTotalWorkers.
const LinhaWorker& Linha(WorkerId id) { return kTabela[static_cast<std::size_t>(id)]; }

// A negative fixed interval means the value comes from the settings: -1 gives
// TempoProcessamentoOpTempoReal, while 0 and 1000 are returned as they are.
int IntervaloDe(const LinhaWorker& linha, const ProgramSettings& config) {
  return linha.intervalo_fixo < 0 ? config.TempoProcessamentoOpTempoReal : linha.intervalo_fixo;
}

// The result keeps table order. With only Teclado on, it holds the seven unconditional workers and
// five more; ProcessarMacros1 stays out because it also needs MACRO_V1.
std::vector<WorkerId> WorkersSelecionados(const Switches& habilitados) {
  std::vector<WorkerId> result;
  for (const LinhaWorker& linha : kTabela)
    if (linha.condicao(habilitados)) result.push_back(linha.id);
  return result;
}

const std::array<WorkerId, kTotalWorkers>& OrdemFinalizacao() { return kFinalizacao; }

}  // namespace quorvel::devicedb
