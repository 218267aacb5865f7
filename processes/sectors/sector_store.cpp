/*
 * Reads and writes the database rows behind sector executions: the executions, their collection
 * windows, compliance records with copied checkpoints, non-conformities and forecasts. Each method
 * builds its statement on the one transaction held in `tr_`, binds parameters by name and turns
 * rows into plain structs, with no commit here, so later calls see earlier writes and the caller
 * decides when they last. Order matters between methods: a compliance record is inserted, found
 * again by its day and then given its checkpoints, and a forecast row has to be inserted before
 * the updates of executed quarters and delays can reach it. Dates are day numbers with the time as
 * a fraction, and zero stands for no date.
 */
#include "processes/sectors/sector_store.h"

#include <cmath>

#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "processes/sectors/column_reads.h"

namespace quorvel::processes::sectors {

namespace fb = platform::firebird;

namespace {

// The left joins keep a status that has no linked flag, and the APAGADO test sits in the ON clause
// for the same reason: in a WHERE it would drop statuses whose flags are deleted. A status with
// several live flags comes back as several rows.
constexpr const char* kSqlStatus =
    "SELECT OSS.CODIGO, OSS.FINALIZA_SETOR, OSS.INICIA_COLETA, OSS.INICIA_SETOR, "
    "FTP.IDENTIFICADOR FROM OPERACOES_STATUS_SETORES OSS "
    "LEFT JOIN FLAGS_STATUS FS ON FS.CODIGO_STATUS = OSS.CODIGO AND FS.APAGADO = 'F' "
    "LEFT JOIN FLAGS_TECNOLOGIA FT ON FT.CODIGO = FS.CODIGO_FLAG "
    "LEFT JOIN FLAGS_TIPOS FTP ON FTP.CODIGO = FT.TIPO ORDER BY OSS.CODIGO";

// The columns both execution searches read.
constexpr const char* kExecutionColumns =
    "SELECT DISTINCT SR.CODIGOSETOR, SR.CHAVE_ESTRANGEIRA, S.DESCRICAO AS DESCRICAOSETOR, "
    "S.APELIDO, V.PLACA, V.IDENTIFICADOR AS IDENTIFICADOR_VEICULO, D.NUMERO_SERIE, "
    "SR.CODIGO AS CODIGOSETORREALIZADO, SR.CODIGOVEICULO, SR.DATA_EXECUCAO, SR.DATAHORA_INICIO, "
    "SR.DATAHORA_FIM, SR.CONTROLE, VD.CODIGODISPOSITIVO, SRT.CODIGO AS CODIGOROTA, "
    "S.VERIFICA_INCONFORMIDADE, S.TOLERANCIA_TPO_MIN, S.TOLERANCIA_TPO_MAX, "
    "S.TOLERANCIA_DIST_MIN, S.TOLERANCIA_DIST_MAX "
    "FROM SETORES_REALIZADOS SR "
    "JOIN SETORES S ON S.CODIGO = SR.CODIGOSETOR AND S.VERIFICA_PACMAN = 'T' "
    "JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGOVEICULO = SR.CODIGOVEICULO "
    "AND VD.CODIGOAVLS = 0 AND VD.REMOVIDO = 'F' "
    "JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO "
    "JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO "
    "JOIN SETORES_ROTAS SRT ON SRT.CODIGOSETOR = SR.CODIGOSETOR AND SRT.APAGADO = 'F' "
    "AND SRT.ATIVO = 'T' "
    "WHERE SR.PROCESSADO IN ('T', 'F') "
    "AND EXISTS (SELECT 1 FROM SETORES_ROTAS_PACMAN SRP WHERE SRP.CODIGOROTA = SRT.CODIGO) ";

// Appended only when a day limit is set, and DATA_LIMITE is bound under that same condition. The
// comparison is strict, so an execution dated exactly at the limit is left out.
constexpr const char* kAgeLimit = "AND SR.DATA_EXECUCAO > :DATA_LIMITE ";

// Takes processed and open windows alike, in order of their codes, and so also selects PROCESSADO
// to tell them apart.
constexpr const char* kSqlWindows =
    "SELECT SC.CODIGO, SC.DATAHORA_INICIO, SC.DATAHORA_FIM, SC.DATAHORA_HISTORICO, SC.PROCESSADO "
    "FROM SETORES_COLETA SC WHERE SC.CODIGOSETORREALIZADO = :CODIGOSETORREALIZADO "
    "ORDER BY SC.CODIGO";

// Takes open windows only, ordered by start time rather than by code, so that they can be worked
// through chronologically.
constexpr const char* kSqlOpenWindows =
    "SELECT SC.CODIGO, SC.DATAHORA_INICIO, SC.DATAHORA_FIM, SC.DATAHORA_HISTORICO "
    "FROM SETORES_COLETA SC WHERE SC.CODIGOSETORREALIZADO = :CODIGOSETORREALIZADO "
    "AND SC.PROCESSADO = 'F' ORDER BY SC.DATAHORA_INICIO";

// The setting belongs to the operation the vehicle is grouped under, but the joins also pass
// through SETORES_CUMPRIMENTO. Without a compliance record for this sector, route and day there is
// no row, whatever the operation says.
constexpr const char* kSqlDistinctVisits =
    "SELECT FIRST 1 O.VISITAS_DISTINTAS FROM SETORES_REALIZADOS SR "
    "JOIN SETORES_CUMPRIMENTO SCM ON SCM.CODIGOSETOR = SR.CODIGOSETOR "
    "AND SCM.DATA_CUMPRIMENTO = SR.DATA_EXECUCAO "
    "JOIN GRUPOSCONTROLE_VEICULOS GV ON GV.CODIGOVEICULO = :CODIGOVEICULO "
    "JOIN OPERACOES_TECNOLOGIA OT ON OT.CODIGO = GV.CODIGOOPERACOES "
    "JOIN OPERACOES O ON O.CODIGO = OT.CODIGOOPERACOES AND O.APAGADO = 'F' "
    "WHERE SCM.CODIGOSETOR = :CODIGOSETOR AND SCM.CODIGOROTA = :CODIGOROTA "
    "AND SCM.DATA_CUMPRIMENTO = :DATA_CUMPRIMENTO";

// With VISITAS_DISTINTAS = 'F' the last condition holds for every row, so a closed record is found
// and used again. With 'T' only records whose ENCERRADO is 'F' match, so a new visit on the same
// day doesn't fall back on a closed one.
constexpr const char* kSqlRecordOfTheDay =
    "SELECT MAX(SC.CODIGO) AS CODIGO FROM SETORES_CUMPRIMENTO SC "
    "WHERE SC.CODIGOSETOR = :CODIGOSETOR AND SC.DATA_CUMPRIMENTO = :DATA_CUMPRIMENTO "
    "AND SC.CODIGOROTA = :CODIGOROTA AND (:VISITAS_DISTINTAS = 'F' OR SC.ENCERRADO = 'F')";

// The stretch is a left join, so a checkpoint without one stays in the set with a NULL distance.
// Inactive checkpoints are kept too, and ATIVO is selected so that later steps can treat them
// differently.
constexpr const char* kSqlWorkingSet =
    "SELECT DISTINCT SC.CODIGOPACMAN AS CODIGO, SC.DATAHORA, SRP.RAIO, SRP.LATITUDE, "
    "SRP.LONGITUDE, SC.CUMPRIDO AS CUMP_REAL, ST.DISTANCIA, SRP.SEQUENCIA AS SEQ_ROTA, "
    "SC.PROCESSADO, SRP.RUA, SRP.ATIVO "
    "FROM SETORES_CUMPRIMENTO_PACMAN SC "
    "JOIN SETORES_ROTAS_PACMAN SRP ON SRP.CODIGO = SC.CODIGOPACMAN "
    "LEFT JOIN SETORES_ROTAS_TRECHOS ST ON ST.CODIGO = SRP.CODIGOTRECHO "
    "WHERE SC.CODIGOCUMPRIMENTO = :CODIGOCUMPRIMENTO AND SRP.TIPO = 'DS' "
    "ORDER BY SRP.SEQUENCIA";

// Adds the stretch length once for each burned checkpoint whose time lies between INICIO and FIM,
// both ends included. The inner join on the stretch means checkpoints without a 'DS' stretch add
// nothing.
constexpr const char* kSqlBurnedDistance =
    "SELECT SUM(ST.DISTANCIA) AS DISTANCIA FROM SETORES_CUMPRIMENTO_PACMAN SCP "
    "JOIN SETORES_CUMPRIMENTO SCM ON SCM.CODIGO = SCP.CODIGOCUMPRIMENTO "
    "JOIN SETORES_ROTAS_PACMAN SRP ON SRP.CODIGO = SCP.CODIGOPACMAN "
    "JOIN SETORES_ROTAS_TRECHOS ST ON ST.CODIGO = SRP.CODIGOTRECHO AND ST.TIPO = 'DS' "
    "WHERE SCP.CODIGOCUMPRIMENTO = :CODIGOCUMPRIMENTO AND SCP.CUMPRIDO = 'T' "
    "AND SCP.DATAHORA >= :INICIO AND SCP.DATAHORA <= :FIM";

// Uses the same stretch joins as the burned distance but without the CUMPRIDO and time conditions,
// so the two sums are built from the same lengths and can be compared.
constexpr const char* kSqlRouteLength =
    "SELECT SUM(ST.DISTANCIA) AS DISTANCIA FROM SETORES_CUMPRIMENTO SCM "
    "JOIN SETORES_CUMPRIMENTO_PACMAN SCP ON SCP.CODIGOCUMPRIMENTO = SCM.CODIGO "
    "JOIN SETORES_ROTAS_PACMAN SRP ON SRP.CODIGO = SCP.CODIGOPACMAN "
    "JOIN SETORES_ROTAS_TRECHOS ST ON ST.CODIGO = SRP.CODIGOTRECHO AND ST.TIPO = 'DS' "
    "WHERE SCM.CODIGO = :CODIGOCUMPRIMENTO";

// The flag columns hold the letters 'T' and 'F', which the SQL above compares literally, so
// booleans have to be written in this form.
const char* TF(bool value) { return value ? "T" : "F"; }

// Stores zero as NULL. Written as a date it would become 1899-12-30, and conditions such as IS
// NULL would no longer recognise it as absent.
void SetOptionalDate(fb::Param& param, TDateTime value) {
  if (value.Value() == 0)
    param.SetNull();
  else
    param.SetDateTime(value);
}

// Opens the query itself, so callers must have bound the parameters first. The rows differ by
// route and device as well as by execution: a sector with two active routes that both have
// checkpoints gives two rows with the same CodigoSetorRealizado and different CodigoRota.
std::vector<ExecutionRow> ReadExecutions(fb::DataSet& q) {
  std::vector<ExecutionRow> rows;
  q.Open();
  while (!q.Eof()) {
    ExecutionRow r;
    r.CodigoSetor = Int(q, "CODIGOSETOR");
    r.CodigoSetorRealizado = Int(q, "CODIGOSETORREALIZADO");
    r.CodigoVeiculo = Int(q, "CODIGOVEICULO");
    r.CodigoDispositivo = Int(q, "CODIGODISPOSITIVO");
    r.CodigoRota = Int(q, "CODIGOROTA");
    r.ChaveEstrangeira = Str(q, "CHAVE_ESTRANGEIRA");
    r.Descricao = Str(q, "DESCRICAOSETOR");
    r.Apelido = Str(q, "APELIDO");
    r.Placa = Str(q, "PLACA");
    r.IdentificadorVeiculo = Str(q, "IDENTIFICADOR_VEICULO");
    r.NumeroSerie = Str(q, "NUMERO_SERIE");
    r.Controle = Str(q, "CONTROLE");
    r.DataExecucao = Date(q, "DATA_EXECUCAO");
    r.DataHoraInicio = Date(q, "DATAHORA_INICIO");
    r.DataHoraFim = Date(q, "DATAHORA_FIM");
    r.VerificaInconformidade = Flag(q, "VERIFICA_INCONFORMIDADE");
    r.ToleranciaTempoMin = Date(q, "TOLERANCIA_TPO_MIN");
    r.ToleranciaTempoMax = Date(q, "TOLERANCIA_TPO_MAX");
    r.ToleranciaDistMin = Dbl(q, "TOLERANCIA_DIST_MIN");
    r.ToleranciaDistMax = Dbl(q, "TOLERANCIA_DIST_MAX");
    rows.push_back(std::move(r));
    q.Next();
  }
  q.Close();
  return rows;
}

}  // namespace

// Answers 0 for Sunday up to 6 for Saturday, the numbering Firebird's EXTRACT(WEEKDAY) uses, so
// the result can be compared with it directly.
int DiaDaSemana(TDateTime data) {
  // 1899-12-30 was a Saturday.
  const auto dias = static_cast<int64_t>(std::floor(data.Value()));
  // Day 0 gives 6, Saturday, and day 45292 (2024-01-01) gives 45298 % 7 = 1, Monday. The second +
  // 7 and % 7 are for days before the epoch, as % keeps the sign in C++: day -7 gives -1 first and
  // then 6.
  return static_cast<int>(((dias + 6) % 7 + 7) % 7);
}

// Adds one entry per row, not per status, so the same CodigoStatus can appear more than once with
// different roles. A consumer should not stop at the first entry with a matching code and take its
// flags as complete.
std::vector<TStatus> SectorStore::CarregarStatus() {
  std::vector<TStatus> status;
  fb::DataSet q(nullptr, &tr_, kSqlStatus);
  q.Open();
  while (!q.Eof()) {
    const std::string tipo = Str(q, "IDENTIFICADOR");
    TStatus s;
    s.CodigoStatus = Int(q, "CODIGO");
    // Either source is enough for a role: the type of the linked flag or the status's own column.
    // The three roles are independent, so one status may, for example, start the sector and the
    // collection together.
    s.Inicia = tipo == "COL" || Flag(q, "INICIA_COLETA");
    s.Finaliza = tipo == "FIM" || Flag(q, "FINALIZA_SETOR");
    s.IniciaSetor = tipo == "INI" || Flag(q, "INICIA_SETOR");
    status.push_back(s);
    q.Next();
  }
  q.Close();
  return status;
}

// Searches in one of two ways. Entry type "M" matches the control text exactly and ignores
// `data_hora`; any other type ignores `controle` and looks for executions of the vehicle that
// cover the given moment.
std::vector<ExecutionRow> SectorStore::LocalizarSetores(int32_t veiculo,
                                                        const std::string& controle,
                                                        const std::string& tipo_entrada,
                                                        TDateTime data_hora, int max_dias,
                                                        TDateTime hoje) {
  std::string sql = std::string(kExecutionColumns) + "AND SR.CODIGOVEICULO = :CODIGOVEICULO ";
  // The text is assembled under the same two conditions that guard the parameter binding below.
  // They have to change together, or a parameter is left unbound or one is set that the statement
  // doesn't have.
  if (max_dias > 0) sql += kAgeLimit;
  // In the search by time, an execution without an end matches any moment from its start onwards,
  // while a finished one matches from start to end inclusive. An execution without a start matches
  // neither branch.
  if (tipo_entrada == "M")
    sql += "AND SR.CONTROLE = :CONTROLE ";
  else
    sql += "AND ((SR.DATAHORA_INICIO <= :DATA_EXECUCAO AND SR.DATAHORA_FIM IS NULL) OR "
           "(:DATA_EXECUCAO BETWEEN SR.DATAHORA_INICIO AND SR.DATAHORA_FIM)) ";
  fb::DataSet q(nullptr, &tr_, sql);
  q.ParamByName("CODIGOVEICULO").SetInteger(veiculo);
  // The time of day is cut off so that the limit doesn't move during the day. With `max_dias` 3 at
  // 45292.75 the limit is 45289.0, and since the test is strict, executions dated 45290, 45291 and
  // 45292 remain.
  if (max_dias > 0)
    q.ParamByName("DATA_LIMITE").SetDateTime(TDateTime(std::floor(hoje.Value()) - max_dias));
  if (tipo_entrada == "M")
    q.ParamByName("CONTROLE").SetString(controle);
  else
    q.ParamByName("DATA_EXECUCAO").SetDateTime(data_hora);
  return ReadExecutions(q);
}

// An execution counts as open while at least one of its windows is unprocessed, whatever its own
// end time says. One that has no windows yet is not returned.
std::vector<ExecutionRow> SectorStore::SetoresAbertos(int max_dias, TDateTime hoje) {
  std::string sql = std::string(kExecutionColumns) +
                    "AND SR.CODIGOSETOR IS NOT NULL AND EXISTS (SELECT 1 FROM SETORES_COLETA SC "
                    "WHERE SC.CODIGOSETORREALIZADO = SR.CODIGO AND SC.PROCESSADO = 'F') ";
  if (max_dias > 0) sql += kAgeLimit;
  // The numbers are positions in the select list of `kExecutionColumns`, so a column inserted
  // among the first eleven changes the sort without an error. The clause goes last because the age
  // limit still belongs to the WHERE.
  sql += "ORDER BY 10, 1, 11";  // DATA_EXECUCAO, CODIGOSETOR, DATAHORA_INICIO
  fb::DataSet q(nullptr, &tr_, sql);
  if (max_dias > 0)
    q.ParamByName("DATA_LIMITE").SetDateTime(TDateTime(std::floor(hoje.Value()) - max_dias));
  return ReadExecutions(q);
}

// Returns the processed windows as well, each with its flag, for callers that need the whole
// execution and not just the work left to do.
std::vector<StoredWindow> SectorStore::Coletas(int32_t codigo_realizado) {
  std::vector<StoredWindow> windows;
  fb::DataSet q(nullptr, &tr_, kSqlWindows);
  q.ParamByName("CODIGOSETORREALIZADO").SetInteger(codigo_realizado);
  q.Open();
  while (!q.Eof()) {
    StoredWindow w;
    w.coleta.Codigo = Int(q, "CODIGO");
    w.coleta.DataInicio = Date(q, "DATAHORA_INICIO");
    w.coleta.DataFim = Date(q, "DATAHORA_FIM");
    w.coleta.DataHistorico = Date(q, "DATAHORA_HISTORICO");
    w.processado = Flag(q, "PROCESSADO");
    windows.push_back(std::move(w));
    q.Next();
  }
  q.Close();
  return windows;
}

// Carries no processed flag because the query has already restricted the rows to open windows. The
// earliest start comes first.
std::vector<TSetorColeta> SectorStore::ColetasNaoProcessadas(int32_t codigo_realizado) {
  std::vector<TSetorColeta> windows;
  fb::DataSet q(nullptr, &tr_, kSqlOpenWindows);
  q.ParamByName("CODIGOSETORREALIZADO").SetInteger(codigo_realizado);
  q.Open();
  while (!q.Eof()) {
    TSetorColeta c;
    c.Codigo = Int(q, "CODIGO");
    c.DataInicio = Date(q, "DATAHORA_INICIO");
    c.DataFim = Date(q, "DATAHORA_FIM");
    c.DataHistorico = Date(q, "DATAHORA_HISTORICO");
    windows.push_back(std::move(c));
    q.Next();
  }
  q.Close();
  return windows;
}

// Takes the window out of later `ColetasNaoProcessadas` results. When it was the last open one,
// the execution also stops appearing in `SetoresAbertos`, so this should follow the work on the
// window and not precede it.
void SectorStore::MarcarColetaProcessada(int32_t codigo_coleta) {
  fb::Query q(nullptr, &tr_,
              "UPDATE SETORES_COLETA SET PROCESSADO = 'T' WHERE CODIGO = :CODIGOSETORCOLETA");
  q.ParamByName("CODIGOSETORCOLETA").SetInteger(codigo_coleta);
  q.ExecQuery();
}

// Saves the history time of one window, which both window readers return as DataHistorico, so the
// value outlives the objects in memory.
void SectorStore::AtualizarDataHistorico(int32_t codigo_coleta, TDateTime data) {
  fb::Query q(nullptr, &tr_,
              "UPDATE SETORES_COLETA SC SET SC.DATAHORA_HISTORICO = :DATAHORA "
              "WHERE SC.CODIGO = :CODIGOCOLETA");
  q.ParamByName("DATAHORA").SetDateTime(data);
  q.ParamByName("CODIGOCOLETA").SetInteger(codigo_coleta);
  q.ExecQuery();
}

// Answers false both when the operation has the setting off and when the query finds no row, so
// callers can't tell the two apart.
bool SectorStore::VisitasDistintas(int32_t setor, int32_t rota, TDateTime data, int32_t veiculo) {
  fb::DataSet q(nullptr, &tr_, kSqlDistinctVisits);
  q.ParamByName("CODIGOVEICULO").SetInteger(veiculo);
  q.ParamByName("CODIGOSETOR").SetInteger(setor);
  q.ParamByName("CODIGOROTA").SetInteger(rota);
  q.ParamByName("DATA_CUMPRIMENTO").SetDateTime(data);
  q.Open();
  // The order of the test matters: the column is read only once a row is known to exist.
  const bool distintas = !q.Eof() && Flag(q, "VISITAS_DISTINTAS");
  q.Close();
  return distintas;
}

// When several records match, the one with the highest code wins, which is how the caller finds a
// record it has just inserted.
int32_t SectorStore::CumprimentoDoDia(int32_t setor, int32_t rota, TDateTime data,
                                      bool visitas_distintas) {
  fb::DataSet q(nullptr, &tr_, kSqlRecordOfTheDay);
  q.ParamByName("CODIGOSETOR").SetInteger(setor);
  q.ParamByName("DATA_CUMPRIMENTO").SetDateTime(data);
  q.ParamByName("CODIGOROTA").SetInteger(rota);
  q.ParamByName("VISITAS_DISTINTAS").SetString(TF(visitas_distintas));
  q.Open();
  // An aggregate without GROUP BY gives one row even when nothing matches, so a day without a
  // record shows up as a NULL CODIGO and not as an empty result.
  const int32_t codigo = q.Eof() ? 0 : Int(q, "CODIGO");
  q.Close();
  return codigo;
}

// `Historicos` reaches the compliance record through this column with an inner join, so an
// execution that hasn't been linked is missing from the sector's history.
void SectorStore::VincularCumprimento(int32_t codigo_realizado, int32_t codigo_cumprimento) {
  fb::Query q(nullptr, &tr_,
              "UPDATE SETORES_REALIZADOS SET CODIGO_SETORES_CUMPRIMENTO = "
              ":CODIGO_SETORES_CUMPRIMENTO WHERE CODIGO = :CODIGO");
  q.ParamByName("CODIGO_SETORES_CUMPRIMENTO").SetInteger(codigo_cumprimento);
  q.ParamByName("CODIGO").SetInteger(codigo_realizado);
  q.ExecQuery();
}

// Doesn't return the new code. The caller reads it with `CumprimentoDoDia` in the same
// transaction, using the same sector, route and date.
void SectorStore::InserirCumprimento(int32_t setor, int32_t rota, TDateTime data, bool ativo) {
  fb::Query q(nullptr, &tr_,
              "INSERT INTO SETORES_CUMPRIMENTO (CODIGOSETOR, CODIGOROTA, DATA_CUMPRIMENTO, "
              "DIA_SEMANA, ATIVO) VALUES (:CODIGOSETOR, :CODIGOROTA, :DATA_CUMPRIMENTO, "
              ":DIA_SEMANA, :ATIVO)");
  q.ParamByName("CODIGOSETOR").SetInteger(setor);
  q.ParamByName("CODIGOROTA").SetInteger(rota);
  q.ParamByName("DATA_CUMPRIMENTO").SetDateTime(data);
  // This column counts from 1 for Sunday to 7 for Saturday, one more than `DiaDaSemana` gives.
  // `Historicos` compares against EXTRACT(WEEKDAY) and needs the number without the + 1.
  q.ParamByName("DIA_SEMANA").SetInteger(DiaDaSemana(data) + 1);
  q.ParamByName("ATIVO").SetString(TF(ativo));
  q.ExecQuery();
}

// Gives a compliance record its own row for each active 'DS' checkpoint of the route, so burning
// is tracked per record. Returns the number copied, 0 when the route has none. It doesn't look for
// rows copied earlier, so it is meant to run once per record.
int SectorStore::CopiarPacmans(int32_t codigo_cumprimento, int32_t rota) {
  fb::DataSet route(nullptr, &tr_,
                    "SELECT SR.CODIGO AS CODIGOPACMAN, SR.SEQUENCIA AS ORDEM_ESPERADO, "
                    "SR.LATITUDE, SR.LONGITUDE FROM SETORES_ROTAS_PACMAN SR "
                    "WHERE SR.CODIGOROTA = :CODIGOROTA AND SR.TIPO = 'DS' AND SR.ATIVO = 'T' "
                    "ORDER BY SR.SEQUENCIA");
  route.ParamByName("CODIGOROTA").SetInteger(rota);
  // One insert object serves the whole loop; each turn overwrites all five parameters, so no value
  // carries over from the previous checkpoint. CUMPRIDO and PROCESSADO aren't named and take the
  // table's defaults, and `GravarQueima` later updates only rows where PROCESSADO is 'F'.
  fb::Query insert(nullptr, &tr_,
                   "INSERT INTO SETORES_CUMPRIMENTO_PACMAN (CODIGOCUMPRIMENTO, CODIGOPACMAN, "
                   "LATITUDE, LONGITUDE, ORDEM_ESPERADO) VALUES (:CODIGOCUMPRIMENTO, "
                   ":CODIGOPACMAN, :LATITUDE, :LONGITUDE, :ORDEM_ESPERADO)");
  int total = 0;
  route.Open();
  while (!route.Eof()) {
    insert.ParamByName("CODIGOCUMPRIMENTO").SetInteger(codigo_cumprimento);
    insert.ParamByName("CODIGOPACMAN").SetInteger(Int(route, "CODIGOPACMAN"));
    insert.ParamByName("LATITUDE").SetInteger(Int(route, "LATITUDE"));
    insert.ParamByName("LONGITUDE").SetInteger(Int(route, "LONGITUDE"));
    insert.ParamByName("ORDEM_ESPERADO").SetInteger(Int(route, "ORDEM_ESPERADO"));
    insert.ExecQuery();
    ++total;
    route.Next();
  }
  route.Close();
  return total;
}

// Works in both directions, so a closed record can be reopened. The flag affects
// `CumprimentoDoDia` only when visits are distinct.
void SectorStore::DefinirEncerrado(int32_t codigo_cumprimento, bool encerrado) {
  fb::Query q(nullptr, &tr_,
              "UPDATE SETORES_CUMPRIMENTO SET ENCERRADO = :ENCERRADO "
              "WHERE CODIGO = :CODIGOCUMPRIMENTO");
  q.ParamByName("ENCERRADO").SetString(TF(encerrado));
  q.ParamByName("CODIGOCUMPRIMENTO").SetInteger(codigo_cumprimento);
  q.ExecQuery();
}

// Builds the checkpoints to be tested for burning, in route order. Position, radius and street
// come from the route as it stands now, not from the coordinates `CopiarPacmans` stored, so an
// edited route takes effect on the next load.
CheckpointSet SectorStore::WorkingSet(int32_t codigo_cumprimento) {
  CheckpointSet rows;
  fb::DataSet q(nullptr, &tr_, kSqlWorkingSet);
  q.ParamByName("CODIGOCUMPRIMENTO").SetInteger(codigo_cumprimento);
  q.Open();
  while (!q.Eof()) {
    CheckpointRow r;
    // This is the code of the route's checkpoint, not of the row in the compliance record.
    // `GravarQueima` needs it together with the record's code to find the row.
    r.CODIGO = Int(q, "CODIGO");
    r.DATAHORA = Date(q, "DATAHORA");
    r.RAIO = Int(q, "RAIO");
    r.LATITUDE = Int(q, "LATITUDE");
    r.LONGITUDE = Int(q, "LONGITUDE");
    r.CUMP_REAL = Flag(q, "CUMP_REAL");
    r.DISTANCIA = Int(q, "DISTANCIA");
    r.SEQ_ROTA = Int(q, "SEQ_ROTA");
    r.PROCESSADO = Flag(q, "PROCESSADO");
    r.RUA = Str(q, "RUA");
    r.ATIVO = Flag(q, "ATIVO");
    rows.push_back(std::move(r));
    q.Next();
  }
  q.Close();
  return rows;
}

// Reads just what counting needs. Unlike `WorkingSet` it leaves out inactive checkpoints, so the
// two can differ in size for the same record.
std::vector<StoredCheckpoint> SectorStore::Contagem(int32_t codigo_cumprimento) {
  std::vector<StoredCheckpoint> stored;
  fb::DataSet q(nullptr, &tr_,
                "SELECT SCP.CODIGOPACMAN, SCP.CUMPRIDO, SCP.ORDEM_CUMPRIDO "
                "FROM SETORES_CUMPRIMENTO_PACMAN SCP "
                "JOIN SETORES_ROTAS_PACMAN SRP ON SRP.CODIGO = SCP.CODIGOPACMAN "
                "AND SRP.ATIVO = 'T' WHERE SCP.CODIGOCUMPRIMENTO = :CODIGOCUMPRIMENTO");
  q.ParamByName("CODIGOCUMPRIMENTO").SetInteger(codigo_cumprimento);
  q.Open();
  while (!q.Eof()) {
    // The values are matched to the struct by position, so they must follow the order in which
    // StoredCheckpoint declares its members.
    stored.push_back({Int(q, "CODIGOPACMAN"), Flag(q, "CUMPRIDO"), Int(q, "ORDEM_CUMPRIDO")});
    q.Next();
  }
  q.Close();
  return stored;
}

// The first burning wins: the update requires PROCESSADO = 'F' and sets it to 'T', so a second
// call for the same checkpoint changes no row and the original time, order and vehicle stay. The
// method doesn't report whether a row was changed.
void SectorStore::GravarQueima(const CheckpointRow& row, int32_t codigo_cumprimento,
                               int32_t veiculo, std::optional<int16_t> trena) {
  fb::Query q(nullptr, &tr_,
              "UPDATE SETORES_CUMPRIMENTO_PACMAN SET CUMPRIDO = 'T', DATAHORA = :DATAHORA, "
              "ORDEM_CUMPRIDO = :ORDEM_CUMPRIDO, PROCESSADO = 'T', CODIGOVEICULO = "
              ":CODIGOVEICULO, TRENA = :TRENA WHERE CODIGOPACMAN = :CODIGOPACMAN AND "
              "CODIGOCUMPRIMENTO = :CODIGOCUMPRIMENTO AND PROCESSADO = 'F'");
  q.ParamByName("DATAHORA").SetDateTime(row.DATAHORA);
  // An inactive checkpoint is still recorded as burned, but with order 0, so it takes no place in
  // the sequence of the active ones.
  q.ParamByName("ORDEM_CUMPRIDO").SetInteger(row.ATIVO ? row.ORDEM_QUEIMADO : 0);
  q.ParamByName("CODIGOVEICULO").SetInteger(veiculo);
  // NULL records that there was no reading, which keeps it distinct from a reading of 0.
  if (trena)
    q.ParamByName("TRENA").SetInteger(*trena);
  else
    q.ParamByName("TRENA").SetNull();
  q.ParamByName("CODIGOPACMAN").SetInteger(row.CODIGO);
  q.ParamByName("CODIGOCUMPRIMENTO").SetInteger(codigo_cumprimento);
  q.ExecQuery();
}

// Writes a header row, reads back its code and then writes one detail row per checkpoint with that
// code. The header has to come first because the details refer to it. The code is returned so that
// the caller can refer to the non-conformity.
int32_t SectorStore::GravarInconformidade(const TSetorRealizado& execucao,
                                          const NonConformity& nc, TDateTime inicio,
                                          TDateTime fim) {
  fb::Query insert(nullptr, &tr_,
                   "INSERT INTO SETORES_INCONFORMIDADES (CODIGOCUMPRIMENTO, CODIGOVEICULO, "
                   "CODIGODISPOSITIVO, NR_INCONFORMIDADES, NR_QUEIMADOS, DATAHORA_INICIO, "
                   "DATAHORA_FIM) VALUES (:CODIGOCUMPRIMENTO, :CODIGOVEICULO, "
                   ":CODIGODISPOSITIVO, :NR_INCONFORMIDADES, :NR_QUEIMADOS, :DATAHORA_INICIO, "
                   ":DATAHORA_FIM)");
  insert.ParamByName("CODIGOCUMPRIMENTO").SetInteger(execucao.CodigoSetorCumprimento);
  insert.ParamByName("CODIGOVEICULO").SetInteger(execucao.CodigoVeiculo);
  insert.ParamByName("CODIGODISPOSITIVO").SetInteger(execucao.CodigoDispositivo);
  insert.ParamByName("NR_INCONFORMIDADES").SetInteger(nc.nr_inconformidades);
  insert.ParamByName("NR_QUEIMADOS").SetInteger(nc.nr_queimados);
  SetOptionalDate(insert.ParamByName("DATAHORA_INICIO"), inicio);
  SetOptionalDate(insert.ParamByName("DATAHORA_FIM"), fim);
  insert.ExecQuery();
  // The insert gives no key back, so the newest row of this compliance record is taken. The row is
  // visible because the query runs in the same transaction, before any commit.
  fb::DataSet last(nullptr, &tr_,
                   "SELECT FIRST 1 SI.CODIGO FROM SETORES_INCONFORMIDADES SI "
                   "WHERE SI.CODIGOCUMPRIMENTO = :CODIGOCUMPRIMENTO ORDER BY SI.CODIGO DESC");
  last.ParamByName("CODIGOCUMPRIMENTO").SetInteger(execucao.CodigoSetorCumprimento);
  last.Open();
  const int32_t codigo = last.Eof() ? 0 : Int(last, "CODIGO");
  last.Close();
  fb::Query pacman(nullptr, &tr_,
                   "INSERT INTO SETORES_INCONFORM_PACMAN (CODIGOINCONFORMIDADE, CODIGOPACMAN, "
                   "CUMPRIDO) VALUES (:CODIGOINCONFORMIDADE, :CODIGOPACMAN, :CUMPRIDO)");
  for (const auto& [checkpoint, burned] : nc.pacman) {
    pacman.ParamByName("CODIGOINCONFORMIDADE").SetInteger(codigo);
    pacman.ParamByName("CODIGOPACMAN").SetInteger(checkpoint);
    pacman.ParamByName("CUMPRIDO").SetString(TF(burned));
    pacman.ExecQuery();
  }
  return codigo;
}

// Finds the newest forecast of a compliance record. `CarregarPrevisao` searches by the forecast's
// own code, so this result has to be in the execution's CodigoPrevisao before that call.
int32_t SectorStore::CodigoPrevisao(int32_t codigo_cumprimento) {
  fb::DataSet q(nullptr, &tr_,
                "SELECT MAX(SC.CODIGO) AS CODIGO FROM SETORES_CUMPRIMENTO_PREVISAO SC "
                "WHERE SC.CODIGO_SETOR_CUMPRIMENTO = :CODIGO_SETOR_CUMPRIMENTO");
  q.ParamByName("CODIGO_SETOR_CUMPRIMENTO").SetInteger(codigo_cumprimento);
  q.Open();
  const int32_t codigo = q.Eof() ? 0 : Int(q, "CODIGO");
  q.Close();
  return codigo;
}

// Collects the past runs of a sector on one weekday, newest first by the start of their first
// window. `dia_semana` runs from 0 for Sunday to 6, as `DiaDaSemana` returns it. A run that is
// still going on is included and ends at `agora`.
std::vector<THistorico> SectorStore::Historicos(int32_t setor, int dia_semana, TDateTime agora) {
  std::vector<THistorico> historicos;
  fb::DataSet executions(
      nullptr, &tr_,
      "SELECT SR.CODIGO, SR.DATAHORA_FIM AS FIM_ATIVIDADE, SR.CODIGO_SETORES_CUMPRIMENTO AS "
      "CODIGOSETORCUMPRIMENTO, MIN(SC.DATAHORA_INICIO) AS INICIO FROM SETORES_REALIZADOS SR "
      "JOIN SETORES_COLETA SC ON SC.CODIGOSETORREALIZADO = SR.CODIGO "
      "JOIN SETORES_CUMPRIMENTO SCM ON SCM.CODIGO = SR.CODIGO_SETORES_CUMPRIMENTO "
      "WHERE SR.CODIGOSETOR = :CODIGOSETOR AND EXTRACT(WEEKDAY FROM SR.DATA_EXECUCAO) = "
      ":DIA_SEMANA GROUP BY SR.CODIGO, SR.DATAHORA_FIM, SR.CODIGO_SETORES_CUMPRIMENTO "
      "ORDER BY 4 DESC");
  executions.ParamByName("CODIGOSETOR").SetInteger(setor);
  executions.ParamByName("DIA_SEMANA").SetInteger(dia_semana);
  // Prepared once and opened again for each execution. It must be closed at the end of each turn
  // so that the next one opens it with the new code.
  fb::DataSet windows(nullptr, &tr_,
                      "SELECT SC.DATAHORA_INICIO, SC.DATAHORA_FIM FROM SETORES_COLETA SC "
                      "WHERE SC.CODIGOSETORREALIZADO = :CODIGOSETORREALIZADO "
                      "ORDER BY SC.DATAHORA_INICIO");
  executions.Open();
  while (!executions.Eof()) {
    THistorico h;
    h.CodigoSetorRealizado = Int(executions, "CODIGO");
    h.CodigoSetorCumprimento = Int(executions, "CODIGOSETORCUMPRIMENTO");
    windows.ParamByName("CODIGOSETORREALIZADO").SetInteger(h.CodigoSetorRealizado);
    windows.Open();
    bool first = true;
    TDateTime last_end;
    while (!windows.Eof()) {
      if (first) h.InicioColeta = Date(windows, "DATAHORA_INICIO");
      first = false;
      // Overwritten on every row, so what remains is the end of the window that started last,
      // which may be empty if that window is still open.
      last_end = Date(windows, "DATAHORA_FIM");
      windows.Next();
    }
    windows.Close();
    // `first` still being true means that no window was read; such a run has no start or end to
    // offer and is left out.
    if (!first) {
      // The end is taken from the last window, then from the execution, then from the present.
      // With windows 08:00 to 10:00 and 10:30 to open, no end on the execution and `agora` at
      // 12:15, the run goes from 08:00 to 12:15.
      if (last_end.Value() == 0) last_end = Date(executions, "FIM_ATIVIDADE");
      if (last_end.Value() == 0) last_end = agora;
      h.FimColeta = last_end;
      historicos.push_back(std::move(h));
    }
    executions.Next();
  }
  executions.Close();
  return historicos;
}

// Measures progress over a stretch of time by the checkpoints burned in it, not by the distance
// the vehicle drove. With nothing burned the SUM is NULL in a single row, so the result isn't
// empty.
int32_t SectorStore::DistanciaQueimada(int32_t codigo_cumprimento, TDateTime de, TDateTime ate) {
  fb::DataSet q(nullptr, &tr_, kSqlBurnedDistance);
  q.ParamByName("CODIGOCUMPRIMENTO").SetInteger(codigo_cumprimento);
  q.ParamByName("INICIO").SetDateTime(de);
  q.ParamByName("FIM").SetDateTime(ate);
  q.Open();
  const int32_t total = q.Eof() ? 0 : Int(q, "DISTANCIA");
  q.Close();
  return total;
}

// Depends on the checkpoints already copied to the record: before `CopiarPacmans` there is nothing
// to add up.
double SectorStore::RotaTotal(int32_t codigo_cumprimento) {
  fb::DataSet q(nullptr, &tr_, kSqlRouteLength);
  q.ParamByName("CODIGOCUMPRIMENTO").SetInteger(codigo_cumprimento);
  q.Open();
  const double total = q.Eof() ? 0.0 : Dbl(q, "DISTANCIA");
  q.Close();
  return total;
}

// Creates the forecast row with the planned values only. The executed quarters, delay flags and
// closed flags are filled in by `AtualizarExecutadas`, which is an update and needs this row.
void SectorStore::InserirPrevisao(TSetorRealizado& e, TDateTime agora) {
  auto& p = e.GetParciaisPrevistas();
  fb::Query q(nullptr, &tr_,
              "INSERT INTO SETORES_CUMPRIMENTO_PREVISAO (CODIGO_SETOR_CUMPRIMENTO, "
              "PARCIAL1_TPOPREV, PARCIAL2_TPOPREV, PARCIAL3_TPOPREV, PARCIAL4_TPOPREV, "
              "PARCIAL1_DISTPREV, PARCIAL2_DISTPREV, PARCIAL3_DISTPREV, PARCIAL4_DISTPREV, "
              "TPO_TOTAL_CALC, DIST_TOTAL_PREV, ULTIMA_ATUALIZACAO, TEMPO_CALCULO) VALUES "
              "(:CODIGO_SETOR_CUMPRIMENTO, :P1, :P2, :P3, :P4, :D1, :D2, :D3, :D4, :TPO, :DIST, "
              ":ULTIMA_ATUALIZACAO, :TEMPO_CALCULO)");
  q.ParamByName("CODIGO_SETOR_CUMPRIMENTO").SetInteger(e.CodigoSetorCumprimento);
  // Durations are stored as fractions of a day in numeric columns, not as dates: a quarter of an
  // hour and a half is 0.0625.
  q.ParamByName("P1").SetDouble(p.Parcial1_Tempo.Value());
  q.ParamByName("P2").SetDouble(p.Parcial2_Tempo.Value());
  q.ParamByName("P3").SetDouble(p.Parcial3_Tempo.Value());
  q.ParamByName("P4").SetDouble(p.Parcial4_Tempo.Value());
  q.ParamByName("D1").SetInteger(p.Parcial1_Distancia);
  q.ParamByName("D2").SetInteger(p.Parcial2_Distancia);
  q.ParamByName("D3").SetInteger(p.Parcial3_Distancia);
  q.ParamByName("D4").SetInteger(p.Parcial4_Distancia);
  // The total rests on the four quarters being planned with equal time: a first quarter of 0.0625
  // gives 0.25, or six hours. If quarters ever get different times, this has to become their sum.
  q.ParamByName("TPO").SetDouble(4 * p.Parcial1_Tempo.Value());
  q.ParamByName("DIST").SetInteger(e.DistanciaTotalPrevista);
  q.ParamByName("ULTIMA_ATUALIZACAO").SetDateTime(agora);
  // Before any calculation the time is zero and goes in as NULL, which `CarregarPrevisao` turns
  // into the start of the collections.
  SetOptionalDate(q.ParamByName("TEMPO_CALCULO"), e.TempoColeta);
  q.ExecQuery();
}

// Overwrites the executed side of the forecast with the state in memory, so repeating the call
// with the same values is harmless. It selects by compliance record, not by forecast code, and
// therefore touches every forecast row of that record, or none if none was inserted.
void SectorStore::AtualizarExecutadas(TSetorRealizado& e,
                                      const std::array<bool, 4>& atrasadas, TDateTime t,
                                      TDateTime agora) {
  auto& x = e.GetParciaisExecutadas();
  fb::Query q(nullptr, &tr_,
              "UPDATE SETORES_CUMPRIMENTO_PREVISAO SET PARCIAL1_TPOEXEC = :E1, PARCIAL2_TPOEXEC = "
              ":E2, PARCIAL3_TPOEXEC = :E3, PARCIAL4_TPOEXEC = :E4, PARCIAL1_DISTEXEC = :D1, "
              "PARCIAL2_DISTEXEC = :D2, PARCIAL3_DISTEXEC = :D3, PARCIAL4_DISTEXEC = :D4, "
              "DIST_TOTAL_EXEC = :DIST, TPO_TOTAL_EXEC = :TPO, PARCIAL1_ATRASADA = :L1, "
              "PARCIAL2_ATRASADA = :L2, PARCIAL3_ATRASADA = :L3, PARCIAL4_ATRASADA = :L4, "
              "PARCIAL1_FECHADA = :C1, PARCIAL2_FECHADA = :C2, PARCIAL3_FECHADA = :C3, "
              "PARCIAL4_FECHADA = :C4, ULTIMA_ATUALIZACAO = :ULTIMA_ATUALIZACAO, TEMPO_CALCULO = "
              ":TEMPO_CALCULO WHERE CODIGO_SETOR_CUMPRIMENTO = :CODIGO_SETOR_CUMPRIMENTO");
  q.ParamByName("E1").SetDouble(x.Parcial1_Tempo.Value());
  q.ParamByName("E2").SetDouble(x.Parcial2_Tempo.Value());
  q.ParamByName("E3").SetDouble(x.Parcial3_Tempo.Value());
  q.ParamByName("E4").SetDouble(x.Parcial4_Tempo.Value());
  q.ParamByName("D1").SetInteger(x.Parcial1_Distancia);
  q.ParamByName("D2").SetInteger(x.Parcial2_Distancia);
  q.ParamByName("D3").SetInteger(x.Parcial3_Distancia);
  q.ParamByName("D4").SetInteger(x.Parcial4_Distancia);
  q.ParamByName("DIST").SetInteger(e.DistanciaPercorrida);
  // Time elapsed from the first collection to `t`, in days and with pauses between windows
  // included: from 08:00 to 10:30 is about 0.1042. InicioColetas must be set by now, or the whole
  // day number of `t` would be stored.
  q.ParamByName("TPO").SetDouble(t.Value() - e.InicioColetas.Value());
  // The delay flags come from the caller because the executed quarters hold only the closed flags.
  // `CarregarPrevisao` doesn't read them back.
  q.ParamByName("L1").SetString(TF(atrasadas[0]));
  q.ParamByName("L2").SetString(TF(atrasadas[1]));
  q.ParamByName("L3").SetString(TF(atrasadas[2]));
  q.ParamByName("L4").SetString(TF(atrasadas[3]));
  q.ParamByName("C1").SetString(TF(x.Parcial1_FECHADA));
  q.ParamByName("C2").SetString(TF(x.Parcial2_FECHADA));
  q.ParamByName("C3").SetString(TF(x.Parcial3_FECHADA));
  q.ParamByName("C4").SetString(TF(x.Parcial4_FECHADA));
  q.ParamByName("ULTIMA_ATUALIZACAO").SetDateTime(agora);
  // Marks how far the calculation has got. After a restart `CarregarPrevisao` puts it in
  // TempoColeta, so it is the time of the data, `t`, while ULTIMA_ATUALIZACAO holds the time of
  // writing.
  q.ParamByName("TEMPO_CALCULO").SetDateTime(t);
  q.ParamByName("CODIGO_SETOR_CUMPRIMENTO").SetInteger(e.CodigoSetorCumprimento);
  q.ExecQuery();
}

void SectorStore::GravarAtraso(int32_t codigo_cumprimento, int parcial, double atraso) {
  // The column is one of four fixed names, chosen by the quarter's number.
  static const char* const kSql[4] = {
      "UPDATE SETORES_CUMPRIMENTO_PREVISAO SCP SET SCP.ATRASO_TEMPO1 = :ATRASO_TEMPO1 "
      "WHERE SCP.CODIGO_SETOR_CUMPRIMENTO = :CODIGO_SETOR_CUMPRIMENTO",
      "UPDATE SETORES_CUMPRIMENTO_PREVISAO SCP SET SCP.ATRASO_TEMPO2 = :ATRASO_TEMPO2 "
      "WHERE SCP.CODIGO_SETOR_CUMPRIMENTO = :CODIGO_SETOR_CUMPRIMENTO",
      "UPDATE SETORES_CUMPRIMENTO_PREVISAO SCP SET SCP.ATRASO_TEMPO3 = :ATRASO_TEMPO3 "
      "WHERE SCP.CODIGO_SETOR_CUMPRIMENTO = :CODIGO_SETOR_CUMPRIMENTO",
      "UPDATE SETORES_CUMPRIMENTO_PREVISAO SCP SET SCP.ATRASO_TEMPO4 = :ATRASO_TEMPO4 "
      "WHERE SCP.CODIGO_SETOR_CUMPRIMENTO = :CODIGO_SETOR_CUMPRIMENTO"};
  // Quarters are numbered from 1 while the array starts at 0. Any other number returns quietly
  // before the array is indexed.
  if (parcial < 1 || parcial > 4) return;
  fb::Query q(nullptr, &tr_, kSql[parcial - 1]);
  // The parameter name carries the quarter's number as the SQL does: quarter 3 uses kSql[2] and
  // ATRASO_TEMPO3. Text and name must stay in step.
  q.ParamByName("ATRASO_TEMPO" + std::to_string(parcial)).SetDouble(atraso);
  q.ParamByName("CODIGO_SETOR_CUMPRIMENTO").SetInteger(codigo_cumprimento);
  q.ExecQuery();
}

// Restores planned and executed quarters into the execution so that a restarted process carries on
// from them. It returns false, with the execution untouched, when CodigoPrevisao matches no row.
// The total distances aren't restored here.
bool SectorStore::CarregarPrevisao(TSetorRealizado& e) {
  fb::DataSet q(nullptr, &tr_,
                "SELECT * FROM SETORES_CUMPRIMENTO_PREVISAO WHERE CODIGO = :CODIGOPREVISAO");
  q.ParamByName("CODIGOPREVISAO").SetInteger(e.CodigoPrevisao);
  q.Open();
  if (q.Eof()) {
    q.Close();
    return false;
  }
  auto& p = e.GetParciaisPrevistas();
  auto& x = e.GetParciaisExecutadas();
  p.Parcial1_Tempo = TDateTime(Dbl(q, "PARCIAL1_TPOPREV"));
  p.Parcial2_Tempo = TDateTime(Dbl(q, "PARCIAL2_TPOPREV"));
  p.Parcial3_Tempo = TDateTime(Dbl(q, "PARCIAL3_TPOPREV"));
  p.Parcial4_Tempo = TDateTime(Dbl(q, "PARCIAL4_TPOPREV"));
  p.Parcial1_Distancia = Int(q, "PARCIAL1_DISTPREV");
  p.Parcial2_Distancia = Int(q, "PARCIAL2_DISTPREV");
  p.Parcial3_Distancia = Int(q, "PARCIAL3_DISTPREV");
  p.Parcial4_Distancia = Int(q, "PARCIAL4_DISTPREV");
  x.Parcial1_Tempo = TDateTime(Dbl(q, "PARCIAL1_TPOEXEC"));
  x.Parcial2_Tempo = TDateTime(Dbl(q, "PARCIAL2_TPOEXEC"));
  x.Parcial3_Tempo = TDateTime(Dbl(q, "PARCIAL3_TPOEXEC"));
  x.Parcial4_Tempo = TDateTime(Dbl(q, "PARCIAL4_TPOEXEC"));
  x.Parcial1_Distancia = Int(q, "PARCIAL1_DISTEXEC");
  x.Parcial2_Distancia = Int(q, "PARCIAL2_DISTEXEC");
  x.Parcial3_Distancia = Int(q, "PARCIAL3_DISTEXEC");
  x.Parcial4_Distancia = Int(q, "PARCIAL4_DISTEXEC");
  x.Parcial1_FECHADA = Flag(q, "PARCIAL1_FECHADA");
  x.Parcial2_FECHADA = Flag(q, "PARCIAL2_FECHADA");
  x.Parcial3_FECHADA = Flag(q, "PARCIAL3_FECHADA");
  x.Parcial4_FECHADA = Flag(q, "PARCIAL4_FECHADA");
  const TDateTime calculo = Date(q, "TEMPO_CALCULO");
  // A forecast never calculated has no time stored, so calculation begins at the first collection.
  // InicioColetas therefore has to be filled in before this method is called.
  e.TempoColeta = calculo.Value() == 0 ? e.InicioColetas : calculo;
  q.Close();
  return true;
}

}  // namespace quorvel::processes::sectors
