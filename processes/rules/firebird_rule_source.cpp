/*
 * Reads the alarm rule model from Firebird, as well as the answers that depend on a position or a
 * moment, such as references, itinerary points, the active sector and the history. Each read runs
 * in InTransactionScope, which joins a transaction that is already open or opens and ends one of
 * its own. A caller can therefore put several reads between Begin and Commit and have them share
 * one transaction. All queries use the same database and transaction objects, and their rows are
 * copied into plain structs before the query is destroyed.
 */
#include "processes/rules/firebird_rule_source.h"

#include <fmt/format.h>

#include <cmath>

#include "common/db/funcoes_comuns_db.h"
#include "common/geo/query_lat_lng_rows.h"
#include "platform/firebird/query.h"

namespace quorvel::processes {

using platform::firebird::DataSet;

namespace {

// The comparison is exact: with the default, only "T" sets the flag. ALARME_RELATORIO passes "H"
// instead, the same value that kConfigSql filters on.
bool Flag(DataSet& q, const char* column, const char* set = "T") {
  return q.FieldByName(column).AsString() == set;
}

// NULL becomes 0, so a caller cannot tell a missing code from a stored 0. FenceAreas relies on
// this to choose between a sector and a macro-sector.
int Int(DataSet& q, const char* column) {
  auto f = q.FieldByName(column);
  return f.IsNull() ? 0 : f.AsInteger();
}

// Drops the whole days and keeps the fraction: 45000.75 gives 0.75, which is 18:00. Periods can
// then be compared by time alone, whatever date the column carries.
double TimeOfDay(TDateTime t) { return t.Value() - std::floor(t.Value()); }

// A configuration is selected only if it has an alarm priority above 0, goes to the report or
// activates a status, and its alarm is not deleted. The LEFT JOIN keeps configurations without a
// user type, and their NIVEL_ACESSO then reads 0.
const char* kConfigSql =
    "SELECT AE.CODIGO, AE.CODIGOALARME, COALESCE(TU.NIVEL_ACESSO, 0) AS NIVEL_ACESSO, "
    "DE.IDENTIFICADOR AS ID_EVENTO, DE.DESCRICAO AS EVENTO, AE.DESCRICAO_USUARIO, "
    "AE.PADRAO_ALARME, TD.IDENTIFICADOR AS ID_DISPOSITIVO, TD.DESCRICAO AS DISPOSITIVO, "
    "AE.INSTANCIAEXECUCAO, AE.ORIGEM_EVENTO, AE.CODIGOMACRO, AE.CODIGOFUNCAO, AE.CODIGOCAMPO, "
    "AE.CODIGOVALOR, AE.CODIGOTR, AE.CODIGOSTATUS, COALESCE(AE.ALARME, 0) AS PRIORIDADE, "
    "AE.ALARME_RELATORIO, AE.ATIVAR_STATUS, AE.PERSISTENTE, AE.VALIDAR_TODAS, "
    "AE.NOTIFICARVEICULO_AOVALIDAR, AE.NOTIFICARVEICULO_AONAOVALIDAR, AE.TEXTO_AOVALIDAR, "
    "AE.TEXTO_AONAOVALIDAR, AE.ENTIDADE_DENTRO, AE.ENTIDADE_FORA, AE.ENTIDADE_ENTRANDO, "
    "AE.ENTIDADE_SAINDO, AE.DISTANCIA_CALCULADA, AE.DISTANCIA_FIXA, AE.DISTANCIA_MAIOR, "
    "AE.DISTANCIA_VALOR, AE.TEMPOTRANSCORRIDO_SLA, AE.TEMPOTRANSCORRIDO_FIXO, "
    "AE.TEMPOTRANSCORRIDO_MAIOR, AE.TEMPOTRANSCORRIDO_VALOR, AE.TEMPOLIMITE_SLA, "
    "AE.TEMPOLIMITE_FIXO, AE.TEMPOLIMITE_VALOR, AE.PERIODO_DENTRO, AE.PERIODO_FORA, "
    "AE.ITINERARIO_TIPO, AE.ITINERARIO_VALOR, AE.CUMPRIMENTO_VALOR, AE.TRATAMENTO_AUTOMATICO "
    "FROM ALARMES_EVENTOS AE "
    "JOIN DISPOSITIVOS_EVENTOS DE ON DE.CODIGO = AE.CODIGOEVENTO "
    "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = DE.CODIGOTIPODISPOSITIVO "
    "JOIN ALARMES A ON A.CODIGO = AE.CODIGOALARME AND A.APAGADO = 'F' "
    "JOIN OPERACOES_TECNOLOGIA OT ON OT.CODIGO = A.CODIGOOPERACOES "
    "JOIN OPERACOES O ON O.CODIGO = OT.CODIGOOPERACOES "
    "JOIN TIPOSUSUARIOS_EVENTOS TUE ON TUE.CODIGOOPERACOES = A.CODIGOOPERACOES "
    "AND TUE.CODIGODISPOSITIVOEVENTO = AE.CODIGOEVENTO "
    "LEFT JOIN TIPOS_USUARIOS TU ON TU.CODIGO = AE.CODIGOTIPOUSUARIO "
    "WHERE O.CODIGO = :CODIGOOPERACAO "
    "AND (AE.ALARME > 0 OR AE.ALARME_RELATORIO = 'H' OR AE.ATIVAR_STATUS = 'T') "
    "AND TD.IDENTIFICADOR <> '70' "
    "ORDER BY DE.IDENTIFICADOR";

// The LEFT JOINs keep vehicles that have no display device or no periodic position yet. A vehicle
// can still come back several times, for instance once for each control group. The newest position
// comes first, which matters because TOperacao's vehicle index is declared to hold the first entry
// of each vehicle and alarm pair.
const char* kVehiclesSql =
    "SELECT DISTINCT V.IDENTIFICADOR, D.NUMERO_SERIE, GV.CODIGOVEICULO, GV.CODIGODISPOSITIVO, "
    "VT.CODIGODISPOSITIVO AS CODIGOVISOR, GV.CODIGOGRUPOCONTROLE, GV.CODIGOALARMES, RP.DATAHORA, "
    "RP.LATITUDE, RP.LONGITUDE, V.MACRO2, V.PLACA "
    "FROM OPERACOES_TECNOLOGIA OT "
    "JOIN GRUPOSCONTROLE_VEICULOS GV ON GV.CODIGOOPERACOES = OT.CODIGO "
    "JOIN VEICULOS V ON V.CODIGO = GV.CODIGOVEICULO "
    "JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGOVEICULO = GV.CODIGOVEICULO "
    "AND VD.CODIGODISPOSITIVO = GV.CODIGODISPOSITIVO "
    "LEFT JOIN VEICULOS_DISPOSITIVOS VT ON VT.CODIGOVEICULO = GV.CODIGOVEICULO "
    "AND VT.CODIGOAVLS <> 0 AND VT.REMOVIDO = 'F' "
    "JOIN DISPOSITIVOS D ON D.CODIGO = GV.CODIGODISPOSITIVO "
    "LEFT JOIN VEICULOSDISPOSITIVOS_PERIODICO VDP ON VDP.CODIGOVEICULODISPOSITIVO = VD.CODIGO "
    "LEFT JOIN RASTREAMENTO_PERIODICO RP ON RP.CODIGO = VDP.CODIGOULTIMOPERIODICO "
    "WHERE OT.CODIGOOPERACOES = :CODIGOOPERACAO "
    "ORDER BY RP.DATAHORA DESC";

// Gives one row for each active parameter, in POSICAO order, with the command's own columns
// repeated on each. The parameters are an inner join, so a command without active parameters gives
// no row at all.
const char* kAlertCommandSql =
    "SELECT DC.CODIGO, DCP.ESCALA, DCP.ARREDONDAMENTO, DCP.TAMANHOBYTES, DCP.TIPO_CAMPO, "
    "DCP.VALORFIXO, DC.TIMEOUT_RECONEXAO AS TIMEOUT "
    "FROM DISPOSITIVOS_COMANDOS DC "
    "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = DC.CODIGOTIPODISPOSITIVO AND TD.IDENTIFICADOR = "
    "'10' "
    "JOIN DISPOSITIVOS_COMANDOS_PARAM DCP ON DCP.CODIGODISPOSITIVOCOMANDO = DC.CODIGO "
    "AND DCP.APAGADO = 'F' AND DCP.INATIVO = 'F' "
    "WHERE DC.IDENTIFICADOR = :IDENTIFICADOR AND DC.RESPOSTACOMANDO = 'EMM' "
    "ORDER BY DCP.POSICAO";

}  // namespace

// The transaction is created on database_.get(), so database_ has to be initialised first. C++
// takes that order from the member declarations in the class, not from this list.
FirebirdRuleSource::FirebirdRuleSource(common::TQuorvelLogger& log)
    : log_(log),
      database_(common::CriarDatabase()),
      transaction_(common::CriarConexao("RegrasAlarmes", database_.get())) {}

FirebirdRuleSource::~FirebirdRuleSource() {
  // An exception must not leave a destructor, so a rollback that fails here is dropped and the
  // teardown goes on.
  try {
    if (transaction_->InTransaction()) transaction_->Rollback();
  } catch (...) {
  }
  // The transaction is released before the connection it was created on is closed.
  transaction_.reset();
  database_->Disconnect();
}

// True means that this call started the transaction and its caller has to end it. False means that
// one was already open, and ending it stays with whoever opened it.
bool FirebirdRuleSource::Begin() {
  if (transaction_->InTransaction()) return false;
  transaction_->Start();
  return true;
}

void FirebirdRuleSource::Commit() { transaction_->Commit(); }

void FirebirdRuleSource::Rollback() { transaction_->Rollback(); }

bool FirebirdRuleSource::InTransaction() const { return transaction_->InTransaction(); }

// Runs a read inside a transaction and ends that transaction only if it was started here. During a
// load that already called Begin, started is false: the read neither commits nor rolls back, and
// an exception travels up to the holder, who decides about the whole load.
template <class F>
auto FirebirdRuleSource::InTransactionScope(F&& read) {
  const bool started = Begin();
  try {
    // The queries are locals of the read, so they are destroyed before the commit below. The
    // result is held by value and outlives them.
    auto result = read();
    // A commit that throws also lands in the handler below, so the read counts as failed although
    // its rows had been fetched.
    if (started) transaction_->Commit();
    return result;
  } catch (...) {
    if (started) {
      // A second failure during the rollback is swallowed so that the rethrow below still carries
      // the read's own exception, which tells the cause.
      try {
        transaction_->Rollback();
      } catch (...) {
      }
    }
    throw;
  }
}

std::vector<OperationRow> FirebirdRuleSource::Operations() {
  return InTransactionScope([&] {
    std::vector<OperationRow> rows;
    DataSet q(database_.get(), transaction_.get(),
              "SELECT CODIGO, DESCRICAO, CODIGOEMPRESA FROM OPERACOES WHERE APAGADO = 'F'");
    // The last field, the deleted flag, is a constant false because the query has already filtered
    // deleted operations out.
    for (q.Open(); !q.Eof(); q.Next())
      rows.push_back({Int(q, "CODIGO"), q.FieldByName("DESCRICAO").AsString(),
                      Int(q, "CODIGOEMPRESA"), false});
    return rows;
  });
}

// Unlike Operations, this also returns a deleted operation, with its flag set. A caller can thus
// tell a deleted operation from a code that does not exist, which gives nullopt.
std::optional<OperationRow> FirebirdRuleSource::Operation(int codigo) {
  return InTransactionScope([&]() -> std::optional<OperationRow> {
    DataSet q(database_.get(), transaction_.get(),
              "SELECT CODIGO, DESCRICAO, CODIGOEMPRESA, APAGADO FROM OPERACOES "
              "WHERE CODIGO = :CODIGO");
    q.ParamByName("CODIGO").SetInteger(codigo);
    q.Open();
    if (q.Eof()) return std::nullopt;
    return OperationRow{Int(q, "CODIGO"), q.FieldByName("DESCRICAO").AsString(),
                        Int(q, "CODIGOEMPRESA"), Flag(q, "APAGADO")};
  });
}

// Only the codes are returned; the polygons of each fence take a separate FenceAreas call.
std::vector<int> FirebirdRuleSource::Fences() {
  return InTransactionScope([&] {
    std::vector<int> codes;
    DataSet q(database_.get(), transaction_.get(),
              "SELECT CODIGO, DESCRICAO FROM CERCASELETRONICAS WHERE APAGADO = 'F'");
    for (q.Open(); !q.Eof(); q.Next()) codes.push_back(Int(q, "CODIGO"));
    return codes;
  });
}

// The link table is read without checking whether the fence is deleted, so a code can appear here
// that Fences leaves out. Users of this list have to cope with a code that has no loaded fence.
std::vector<int> FirebirdRuleSource::OperationFences(int operacao) {
  return InTransactionScope([&] {
    std::vector<int> codes;
    DataSet q(database_.get(), transaction_.get(),
              "SELECT CODIGOCERCA FROM OPERACOES_CERCAS WHERE CODIGOOPERACOES = :CODIGOOPERACOES");
    q.ParamByName("CODIGOOPERACOES").SetInteger(operacao);
    for (q.Open(); !q.Eof(); q.Next()) codes.push_back(Int(q, "CODIGOCERCA"));
    return codes;
  });
}

std::vector<VehicleRow> FirebirdRuleSource::OperationVehicles(int operacao) {
  return InTransactionScope([&] {
    std::vector<VehicleRow> rows;
    DataSet q(database_.get(), transaction_.get(), kVehiclesSql);
    q.ParamByName("CODIGOOPERACAO").SetInteger(operacao);
    for (q.Open(); !q.Eof(); q.Next()) {
      VehicleRow r;
      r.Identificador = q.FieldByName("IDENTIFICADOR").AsString();
      r.NumeroSerie = q.FieldByName("NUMERO_SERIE").AsString();
      r.CodigoVeiculo = Int(q, "CODIGOVEICULO");
      r.CodigoDispositivo = Int(q, "CODIGODISPOSITIVO");
      r.CodigoVisor = Int(q, "CODIGOVISOR");
      r.CodigoGrupoControle = Int(q, "CODIGOGRUPOCONTROLE");
      r.CodigoAlarmes = Int(q, "CODIGOALARMES");
      // A vehicle without a periodic row keeps the default DataHora of VehicleRow, while its
      // latitude and longitude become 0 through Int. The coordinates stay the stored integers;
      // they are not scaled to degrees here as they are in History.
      if (!q.FieldByName("DATAHORA").IsNull()) r.DataHora = q.FieldByName("DATAHORA").AsDateTime();
      r.Latitude = Int(q, "LATITUDE");
      r.Longitude = Int(q, "LONGITUDE");
      r.Macro2 = Flag(q, "MACRO2");
      r.Placa = q.FieldByName("PLACA").AsString();
      rows.push_back(std::move(r));
    }
    return rows;
  });
}

// Works in two steps: first all configurations of the operation, then up to three further queries
// for each one, for its periods, entities and related events. Each of those runs only if a flag of
// its rule group is set, so an empty list means either that the rule is off or that it has no
// rows. Ten configurations with all three groups on cost 1 + 30 queries.
std::vector<ConfigRow> FirebirdRuleSource::OperationConfigs(int operacao) {
  return InTransactionScope([&] {
    std::vector<ConfigRow> rows;
    {
      // The inner block destroys this query before the detail queries start. By then rows is
      // complete and no longer grows, so the references taken in the second loop stay valid.
      DataSet q(database_.get(), transaction_.get(), kConfigSql);
      q.ParamByName("CODIGOOPERACAO").SetInteger(operacao);
      for (q.Open(); !q.Eof(); q.Next()) {
        ConfigRow r;
        r.Codigo = Int(q, "CODIGO");
        r.CodigoAlarme = Int(q, "CODIGOALARME");
        r.NivelUsuario = Int(q, "NIVEL_ACESSO");
        r.IdEvento = q.FieldByName("ID_EVENTO").AsString();
        r.Evento = q.FieldByName("EVENTO").AsString();
        r.Descricao = q.FieldByName("DESCRICAO_USUARIO").AsString();
        r.PadraoAlarme = q.FieldByName("PADRAO_ALARME").AsString();
        r.IdDispositivo = q.FieldByName("ID_DISPOSITIVO").AsString();
        r.Dispositivo = q.FieldByName("DISPOSITIVO").AsString();
        r.InstanciaExecucao = q.FieldByName("INSTANCIAEXECUCAO").AsString();
        r.OrigemEvento = q.FieldByName("ORIGEM_EVENTO").AsString();
        r.CodigoMacro = Int(q, "CODIGOMACRO");
        r.CodigoFuncao = Int(q, "CODIGOFUNCAO");
        r.CodigoCampo = Int(q, "CODIGOCAMPO");
        r.CodigoValor = Int(q, "CODIGOVALOR");
        r.CodigoTR = Int(q, "CODIGOTR");
        r.CodigoStatus = Int(q, "CODIGOSTATUS");
        r.Prioridade = Int(q, "PRIORIDADE");
        r.SalvarRelatorio = Flag(q, "ALARME_RELATORIO", "H");
        r.AlterarStatus = Flag(q, "ATIVAR_STATUS");
        r.Persistente = Flag(q, "PERSISTENTE");
        r.ValidaTodas = Flag(q, "VALIDAR_TODAS");
        r.NotificarAoValidar = Flag(q, "NOTIFICARVEICULO_AOVALIDAR");
        r.NotificarAoNaoValidar = Flag(q, "NOTIFICARVEICULO_AONAOVALIDAR");
        r.TextoAoValidar = q.FieldByName("TEXTO_AOVALIDAR").AsString();
        r.TextoAoNaoValidar = q.FieldByName("TEXTO_AONAOVALIDAR").AsString();
        r.EntidadeDentro = Flag(q, "ENTIDADE_DENTRO");
        r.EntidadeFora = Flag(q, "ENTIDADE_FORA");
        r.EntidadeEntrando = Flag(q, "ENTIDADE_ENTRANDO");
        r.EntidadeSaindo = Flag(q, "ENTIDADE_SAINDO");
        r.DistanciaCalculada = Flag(q, "DISTANCIA_CALCULADA");
        r.DistanciaFixa = Flag(q, "DISTANCIA_FIXA");
        r.DistanciaMaior = Flag(q, "DISTANCIA_MAIOR");
        r.DistanciaValor = Int(q, "DISTANCIA_VALOR");
        r.TempoSLA = Flag(q, "TEMPOTRANSCORRIDO_SLA");
        r.TempoFixo = Flag(q, "TEMPOTRANSCORRIDO_FIXO");
        r.TempoMaior = Flag(q, "TEMPOTRANSCORRIDO_MAIOR");
        // For this column and TEMPOLIMITE_VALOR, NULL leaves the default of ConfigRow in place
        // instead of going through a conversion to 0 as the integer columns do.
        if (!q.FieldByName("TEMPOTRANSCORRIDO_VALOR").IsNull())
          r.TempoValor = q.FieldByName("TEMPOTRANSCORRIDO_VALOR").AsDouble();
        r.LimiteSLA = Flag(q, "TEMPOLIMITE_SLA");
        r.LimiteFixo = Flag(q, "TEMPOLIMITE_FIXO");
        if (!q.FieldByName("TEMPOLIMITE_VALOR").IsNull())
          r.LimiteValor = q.FieldByName("TEMPOLIMITE_VALOR").AsDouble();
        r.DentroHorario = Flag(q, "PERIODO_DENTRO");
        r.ForaHorario = Flag(q, "PERIODO_FORA");
        r.ItinerarioTipo = Int(q, "ITINERARIO_TIPO");
        r.ItinerarioValor = Int(q, "ITINERARIO_VALOR");
        r.CumprimentoValor = Int(q, "CUMPRIMENTO_VALOR");
        r.TratamentoAutomatico = Flag(q, "TRATAMENTO_AUTOMATICO");
        rows.push_back(std::move(r));
      }
    }
    for (ConfigRow& r : rows) {
      // Either flag is enough, since inside and outside the schedule are judged against the same
      // periods.
      if (r.DentroHorario || r.ForaHorario) {
        DataSet p(database_.get(), transaction_.get(),
                  "SELECT P.INICIO, P.FIM, AEP.DOMINGO, AEP.SEGUNDA, AEP.TERCA, AEP.QUARTA, "
                  "AEP.QUINTA, AEP.SEXTA, AEP.SABADO FROM ALARMES_EVENTOS_PERIODOS AEP "
                  "JOIN PERIODOS P ON P.CODIGO = AEP.CODIGOPERIODO "
                  "WHERE AEP.CODIGOALARMEEVENTO = :CODIGOALARMEEVENTO AND P.APAGADO = 'F'");
        p.ParamByName("CODIGOALARMEEVENTO").SetInteger(r.Codigo);
        for (p.Open(); !p.Eof(); p.Next()) {
          // The week starts on Sunday: flags[0] is DOMINGO and flags[6] is SABADO. The flags are
          // passed on by position, so reordering this list would silently shift the days of every
          // period.
          const char* days[7] = {"DOMINGO", "SEGUNDA", "TERCA", "QUARTA",
                                 "QUINTA",  "SEXTA",   "SABADO"};
          bool flags[7];
          for (int i = 0; i < 7; ++i) flags[i] = Flag(p, days[i]);
          // A period that crosses midnight arrives with its start after its end: 22:00 to 06:00
          // becomes about 0.917 and 0.25. Nothing is swapped or split here, so whoever evaluates
          // the period sees the two values in that order.
          r.Periodos.emplace_back(TimeOfDay(p.FieldByName("INICIO").AsDateTime()),
                                  TimeOfDay(p.FieldByName("FIM").AsDateTime()), flags);
        }
      }
      if (r.EntidadeDentro || r.EntidadeFora || r.EntidadeEntrando || r.EntidadeSaindo) {
        DataSet e(database_.get(), transaction_.get(),
                  "SELECT CODIGO, CODIGOCATEGORIA, CODIGOSUBCATEGORIA, CODIGOTIPO, CODIGOSUBTIPO, "
                  "CODIGOVALOR, DISTANCIA FROM ALARMES_EVENTOS_ENTIDADES "
                  "WHERE CODIGOALARMESEVENTOS = :CODIGO AND APAGADO = 'F'");
        e.ParamByName("CODIGO").SetInteger(r.Codigo);
        // The seven arguments are all integers matched by position, so two swapped columns would
        // compile and go unnoticed. A NULL category, type or value becomes 0.
        for (e.Open(); !e.Eof(); e.Next())
          r.Entidades.emplace_back(Int(e, "CODIGO"), Int(e, "CODIGOCATEGORIA"),
                                   Int(e, "CODIGOSUBCATEGORIA"), Int(e, "CODIGOTIPO"),
                                   Int(e, "CODIGOSUBTIPO"), Int(e, "CODIGOVALOR"),
                                   Int(e, "DISTANCIA"));
      }
      // One relation table serves the distance, elapsed time and limit rules, and REGRA is kept
      // with each event to tell them apart. DistanciaMaior and TempoMaior do not trigger the read,
      // because they only qualify a rule that another flag switches on.
      if (r.DistanciaCalculada || r.DistanciaFixa || r.TempoSLA || r.TempoFixo || r.LimiteSLA ||
          r.LimiteFixo) {
        DataSet e(database_.get(), transaction_.get(),
                  "SELECT REGRA, CODIGOMACRO, CODIGOFUNCAO, CODIGOCAMPO, CODIGOVALOR, CODIGOTR "
                  "FROM ALARMES_EVENTOS_RELACAO WHERE CODIGOALARMEEVENTO = :CODIGOALARMEEVENTO");
        e.ParamByName("CODIGOALARMEEVENTO").SetInteger(r.Codigo);
        for (e.Open(); !e.Eof(); e.Next())
          r.EventosRelacao.push_back({Int(e, "CODIGOMACRO"), Int(e, "CODIGOFUNCAO"),
                                      Int(e, "CODIGOCAMPO"), Int(e, "CODIGOVALOR"),
                                      Int(e, "CODIGOTR"), e.FieldByName("REGRA").AsString()});
      }
    }
    return rows;
  });
}

// Opens no transaction of its own, so it has to be called from inside InTransactionScope, as
// FenceAreas and SectorAreas do. It collects the area codes first and then runs one coordinate
// query for each area, so a sector with four areas takes five queries.
std::vector<GPolygon> FirebirdRuleSource::AreaPolygons(int setor, const std::string& options,
                                                       bool with_ids) {
  std::vector<int> areas;
  {
    DataSet q(database_.get(), transaction_.get(),
              "SELECT SA.CODIGO FROM SETORES_AREAS SA JOIN SETORES S ON S.CODIGO = SA.CODIGOSETOR "
              "WHERE SA.CODIGOSETOR = :CODIGOSETOR");
    q.ParamByName("CODIGOSETOR").SetInteger(setor);
    for (q.Open(); !q.Eof(); q.Next()) areas.push_back(Int(q, "CODIGO"));
  }
  std::vector<GPolygon> polygons;
  for (int area : areas) {
    DataSet c(database_.get(), transaction_.get(),
              "SELECT LATITUDE, LONGITUDE FROM SETORES_AREAS_COORDENADAS "
              "WHERE CODIGOAREA = :CODIGOAREA");
    c.ParamByName("CODIGOAREA").SetInteger(area);
    common::QueryLatLngRows rows(c);
    // Each area adds a polygon even when it has no coordinate rows, so the result has as many
    // entries as the sector has areas.
    polygons.emplace_back(rows, options, &log_);
    if (with_ids) polygons.back().Id = area;
  }
  return polygons;
}

// Expands each area row of the fence into polygons: a sector gives one for each of its areas, a
// macro-sector exactly one. A fence with a sector of three areas and one macro-sector ends up with
// four. They keep the order of the rows, and AreaSet logs a hit by its position in that list.
std::vector<GPolygon> FirebirdRuleSource::FenceAreas(int cerca) {
  try {
    return InTransactionScope([&] {
      struct AreaRow {
        int setor, macro;
      };
      std::vector<AreaRow> rows;
      {
        DataSet q(database_.get(), transaction_.get(),
                  "SELECT CA.CODIGO, CA.CODIGOCERCA, CA.CODIGOSETOR, CA.CODIGOMACROSETOR "
                  "FROM CERCASELETRONICAS_AREAS CA WHERE CA.CODIGOCERCA = :CODIGOCERCA");
        q.ParamByName("CODIGOCERCA").SetInteger(cerca);
        for (q.Open(); !q.Eof(); q.Next())
          rows.push_back({Int(q, "CODIGOSETOR"), Int(q, "CODIGOMACROSETOR")});
      }
      std::vector<GPolygon> polygons;
      for (const AreaRow& row : rows) {
        // The sector wins if a row carries both codes. A NULL sector reads as 0 and falls through
        // to the macro-sector.
        if (row.setor != 0) {
          // The returned vector lives until the loop ends, so its polygons can be moved out
          // instead of copied.
          for (GPolygon& p : AreaPolygons(row.setor, "SETOR", true))
            polygons.push_back(std::move(p));
          continue;
        }
        DataSet c(database_.get(), transaction_.get(),
                  "SELECT LATITUDE, LONGITUDE FROM MACROSETORES_COORDENADAS "
                  "WHERE CODIGOMACROSETOR = :CODIGOMACROSETOR");
        c.ParamByName("CODIGOMACROSETOR").SetInteger(row.macro);
        common::QueryLatLngRows points(c);
        polygons.emplace_back(points, "MACRO", &log_);
        // Here Id is a macro-sector code, while the polygons from a sector carry an area code. The
        // codes come from different tables and may coincide, so Id alone does not tell which kind
        // a polygon is.
        polygons.back().Id = row.macro;
      }
      return polygons;
    });
  } catch (const std::exception& e) {
    // By now the scope has rolled back the transaction if it had started it. The error is logged
    // and then rethrown, so the caller also learns that the fence has no usable areas.
    log_.AdicionarErroCritico(e, "TCercaEletronica.Create", false);
    throw;
  }
}

// Unlike the polygons of a fence, these come back without the area code in Id.
std::vector<GPolygon> FirebirdRuleSource::SectorAreas(int setor) {
  return InTransactionScope([&] { return AreaPolygons(setor, "", false); });
}

// Turns the parameter rows of the command into one text whose lines are separated by a carriage
// return, with none at the end. It starts with TimeOut and TotalParametros, followed by five lines
// for each parameter. Two parameters therefore give TotalParametros=2 and twelve lines in all.
std::optional<AlertCommand> FirebirdRuleSource::DriverAlertCommand() {
  return InTransactionScope([&]() -> std::optional<AlertCommand> {
    DataSet q(database_.get(), transaction_.get(), kAlertCommandSql);
    q.ParamByName("IDENTIFICADOR").SetString("11");
    AlertCommand command;
    std::string timeout;
    std::vector<std::string> lines;
    int count = 0;
    for (q.Open(); !q.Eof(); q.Next()) {
      // These two columns belong to the command and repeat on each parameter row, so the first row
      // is enough.
      if (count == 0) {
        command.Codigo = Int(q, "CODIGO");
        timeout = q.FieldByName("TIMEOUT").AsString();
      }
      ++count;
      lines.push_back("ESCALA=" + q.FieldByName("ESCALA").AsString());
      lines.push_back("ARREDONDAMENTO=" + q.FieldByName("ARREDONDAMENTO").AsString());
      lines.push_back("TAMANHOBYTES=" + q.FieldByName("TAMANHOBYTES").AsString());
      lines.push_back("TIPO_CAMPO=" + q.FieldByName("TIPO_CAMPO").AsString());
      lines.push_back("VALOR=" + q.FieldByName("VALORFIXO").AsString());
    }
    if (count == 0) return std::nullopt;
    // The total stands ahead of the parameter lines but is known only after the last row, which is
    // why the lines were collected first.
    command.Parametros = "TimeOut=" + timeout + "\rTotalParametros=" + std::to_string(count);
    for (const std::string& line : lines) command.Parametros += "\r" + line;
    return command;
  });
}

// An unknown vehicle gives -1, while a known vehicle whose company is NULL gives 0.
int FirebirdRuleSource::CompanyOfVehicle(int veiculo) {
  return InTransactionScope([&] {
    DataSet q(database_.get(), transaction_.get(),
              "SELECT V.CODIGOEMPRESA FROM VEICULOS V WHERE V.CODIGO = :CODIGO");
    q.ParamByName("CODIGO").SetInteger(veiculo);
    q.Open();
    return q.Eof() ? -1 : Int(q, "CODIGOEMPRESA");
  });
}

// Chooses the stored procedure by kind and binds the same arguments to it. What codigo means
// depends on the kind: an operation, a reference type or one fixed reference. The meaning of Total
// changes too, being a CODIGO for kTipo and the procedure's TOTAL for the others.
ReferenceAnswer FirebirdRuleSource::Reference(ReferenceKind kind, int latitude, int longitude,
                                              int codigo, const std::string& matricula) {
  return InTransactionScope([&] {
    std::string sql;
    // Holds for the three kinds that ask by operation; kTipo and kFixa replace it. The name has to
    // match the placeholder in the chosen SQL, because the code is bound through it further down.
    const char* code_param = "CODIGOOPERACAO";
    switch (kind) {
      case ReferenceKind::kOperacao:
        sql = "SELECT TOTAL FROM COORDENADA_EM_REFERENCIA (:LATITUDE, :LONGITUDE, :CODIGOOPERACAO)";
        break;
      case ReferenceKind::kTipo:
        sql =
            "SELECT CODIGO, DESCRICAO FROM COORDENADA_EM_REFERENCIATIPO (:LATITUDE, :LONGITUDE, "
            ":CODIGOTIPO)";
        code_param = "CODIGOTIPO";
        break;
      case ReferenceKind::kFixa:
        sql =
            "SELECT TOTAL FROM COORDENADA_EM_REFERENCIAFIXA (:LATITUDE, :LONGITUDE, "
            ":CODIGOREFERENCIA)";
        code_param = "CODIGOREFERENCIA";
        break;
      case ReferenceKind::kColaborador:
        sql =
            "SELECT TOTAL FROM COORDENADA_EM_REF_COLABORADOR (:LATITUDE, :LONGITUDE, "
            ":CODIGOOPERACAO, :MATRICULA)";
        break;
      case ReferenceKind::kEncontro:
        sql =
            "SELECT TOTAL FROM COORDENADA_EM_REF_PONTOENCONTRO (:LATITUDE, :LONGITUDE, "
            ":CODIGOOPERACAO, :MATRICULA)";
        break;
    }
    DataSet q(database_.get(), transaction_.get(), sql);
    q.ParamByName("LATITUDE").SetInteger(latitude);
    q.ParamByName("LONGITUDE").SetInteger(longitude);
    q.ParamByName(code_param).SetInteger(codigo);
    // Only the kColaborador and kEncontro queries have this placeholder. FindParam gives null for
    // the others, and matricula is then ignored.
    if (platform::firebird::Param* m = q.FindParam("MATRICULA")) m->SetString(matricula);
    q.Open();
    ReferenceAnswer answer;
    // No row gives a default answer rather than an error.
    if (q.Eof()) return answer;
    // For this kind Total carries a code, so its size says nothing about how many references were
    // hit.
    if (kind == ReferenceKind::kTipo) {
      answer.Total = Int(q, "CODIGO");
      answer.Descricao = q.FieldByName("DESCRICAO").AsString();
    } else {
      answer.Total = Int(q, "TOTAL");
    }
    return answer;
  });
}

// Counts the points of a service order inside a square around the position, for one vehicle,
// matricula and execution date. The half side is Distancia * 9 in stored coordinate units:
// latitude -23550000 with Distancia 50 accepts -23550450 to -23549550, both ends included. Because
// it is a square, a point near a corner counts although it lies farther away than the half side.
int FirebirdRuleSource::ItineraryPoints(const ItineraryQuery& query) {
  return InTransactionScope([&] {
    DataSet q(
        database_.get(), transaction_.get(),
        "SELECT COUNT(TRO.CODIGO) AS TOTAL FROM TAB_REP_RESUMO TRR "
        "JOIN TAB_REP_OS TRO ON TRO.CODIGO_TAB_REP_RESUMO = TRR.CODIGO "
        "WHERE TRO.CODIGO_OS = :OS "
        "AND TRO.LATITUDE BETWEEN (CAST(:LATITUDE AS INTEGER) - (CAST(:DISTANCIA AS INTEGER) * 9)) "
        "AND (CAST(:LATITUDE AS INTEGER) + (CAST(:DISTANCIA AS INTEGER) * 9)) "
        "AND TRO.LONGITUDE BETWEEN (CAST(:LONGITUDE AS INTEGER) - (CAST(:DISTANCIA AS INTEGER) * "
        "9)) "
        "AND (CAST(:LONGITUDE AS INTEGER) + (CAST(:DISTANCIA AS INTEGER) * 9)) "
        "AND TRR.CODIGO_VEICULO = :CODIGOVEICULO AND TRR.MATRICULA = :MATRICULA "
        "AND TRR.DATA_EXECUCAO = :DATA_EXECUCAO");
    q.ParamByName("OS").SetString(query.OS);
    q.ParamByName("LATITUDE").SetInteger(query.Latitude);
    q.ParamByName("LONGITUDE").SetInteger(query.Longitude);
    // DISTANCIA occurs four times in the SQL but is set once by name. The casts there give the
    // server a type for parameters that take part in arithmetic.
    q.ParamByName("DISTANCIA").SetInteger(query.Distancia);
    q.ParamByName("CODIGOVEICULO").SetInteger(query.CodigoVeiculo);
    q.ParamByName("MATRICULA").SetString(query.Matricula);
    q.ParamByName("DATA_EXECUCAO").SetDateTime(query.DataExecucao);
    q.Open();
    return q.Eof() ? 0 : Int(q, "TOTAL");
  });
}

// Finds the sector in one of two ways. A given micro_area is looked up by its foreign key, and the
// vehicle and time are then not used. Without one, the sector comes from the periods recorded for
// the vehicle.
std::optional<int> FirebirdRuleSource::ActiveSector(int veiculo, const std::string& micro_area,
                                                    TDateTime data_hora) {
  return InTransactionScope([&]() -> std::optional<int> {
    if (!micro_area.empty()) {
      DataSet q(database_.get(), transaction_.get(),
                "SELECT S.CODIGO AS CODIGOSETOR FROM SETORES S "
                "JOIN MACROSETORES MS ON MS.CODIGO = S.CODIGOMACROSETOR AND MS.APAGADO = 'F' "
                "WHERE S.APAGADO = 'F' AND S.CHAVE_ESTRANGEIRA = :CHAVE_ESTRANGEIRA");
      q.ParamByName("CHAVE_ESTRANGEIRA").SetString(micro_area);
      q.Open();
      // A micro_area that matches no live sector ends the search here; the recorded periods are
      // not tried as a second choice.
      if (q.Eof()) return std::nullopt;
      return Int(q, "CODIGOSETOR");
    }
    // Both ends of a period count, and a period without an end is taken as still running. If
    // several match, the latest start wins: with 08:00 to 10:00 and an open one from 10:00, a
    // query at 10:00 returns the open one's sector.
    DataSet q(database_.get(), transaction_.get(),
              "SELECT FIRST 1 CODIGOSETOR, DATAHORA_INICIO, DATAHORA_FIM FROM SETORES_REALIZADOS "
              "WHERE CODIGOVEICULO = :CODIGOVEICULO "
              "AND ((DATAHORA_INICIO <= :DATAHORA AND DATAHORA_FIM >= :DATAHORA "
              "AND DATAHORA_FIM IS NOT NULL) "
              "OR (DATAHORA_INICIO <= :DATAHORA AND DATAHORA_FIM IS NULL)) "
              "AND CODIGOSETOR IS NOT NULL ORDER BY DATAHORA_INICIO DESC");
    q.ParamByName("CODIGOVEICULO").SetInteger(veiculo);
    q.ParamByName("DATAHORA").SetDateTime(data_hora);
    q.Open();
    if (q.Eof()) return std::nullopt;
    return Int(q, "CODIGOSETOR");
  });
}

// Returns the positions newest first, with both time limits included, so a caller that wants the
// route in driving order has to walk the list backwards.
std::vector<GLatLng> FirebirdRuleSource::History(int veiculo, int dispositivo, TDateTime inicio,
                                                 TDateTime fim) {
  return InTransactionScope([&] {
    DataSet q(database_.get(), transaction_.get(),
              "SELECT LATITUDE, LONGITUDE, DATAHORA FROM RASTREAMENTO_HISTORICO "
              "WHERE CODIGOVEICULO = :CODIGOVEICULO AND CODIGODISPOSITIVO = :CODIGODISPOSITIVO "
              "AND DATAHORA BETWEEN :DATAHORA_INICIO AND :DATAHORA_FIM ORDER BY DATAHORA DESC");
    q.ParamByName("CODIGOVEICULO").SetInteger(veiculo);
    q.ParamByName("CODIGODISPOSITIVO").SetInteger(dispositivo);
    q.ParamByName("DATAHORA_INICIO").SetDateTime(inicio);
    q.ParamByName("DATAHORA_FIM").SetDateTime(fim);
    common::QueryLatLngRows rows(q);
    std::vector<GLatLng> points;
    common::LatLngRow row;
    while (rows.Next(row)) {
      GLatLng p;
      // The stored integers are millionths of a degree: -23550520 becomes -23.55052. The divisor
      // is a floating-point number, so no decimals are lost to integer division.
      p.Lat = row.latitude / 1'000'000.0;
      p.Lng = row.longitude / 1'000'000.0;
      // A row without a time still yields a point, which then keeps the default DataHora.
      if (row.data_hora) p.DataHora = *row.data_hora;
      points.push_back(p);
    }
    return points;
  });
}

// Having no row is kept apart from a row with zero totals: the first gives nullopt, the second a
// value. CUMPRIDO is passed on as text and not interpreted here.
std::optional<SectorCompletion> FirebirdRuleSource::Completion(int veiculo, TDateTime data_hora) {
  return InTransactionScope([&]() -> std::optional<SectorCompletion> {
    DataSet q(database_.get(), transaction_.get(),
              "SELECT SCP.CODIGOSETOR, SCP.DATA_EXECUCAO, SCP.CODIGO_SETORES_CUMPRIMENTO, "
              "SCP.CUMPRIDO, SCP.TOTAL, SCP.TOTAL_VEICULOS "
              "FROM TOTAL_PACMANS_CUMPRIDO (:CODIGOVEICULO, :DATAHORA) SCP");
    q.ParamByName("CODIGOVEICULO").SetInteger(veiculo);
    q.ParamByName("DATAHORA").SetDateTime(data_hora);
    q.Open();
    if (q.Eof()) return std::nullopt;
    // The fields are filled by position and not in the order of the SELECT:
    // CODIGO_SETORES_CUMPRIMENTO comes last. Three of them are integers, so a swap would compile
    // without complaint.
    return SectorCompletion{q.FieldByName("CUMPRIDO").AsString(), Int(q, "TOTAL"),
                            Int(q, "TOTAL_VEICULOS"), Int(q, "CODIGO_SETORES_CUMPRIMENTO")};
  });
}

}  // namespace quorvel::processes
