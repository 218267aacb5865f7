/*
 * Runs the main data module's periodic SELECTs on a transaction lent by the caller. Both polls
 * start that transaction when it is not active and leave it active on return: the event poll
 * commits retaining, while the route poll leaves the commit to its caller. The helpers turn NULL
 * numbers and dates into zero or default values, so callers never have to tell a missing number
 * from a 0.
 */
#include "processes/frame/database_polls.h"

#include "platform/firebird/query.h"

namespace quorvel::processes {

namespace fb = platform::firebird;

namespace {

// The LEFT JOIN keeps events whose mobile device has no DISPOSITIVOS row; NUMERO_SERIE is then
// NULL. The comparison is strict, so a row stamped exactly at the mark is not read again.
constexpr const char* kSqlCollectorEvents =
    "SELECT T.CODIGO, T.CODIGOVEICULO, T.CODIGODISPOSITIVO, T.LATITUDE, T.LONGITUDE, T.DATAHORA, "
    "T.CODIGOFUNCAO, T.CODIGOCAMPO, T.CODIGOVALORVALIDO, T.TEMPOSLA, T.MATRICULA, T.SETOR, "
    "T.VALOR, T.CODIGO_DISPOSITIVO_MOBILE, T.CODIGOTR, T.TIPO_FUNCAO, T.CODIGO_OS, "
    "T.DATAHORA_INSERCAO, D.NUMERO_SERIE "
    "FROM TABELAS_BUFFER_PROCESSOS T "
    "LEFT JOIN DISPOSITIVOS D ON D.CODIGO = T.CODIGO_DISPOSITIVO_MOBILE "
    "WHERE T.DATAHORA_INSERCAO > :DATAHORA_ULTIMAINSERCAO ORDER BY T.CODIGO";

constexpr const char* kSqlGeocodeCount =
    "SELECT COUNT(*) AS TOTAL FROM ROTAS_TEMP WHERE AGUARDANDO_PROCESSAMENTO = 'T'";

constexpr const char* kSqlActivationCount =
    "SELECT COUNT(*) AS TOTAL FROM SETORES_ROTAS WHERE PROCESSADO = 'F' AND APAGADO = 'F' "
    "AND DATA_ATIVACAO <= :DATA";

int32_t IntegerOf(fb::DataSet& query, const char* column) {
  const fb::Field field = query.FieldByName(column);
  return field.IsNull() ? 0 : field.AsInteger();
}

platform::TDateTime DateOf(fb::DataSet& query, const char* column) {
  const fb::Field field = query.FieldByName(column);
  return field.IsNull() ? platform::TDateTime() : field.AsDateTime();
}

int64_t Total(fb::DataSet& query) {
  query.Open();
  const int64_t total = query.Eof() ? 0 : query.FieldByName("TOTAL").AsInt64();
  query.Close();
  return total;
}

}  // namespace

CollectorPoll LerEventosColetor(fb::Transaction& transaction, platform::TDateTime after,
                                const std::atomic<bool>& stop) {
  CollectorPoll poll;
  poll.high_water = after;
  if (!transaction.InTransaction()) transaction.Start();
  fb::DataSet query(nullptr, &transaction, kSqlCollectorEvents);
  query.ParamByName("DATAHORA_ULTIMAINSERCAO").SetDateTime(after);
  query.Open();
  // A stop leaves a partial list and a mark that covers only the rows read, so the caller must not
  // store that mark; verificarEventosColetor tests the same flag and drops the result.
  while (!query.Eof() && !stop.load()) {
    const platform::TDateTime inserted = DateOf(query, "DATAHORA_INSERCAO");
    // Rows arrive in CODIGO order, not insertion order, so the mark is a running maximum: 10:00:05
    // followed by 10:00:02 leaves 10:00:05.
    if (inserted > poll.high_water) poll.high_water = inserted;
    auto& e = poll.events.Add();
    e.Codigo = IntegerOf(query, "CODIGO");
    e.CodigoVeiculo = IntegerOf(query, "CODIGOVEICULO");
    e.CodigoDispositivo = IntegerOf(query, "CODIGODISPOSITIVO");
    e.Latitude = IntegerOf(query, "LATITUDE");
    e.Longitude = IntegerOf(query, "LONGITUDE");
    e.DataHora = DateOf(query, "DATAHORA");
    e.CodigoFuncao = IntegerOf(query, "CODIGOFUNCAO");
    e.CodigoCampo = IntegerOf(query, "CODIGOCAMPO");
    e.CodigoValorValido = IntegerOf(query, "CODIGOVALORVALIDO");
    e.TempoSLA = DateOf(query, "TEMPOSLA");
    e.Matricula = query.FieldByName("MATRICULA").AsString();
    e.Setor = query.FieldByName("SETOR").AsString();
    e.Valor = query.FieldByName("VALOR").AsString();
    e.SerieMobile = query.FieldByName("NUMERO_SERIE").AsString();
    e.CodigoMobile = IntegerOf(query, "CODIGO_DISPOSITIVO_MOBILE");
    e.CodigoTR = IntegerOf(query, "CODIGOTR");
    e.TipoFuncao = IntegerOf(query, "TIPO_FUNCAO");
    e.CodigoOS = query.FieldByName("CODIGO_OS").AsString();
    query.Next();
  }
  query.Close();
  if (transaction.InTransaction()) transaction.CommitRetaining();
  return poll;
}

bool RotasComTrabalho(fb::Transaction& transaction, platform::TDateTime now) {
  if (!transaction.InTransaction()) transaction.Start();
  fb::DataSet geocode(nullptr, &transaction, kSqlGeocodeCount);
  // Pending geocoding alone settles the answer; the activation count runs only when this total is
  // not above 0.
  if (Total(geocode) > 0) return true;
  fb::DataSet activation(nullptr, &transaction, kSqlActivationCount);
  activation.ParamByName("DATA").SetDateTime(now);
  return Total(activation) > 0;
}

}  // namespace quorvel::processes
