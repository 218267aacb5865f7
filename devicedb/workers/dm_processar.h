#pragma once
// The data module of one worker: its own logger (one daily file named after the worker's class
// under the workers' log folder) and the scratch tables some workers fill during a pass. Used
// only on the worker's own thread, except the logger, which any thread may write.
#include <string>

#include "common/log/quorvel_logger.h"
#include "devicedb/workers/memory_table.h"
#include "platform/clock/clock.h"

namespace quorvel::devicedb {

class TdmProcessar {
 public:
  TdmProcessar(platform::Clock& clock, const std::string& log_folder);

  common::TQuorvelLogger Log;
  // The command builder's filter: TIPO_ALARMES (text 1), IDENTIFICADOR (text 10).
  MemoryTable cdsFiltro;
  // The macro data processor's dynamic tables: CODIGO (auto-increment), CODIGO_GRUPO,
  // CODIGO_CAMPO, VALOR, DESCRICAO, CODIGO_BD.
  MemoryTable cdsFiltroTabelasDinamicas;
  // The real-time operation statistics still to store: CODIGO, CODIGO_ESTATISTICOS_AVLS,
  // CODIGOVEICULO, DATAHORA, EMPRESA_OPERACAO_TEMPOREAL, VEICULO_OPERACAO_TEMPOREAL and
  // TIPOINSERCAO (text 1 each).
  MemoryTable cdsOPTempoRealPendentes;
  // The MiFare processor's drivers: MAIORLOTE, CRACHA, TIPO.
  MemoryTable cdsMotoristasMifare;
};

}  // namespace quorvel::devicedb
