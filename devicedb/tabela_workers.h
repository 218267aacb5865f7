#pragma once
// The standing workers of the server, in creation order, with their interval and the switches
// that select them. A row whose class is not part of this build has no factory: the supervisor
// reports it once and never pretends to run it.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devicedb/configuracao.h"
#include "devicedb/processar.h"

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
};
inline constexpr std::size_t kTotalWorkers = 20;

struct LinhaWorker {
  WorkerId id;
  const char* referencia;  // "thrProcessarAlarmes_V2"
  const char* classe;      // "TProcessarAlarmes_V2"
  int intervalo_fixo;      // ms; -1: TempoProcessamentoOpTempoReal
  bool (*condicao)(const Switches&);
};

const std::array<LinhaWorker, kTotalWorkers>& TabelaWorkers();
const LinhaWorker& Linha(WorkerId id);

int IntervaloDe(const LinhaWorker& linha, const ProgramSettings& config);

// The rows the switches select, in creation order.
std::vector<WorkerId> WorkersSelecionados(const Switches& habilitados);

// Shutdown order of the workers.
const std::array<WorkerId, kTotalWorkers>& OrdemFinalizacao();

// Makes a running worker of the row's class.
using FabricaWorker =
    std::function<std::shared_ptr<TProcessar>(AmbienteProcessar ambiente, int intervalo_ms)>;

}  // namespace quorvel::devicedb
