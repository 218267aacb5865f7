/*
 * Builds a worker's data module by giving its logger starting settings and each scratch table its
 * column list. The columns are fixed here, and every later insert or update is checked against
 * them.
 */
#include "devicedb/workers/dm_processar.h"

namespace quorvel::devicedb {

namespace {

using T = ColumnType;

}  // namespace

// The third value of a column is its text limit; a text column without one, such as VALOR, takes
// any length.
TdmProcessar::TdmProcessar(platform::Clock& clock, const std::string& log_folder)
    : Log(clock),
      cdsFiltro({{"TIPO_ALARMES", T::Text, 1}, {"IDENTIFICADOR", T::Text, 10}}),
      cdsFiltroTabelasDinamicas({{"CODIGO", T::AutoIncrement},
                                 {"CODIGO_GRUPO", T::Integer},
                                 {"CODIGO_CAMPO", T::Integer},
                                 {"VALOR", T::Text},
                                 {"DESCRICAO", T::Text},
                                 {"CODIGO_BD", T::Integer}}),
      cdsOPTempoRealPendentes({{"CODIGO", T::Integer},
                               {"CODIGO_ESTATISTICOS_AVLS", T::Integer},
                               {"CODIGOVEICULO", T::Integer},
                               {"DATAHORA", T::DateTime},
                               {"EMPRESA_OPERACAO_TEMPOREAL", T::Text, 1},
                               {"VEICULO_OPERACAO_TEMPOREAL", T::Text, 1},
                               {"TIPOINSERCAO", T::Text, 1}}),
      cdsMotoristasMifare({{"MAIORLOTE", T::Integer}, {"CRACHA", T::Text}, {"TIPO", T::Text}}) {
  // TProcessar's constructor replaces the prefix and the level right after this runs, so those two
  // last only in a module built alone. The folder and the other settings stay as set here.
  Log.SetMaximoLinhasTela(1000);
  Log.SetLogLevel(common::TLogLevel::stDebug);
  Log.SetPrefixo("LogServidorDB_");
  Log.SetDiretorio(log_folder);
  Log.SetMultiThread(true);
  Log.SetMaximoDias(60);
}

}  // namespace quorvel::devicedb
