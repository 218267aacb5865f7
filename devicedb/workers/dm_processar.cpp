#include "devicedb/workers/dm_processar.h"

namespace quorvel::devicedb {

namespace {

using T = TipoCampo;

}  // namespace

TdmProcessar::TdmProcessar(platform::Clock& clock, const std::string& log_folder)
    : Log(clock),
      cdsFiltro({{"TIPO_ALARMES", T::Texto, 1}, {"IDENTIFICADOR", T::Texto, 10}}),
      cdsFiltroTabelasDinamicas({{"CODIGO", T::AutoIncremento},
                                 {"CODIGO_GRUPO", T::Inteiro},
                                 {"CODIGO_CAMPO", T::Inteiro},
                                 {"VALOR", T::Texto},
                                 {"DESCRICAO", T::Texto},
                                 {"CODIGO_BD", T::Inteiro}}),
      cdsOPTempoRealPendentes({{"CODIGO", T::Inteiro},
                               {"CODIGO_ESTATISTICOS_AVLS", T::Inteiro},
                               {"CODIGOVEICULO", T::Inteiro},
                               {"DATAHORA", T::DataHora},
                               {"EMPRESA_OPERACAO_TEMPOREAL", T::Texto, 1},
                               {"VEICULO_OPERACAO_TEMPOREAL", T::Texto, 1},
                               {"TIPOINSERCAO", T::Texto, 1}}),
      cdsMotoristasMifare(
          {{"MAIORLOTE", T::Inteiro}, {"CRACHA", T::Texto}, {"TIPO", T::Texto}}) {
  Log.SetMaximoLinhasTela(1000);
  Log.SetLogLevel(common::TLogLevel::stDebug);
  Log.SetPrefixo("LogServidorDB_");
  Log.SetDiretorio(log_folder);
  Log.SetMultiThread(true);
  Log.SetMaximoDias(60);
}

}  // namespace quorvel::devicedb
