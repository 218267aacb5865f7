/*
 * Works off a queue of telemetry statistics rows that still lack the operation their vehicle was
 * performing at the time. Each pass runs a reprocessing procedure, copies up to 5000 queue entries
 * into memory, then writes the operation found into the statistics row and deletes the entry. One
 * transaction_ serves these steps in turn: the first two end it themselves, while WorkQueue
 * commits in ranges and leaves the remainder to Processar. A pass that walked more than kBusyPass
 * entries asks for the next one at once.
 */
#include "devicedb/processors/operation_assignment.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"

namespace quorvel::devicedb {

namespace {

using common::TLogLevel;

// Takes the lowest queue codes first, and what exceeds 5000 waits for a later pass. DATAHORA
// stands in where the GMT time is NULL. ORDER BY 1 means the first column, so no column may be put
// in front of EO.CODIGO.
const char* const kSqlPending =
    "SELECT EO.CODIGO, EO.CODIGO_ESTATISTICOS_AVLS, EO.TIPOINSERCAO, EA.CODIGOVEICULO,"
    " COALESCE(EA.DATAHORA_GMT, EA.DATAHORA) AS DATAHORA,"
    " E.UTILIZA_OPERACAO_TEMPOREAL AS EMPRESA_OPERACAO_TEMPOREAL,"
    " V.UTILIZA_OPERACAO_TEMPOREAL AS VEICULO_OPERACAO_TEMPOREAL"
    " FROM ESTAT_AVLS_OPTEMPOREAL EO"
    " JOIN ESTATISTICOS_AVLS EA ON EA.CODIGO = EO.CODIGO_ESTATISTICOS_AVLS"
    " JOIN VEICULOS V ON V.CODIGO = EA.CODIGOVEICULO"
    " JOIN EMPRESAS E ON E.CODIGO = V.CODIGOEMPRESA"
    " ORDER BY 1 ROWS 5000";

// The realised operation that covers the time, else the company's displacement operation;
// RANGEOK 'F' when every realised operation of the vehicle ended before the time.
const char* const kSqlOperation =
    "SELECT FIRST 1 COALESCE(OPV.CODIGO, OPE.CODIGO) AS CODIGOOPERACAO,"
    " CASE WHEN EXISTS (SELECT 1 FROM VEICULOS_OPERACAO_REALIZADA R WHERE R.CODIGO_VEICULO ="
    " V.CODIGO AND R.APAGADO = 'F' AND COALESCE(R.DATA_HORA_FIM, R.DATA_HORA_ULTIMA_ATUALIZACAO)"
    " >= :DATAHORA) THEN 'T' ELSE 'F' END AS RANGEOK"
    " FROM VEICULOS V"
    " JOIN EMPRESAS E ON E.CODIGO = V.CODIGOEMPRESA"
    " JOIN OPERACOES_TECNOLOGIA OPE ON OPE.CODIGOOPERACOES = E.CODIGO_OPERACAO_DESLOCAMENTO"
    " LEFT JOIN VEICULOS_OPERACAO_REALIZADA VRS ON VRS.CODIGO_VEICULO = V.CODIGO"
    " AND VRS.APAGADO = 'F' AND VRS.DATA_HORA_INI <= :DATAHORA"
    " AND :DATAHORA <= COALESCE(VRS.DATA_HORA_FIM, VRS.DATA_HORA_ULTIMA_ATUALIZACAO)"
    " LEFT JOIN OPERACOES_TECNOLOGIA OPV ON OPV.CODIGOOPERACOES = VRS.CODIGO_OPERACAO"
    " WHERE V.CODIGO = :CODIGOVEICULO";

}  // namespace

TProcessarEstatisticoOpTempoReal::TProcessarEstatisticoOpTempoReal(WorkerEnvironment environment)
    : TProcessar(std::move(environment), "TProcessarEstatisticoOpTempoReal") {}

// The worker thread calls overrides of this class and uses transaction_, so it has to end before
// either is destroyed.
TProcessarEstatisticoOpTempoReal::~TProcessarEstatisticoOpTempoReal() {
  Finalizar();
  Join();
}

void TProcessarEstatisticoOpTempoReal::InicializarVariaveis() {
  TProcessar::InicializarVariaveis();
  SetParametrosConexao(transaction_);
}

// Uncommitted work is given up before the transaction object goes, so queue entries deleted since
// the last commit come back.
void TProcessarEstatisticoOpTempoReal::FreeResources() {
  common::ReverterTransacao(transaction_.get());
  transaction_.reset();
}

// Runs the stored procedure by selecting from it and commits its work. The method catches its own
// exceptions, so a failure is logged with its step and rolled back, and Processar still goes on to
// the queue. A procedure that returns no row counts as 0 for both totals.
void TProcessarEstatisticoOpTempoReal::ReprocessarTelemetria() {
  std::string step = "Abrir Conexão";
  try {
    AbrirTransacao(*transaction_);
    step = "Executar Procedure";
    const auto start = Clock().SteadyNow();
    std::unique_ptr<fb::DataSet> procedure;
    SetParametrosConsulta(procedure, *transaction_,
                          "SELECT TOTAL_INSERIDOS, TOTAL_APAGADOS FROM REPROCESSAR_TELE ");
    procedure->Open();
    const int64_t removed =
        procedure->Eof() ? 0 : procedure->FieldByName("TOTAL_APAGADOS").AsInt64();
    const int64_t added =
        procedure->Eof() ? 0 : procedure->FieldByName("TOTAL_INSERIDOS").AsInt64();
    procedure->Close();
    // The milliseconds are split for the log: 3725042 gives 1 hour, 62 % 60 = 2 minutes, 3725 % 60
    // = 5 seconds and a rest of 42, printed as 01h 02m 05s.042. The steady clock keeps a change of
    // the system time out of the result.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock().SteadyNow() - start).count();
    LogDebug(
        "TProcessarEstatisticoOpTempoReal - Total Registros Processados: {:03d} | Informações "
        "Geradas: {:03d} em {:02d}h {:02d}m {:02d}s.{:03d}",
        removed, added, ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
    step = "Commitar Transação";
    if (transaction_->InTransaction()) transaction_->Commit();
  } catch (const std::exception& e) {
    Log().AdicionarErroCritico(e, "ReprocessarTelemetria." + step, false);
    common::ReverterTransacao(transaction_.get());
  }
}

// Copies the entries and closes the query before any write, so WorkQueue can delete from the same
// table and commit midway without a cursor open on it. On termination the loop stops early, and
// Processar does not work on the part returned.
std::vector<TProcessarEstatisticoOpTempoReal::PendingRow>
TProcessarEstatisticoOpTempoReal::LoadQueue() {
  std::vector<PendingRow> rows;
  AbrirTransacao(*transaction_);
  LogDebug("TProcessarEstatisticoOpTempoReal - Buscando dados: qryOPTempoRealPendentes.Open");
  std::unique_ptr<fb::DataSet> query;
  SetParametrosConsulta(query, *transaction_, kSqlPending);
  query->Open();
  for (; !query->Eof() && !getTerminated(); query->Next()) {
    PendingRow row;
    row.codigo = query->FieldByName("CODIGO").AsInt64();
    row.codigo_estatisticos_avls = query->FieldByName("CODIGO_ESTATISTICOS_AVLS").AsInt64();
    row.tipo_insercao = query->FieldByName("TIPOINSERCAO").AsString();
    row.codigo_veiculo = static_cast<int32_t>(query->FieldByName("CODIGOVEICULO").AsInt64());
    row.data_hora = query->FieldByName("DATAHORA").AsDateTime();
    row.empresa_operacao_temporeal = query->FieldByName("EMPRESA_OPERACAO_TEMPOREAL").AsString();
    row.veiculo_operacao_temporeal = query->FieldByName("VEICULO_OPERACAO_TEMPOREAL").AsString();
    rows.push_back(std::move(row));
    // kRowsPerCommit only sets the interval of this progress message; nothing is committed while
    // reading.
    if (rows.size() % kRowsPerCommit == 0)
      LogDebug(
          "TProcessarEstatisticoOpTempoReal - Range em memória [{}] até o Código (Pendencia): "
          "{}",
          rows.size(), rows.back().codigo);
  }
  query->Close();
  if (!rows.empty())
    LogDebug("TProcessarEstatisticoOpTempoReal - Dados encontrados: {} - Incluindo em memória",
             rows.size());
  // The queue is only read here; the writes start in a transaction of their own.
  common::ReverterTransacao(transaction_.get());
  return rows;
}

// Returns the number of rows walked, failed ones included. A queue entry is deleted whether an
// operation was written, none was found, or real-time operation is off for the company or vehicle,
// so an entry stays for another pass only through an exception, a rollback or termination.
int TProcessarEstatisticoOpTempoReal::WorkQueue(std::vector<PendingRow>& rows) {
  LogDebug("TProcessarEstatisticoOpTempoReal - Apontamentos pendentes: {}", rows.size());
  std::unique_ptr<fb::DataSet> operation;
  std::unique_ptr<fb::Query> update, remove;
  int n = 0, updated = 0, not_found = 0;
  for (const PendingRow& row : rows) {
    if (getTerminated()) break;
    ++n;
    std::string step = "Abrir Transação";
    try {
      // Called for each row because the commit or rollback of the row before may have ended the
      // transaction.
      AbrirTransacao(*transaction_);
      // The statements are prepared at first use and kept across commits. Only operation is
      // tested, so the three have to be created together and, after an error, reset together.
      if (!operation) {
        SetParametrosConsulta(operation, *transaction_, kSqlOperation);
        SetParametrosConsulta(update, *transaction_,
                              "UPDATE ESTATISTICOS_AVLS SET CODIGOOPERACAO = :CODIGOOPERACAO"
                              " WHERE CODIGO = :CODIGO");
        SetParametrosConsulta(remove, *transaction_,
                              "DELETE FROM ESTAT_AVLS_OPTEMPOREAL WHERE CODIGO = :CODIGO");
      }
      if (row.empresa_operacao_temporeal == "T" && row.veiculo_operacao_temporeal == "T") {
        step = "Buscar Operação";
        operation->ParamByName("CODIGOVEICULO").SetInteger(row.codigo_veiculo);
        operation->ParamByName("DATAHORA").SetDateTime(row.data_hora);
        operation->Open();
        // Suppose realised operations ran from 08:00 to 09:00 and from 09:45 to 10:00. A row at
        // 09:30 is in range because one of them ends later, but none covers it, so it gets the
        // company's displacement operation. A row at 10:05 lies after them all and is left without
        // an update.
        const bool in_range =
            !operation->Eof() && operation->FieldByName("RANGEOK").AsString() == "T";
        const int64_t code = in_range ? operation->FieldByName("CODIGOOPERACAO").AsInt64() : 0;
        operation->Close();
        if (in_range) {
          step = "Atualizar Operação";
          update->ParamByName("CODIGOOPERACAO").SetInt64(code);
          update->ParamByName("CODIGO").SetInt64(row.codigo_estatisticos_avls);
          update->ExecQuery();
          LogDebug(
              "TProcessarEstatisticoOpTempoReal[Veículo {} PK Estatístico {} (Tipo: {})] - "
              "Operação Atualizada[{}]!",
              row.codigo_veiculo, row.codigo_estatisticos_avls, row.tipo_insercao, code);
          ++updated;
        } else {
          LogDebug(
              "TProcessarEstatisticoOpTempoReal[Veículo {} PK Estatístico {} (Tipo: {})] - "
              "Operação não econtrada!",
              row.codigo_veiculo, row.codigo_estatisticos_avls, row.tipo_insercao);
          ++not_found;
        }
      } else {
        LogDebug(
            "TProcessarEstatisticoOpTempoReal - Empresa/Veículo não setado para operação em "
            "tempo real: Código {} (Tipo: {})",
            row.codigo_veiculo, row.tipo_insercao);
      }
      step = "Apagar Pendência";
      remove->ParamByName("CODIGO").SetInt64(row.codigo);
      remove->ExecQuery();
      // With an interval of 100, for instance, an error at row 150 undoes rows 101 to 149, and the
      // next commit at row 200 holds rows 151 to 200.
      if (n % kRowsPerCommit == 0 && transaction_->InTransaction()) {
        transaction_->Commit();
        ++commits_;
      }
    } catch (const std::exception& e) {
      // The rows since the last commit keep their queue entries for a later pass.
      Log().AdicionarErroCritico(
          e, fmt::format("{} - Telemetria pendente PK: {}", step, row.codigo), false);
      common::ReverterTransacao(transaction_.get());
      operation.reset();
      update.reset();
      remove.reset();
    }
  }
  Log().AdicionarFmt(false, TLogLevel::stWarning,
                     "TProcessarEstatisticoOpTempoReal - Apontamento: Atualizados[{}] Não "
                     "encontrados[{}]",
                     updated, not_found);
  return n;
}

void TProcessarEstatisticoOpTempoReal::Processar() {
  // Declared outside the try block because the decision about the next pass needs it afterwards;
  // it stays 0 unless WorkQueue returns.
  int walked = 0;
  try {
    LogDebug("TProcessarEstatisticoOpTempoReal - Iniciando Processamento");
    ReprocessarTelemetria();
    std::vector<PendingRow> rows = LoadQueue();
    if (getTerminated() || rows.empty()) {
      LogDebug("TProcessarEstatisticoOpTempoReal - Não encontrados apontamentos pendentes!");
    } else {
      walked = WorkQueue(rows);
    }
    // Commits the rows left over after the last full range, also when termination cut the walk
    // short.
    if (transaction_->InTransaction()) {
      transaction_->Commit();
      ++commits_;
    }
  } catch (const std::exception& e) {
    Log().AdicionarErroCritico(e, "TProcessarEstatisticoOpTempoReal.Processar", false);
    common::ReverterTransacao(transaction_.get());
  }
  // A pass that ended in an exception is counted as well.
  ++passes_;
  // A busy queue is worked again at once instead of after the interval.
  RunNextPassAtOnceIf(walked > kBusyPass);
}

}  // namespace quorvel::devicedb
