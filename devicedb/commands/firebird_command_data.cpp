/*
 * Reads the command builder's data from Firebird with fixed SQL texts whose values are bound as
 * named parameters. A query method gets its prepared data set from Statement, binds the
 * parameters, opens it, copies the rows into plain structs and closes it again, so no cursor stays
 * open after a normal return. Statements are kept by SQL text and shared between calls, which is
 * why a result must be read completely before the same query is run again. Single-row queries take
 * the first row of an ordered result and return an empty optional when there is none. Definitions
 * joined with their parameters go through FirstJoinedDefinition, which depends on the row order of
 * its callers.
 */
#include "devicedb/commands/firebird_command_data.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;

namespace {

// Keeps NULL apart from an empty string, which matters where NULL selects a default, as with the
// time-out in DefinitionTextA.
std::optional<std::string> OptionalText(const fb::Field& field) {
  if (field.IsNull()) return std::nullopt;
  return field.AsString();
}

std::optional<int32_t> OptionalInteger(const fb::Field& field) {
  if (field.IsNull()) return std::nullopt;
  return field.AsInteger();
}

// Copies the current row without moving the cursor. It needs the columns of kParameterColumns in
// the result, and of these only the size keeps its NULL.
DefinitionParameter ParameterOf(fb::DataSet& q) {
  DefinitionParameter p;
  p.ESCALA = q.FieldByName("ESCALA").AsString();
  p.ARREDONDAMENTO = q.FieldByName("ARREDONDAMENTO").AsString();
  p.TAMANHOBYTES = OptionalInteger(q.FieldByName("TAMANHOBYTES"));
  p.TIPO_CAMPO = q.FieldByName("TIPO_CAMPO").AsString();
  p.VALORFIXO = q.FieldByName("VALORFIXO").AsString();
  return p;
}

// Runs a query of CODIGO_CG_DISPOSITIVO and VALOR rows.
std::vector<ConfigurationValue> ConfigurationValuesOf(fb::DataSet& q) {
  // The caller must have bound the parameters already, since the query is opened here. Rows keep
  // the order of the query.
  std::vector<ConfigurationValue> out;
  for (q.Open(); !q.Eof(); q.Next())
    out.push_back({q.FieldByName("CODIGO_CG_DISPOSITIVO").AsInteger(),
                   q.FieldByName("VALOR").AsString()});
  q.Close();
  return out;
}

// The alias DCP must name the parameter table in any query that uses this list, and the column
// names must stay those that ParameterOf looks up.
constexpr const char* kParameterColumns =
    "DCP.ESCALA, DCP.ARREDONDAMENTO, DCP.TAMANHOBYTES, DCP.TIPO_CAMPO, DCP.VALORFIXO";

// A command definition joined with its parameters; each query adds its own conditions.
const std::string kJoinedDefinitionHead =
    std::string("SELECT DC.CODIGO AS CODIGOCOMANDO, DC.DESCRICAO, DC.IDENTIFICADOR, "
                "DC.TIMEOUT_RECONEXAO, ") +
    kParameterColumns +
    " FROM DISPOSITIVOS_COMANDOS DC "
    "JOIN DISPOSITIVOS_COMANDOS_PARAM DCP ON DCP.CODIGODISPOSITIVOCOMANDO = DC.CODIGO "
    "AND DCP.APAGADO = 'F' ";

}  // namespace

// Nothing is prepared here; a statement is created and prepared the first time its SQL text is
// requested.
FirebirdCommandData::FirebirdCommandData(fb::Database* database, fb::Transaction& transaction)
    : database_(database), transaction_(transaction) {}

// Returns the one data set kept for this SQL text, closed and without parameter values. Callers
// must therefore bind every parameter again on each call, and must not hold the result across
// another call with the same text, which would close their cursor.
fb::DataSet& FirebirdCommandData::Statement(const std::string& sql) {
  auto& statement = statements_[sql];
  if (!statement) {
    statement = std::make_unique<fb::DataSet>(database_, &transaction_, sql);
    statement->Prepare();
  }
  // A call that threw between Open and Close leaves its cursor open; closing it here lets the
  // statement be used again.
  if (statement->IsOpen()) statement->Close();
  statement->ClearParams();
  return *statement;
}

// Needs rows sorted by definition code first, then by parameter position. Because the parameters
// are inner-joined, a definition with no matching parameter yields no row: it is passed over in
// favour of the next code, or the result is empty.
std::optional<CommandDefinition> FirebirdCommandData::FirstJoinedDefinition(fb::DataSet& q) {
  q.Open();
  if (q.Eof()) {
    q.Close();
    return std::nullopt;
  }
  CommandDefinition d;
  d.CODIGO = q.FieldByName("CODIGOCOMANDO").AsInteger();
  d.DESCRICAO = q.FieldByName("DESCRICAO").AsString();
  d.IDENTIFICADOR = q.FieldByName("IDENTIFICADOR").AsString();
  d.TIMEOUT_RECONEXAO = OptionalText(q.FieldByName("TIMEOUT_RECONEXAO"));
  // The definition columns repeat on each row, so a change of code ends the definition. Rows with
  // codes 5, 5, 8 give definition 5 with two parameters, and 8 is not read.
  for (; !q.Eof() && q.FieldByName("CODIGOCOMANDO").AsInteger() == d.CODIGO; q.Next())
    d.parameters.push_back(ParameterOf(q));
  q.Close();
  return d;
}

// Each call takes a new number by stepping the generator by 1. RDB$DATABASE holds exactly one row,
// so the generator advances once and no end-of-data test is needed. Firebird generators stand
// outside transaction control: a rollback does not give the number back, and gaps in the codes are
// normal.
int32_t FirebirdCommandData::NextCommandCode() {
  auto& q = Statement("SELECT GEN_ID(GEN_COMANDOS_DISPOSITIVOS, 1) AS CODIGO FROM RDB$DATABASE");
  q.Open();
  const int32_t code = static_cast<int32_t>(q.FieldByName("CODIGO").AsInt64());
  q.Close();
  return code;
}

// The SQL text grows with the conditions that are set, so each combination becomes a prepared
// statement of its own, at most eight. Unlike the joined queries, this one also finds a definition
// that has no parameters; the list stays empty, and DefinitionParameters fetches it by CODIGO.
std::optional<CommandDefinition> FirebirdCommandData::FindDefinition(const DefinitionFilter& f) {
  std::string sql =
      "SELECT DC.CODIGO, DC.DESCRICAO, DC.IDENTIFICADOR, DC.TIMEOUT_RECONEXAO "
      "FROM DISPOSITIVOS_COMANDOS DC "
      "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = DC.CODIGOTIPODISPOSITIVO "
      "JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA "
      "WHERE DC.RESPOSTACOMANDO = :RESPOSTACOMANDO AND DC.APAGADO = 'F' AND DC.INATIVO = 'F' "
      "AND TD.APAGADO = 'F' AND T.APAGADO = 'F'";
  // These three tests must match the three around the bindings below, as a parameter exists in the
  // text only when its condition was added.
  if (f.technology) sql += " AND T.IDENTIFICADOR = :TECNOLOGIA";
  if (f.device_type) sql += " AND TD.IDENTIFICADOR = :TIPO";
  if (f.command_identifier) sql += " AND DC.IDENTIFICADOR = :COMANDO";
  sql += " ORDER BY DC.CODIGO";
  auto& q = Statement(sql);
  q.ParamByName("RESPOSTACOMANDO").SetString(f.resposta_comando);
  if (f.technology) q.ParamByName("TECNOLOGIA").SetString(*f.technology);
  if (f.device_type) q.ParamByName("TIPO").SetString(*f.device_type);
  if (f.command_identifier) q.ParamByName("COMANDO").SetString(*f.command_identifier);
  q.Open();
  std::optional<CommandDefinition> d;
  // Ordering by code makes the first row the lowest matching definition; further matches are
  // ignored.
  if (!q.Eof()) {
    d.emplace();
    d->CODIGO = q.FieldByName("CODIGO").AsInteger();
    d->DESCRICAO = q.FieldByName("DESCRICAO").AsString();
    d->IDENTIFICADOR = q.FieldByName("IDENTIFICADOR").AsString();
    d->TIMEOUT_RECONEXAO = OptionalText(q.FieldByName("TIMEOUT_RECONEXAO"));
  }
  q.Close();
  return d;
}

// Deleted and inactive parameters are left out. CODIGO breaks ties between equal positions, so the
// order is the same on each call.
std::vector<DefinitionParameter> FirebirdCommandData::DefinitionParameters(int32_t definition) {
  auto& q = Statement(std::string("SELECT ") + kParameterColumns +
                      " FROM DISPOSITIVOS_COMANDOS_PARAM DCP "
                      "WHERE DCP.CODIGODISPOSITIVOCOMANDO = :CODIGO AND DCP.APAGADO = 'F' "
                      "AND DCP.INATIVO = 'F' ORDER BY DCP.POSICAO, DCP.CODIGO");
  q.ParamByName("CODIGO").SetInteger(definition);
  std::vector<DefinitionParameter> out;
  for (q.Open(); !q.Eof(); q.Next()) out.push_back(ParameterOf(q));
  q.Close();
  return out;
}

// The head ends inside the ON clause of the parameter join, so the text appended first must go on
// with AND or start a new JOIN. Here it narrows the join to active parameters before the device
// type is joined.
std::optional<CommandDefinition> FirebirdCommandData::MacroQueryDefinition() {
  auto& q = Statement(
      kJoinedDefinitionHead +
      "AND DCP.INATIVO = 'F' "
      "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = DC.CODIGOTIPODISPOSITIVO "
      "WHERE DC.APAGADO = 'F' AND TD.IDENTIFICADOR = '10' AND DC.IDENTIFICADOR = '297' "
      "ORDER BY DC.CODIGO, DCP.POSICAO, DCP.CODIGO");
  return FirstJoinedDefinition(q);
}

// The inner joins decide whether a device is found at all: it needs a link that is not removed, a
// vehicle and a configuration group that are not deleted, and a '$51' item for its type. Values
// and odometer are left-joined, so their absence only leaves defaults. COALESCE skips NULL alone:
// a NULL vehicle value with a group value of '512' gives '512', while an empty vehicle text would
// still win over the group's. The subquery picks the odometer row with the highest code.
std::optional<CalibrationDevice> FirebirdCommandData::FindCalibrationDevice(
    const std::string& serial) {
  auto& q = Statement(
      "SELECT D.CODIGO AS CODIGODISPOSITIVO, V.CODIGO AS CODIGOVEICULO, "
      "COALESCE(VCG.VALOR, CCG.VALOR, TCG.VALORFIXO) AS FATORK, "
      "COALESCE(VH.HODOMETRO, -1) AS HODOMETRO, VH.PULSOS_ACUMULADOS "
      "FROM DISPOSITIVOS D "
      "JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGODISPOSITIVO = D.CODIGO AND VD.REMOVIDO = 'F' "
      "JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO AND V.APAGADO = 'F' "
      "JOIN TIPOS_DISPOSITIVOS_CG TCG ON TCG.CODIGOTIPO_DISPOSITIVO = D.CODIGOTIPODISPOSITIVO "
      "AND TCG.IDENTIFICAO = '$51' "
      "JOIN CG_GERAL CG ON CG.CODIGO = V.CODIGO_GRUPO_CG AND CG.APAGADO = 'F' "
      "LEFT JOIN CG_GERAL_GRUPOS CCG ON CCG.CODIGO_CG_GERAL = CG.CODIGO "
      "AND CCG.CODIGO_CG_DISPOSITIVO = TCG.CODIGO AND CCG.ATIVO = 'T' "
      "LEFT JOIN VEICULOS_CG VCG ON VCG.CODIGO_VEICULO = V.CODIGO "
      "AND VCG.CODIGO_CG_DISPOSITIVO = TCG.CODIGO AND VCG.ATIVO = 'T' "
      "LEFT JOIN VEICULOS_HODOMETRO VH ON VH.CODIGOVEICULO = V.CODIGO AND VH.CODIGO = "
      "(SELECT MAX(H.CODIGO) FROM VEICULOS_HODOMETRO H WHERE H.CODIGOVEICULO = V.CODIGO) "
      "WHERE D.NUMERO_SERIE = :NUMERO_SERIE AND D.APAGADO = 'F' "
      "ORDER BY D.CODIGO, VD.CODIGO");
  q.ParamByName("NUMERO_SERIE").SetString(serial);
  q.Open();
  std::optional<CalibrationDevice> d;
  if (!q.Eof()) {
    d.emplace();
    d->CODIGODISPOSITIVO = q.FieldByName("CODIGODISPOSITIVO").AsInteger();
    d->CODIGOVEICULO = q.FieldByName("CODIGOVEICULO").AsInteger();
    d->FATORK = OptionalText(q.FieldByName("FATORK"));
    d->HODOMETRO = q.FieldByName("HODOMETRO").AsInt64();
    // NULL here means either no odometer row or a row without a pulse count; both leave the field
    // empty. HODOMETRO needs no such test because the query already turned NULL into -1.
    if (!q.FieldByName("PULSOS_ACUMULADOS").IsNull())
      d->PULSOS_ACUMULADOS = q.FieldByName("PULSOS_ACUMULADOS").AsInt64();
  }
  q.Close();
  return d;
}

// Compares the type code in the definition itself, so the device type table is not joined, while
// MacroQueryDefinition goes through the type's IDENTIFICADOR.
std::optional<CommandDefinition> FirebirdCommandData::CalibrationDefinition() {
  auto& q = Statement(
      kJoinedDefinitionHead +
      "AND DCP.INATIVO = 'F' "
      "WHERE DC.RESPOSTACOMANDO = 'CAL' AND DC.APAGADO = 'F' AND DC.CODIGOTIPODISPOSITIVO = 1 "
      "ORDER BY DC.CODIGO, DCP.POSICAO, DCP.CODIGO");
  return FirstJoinedDefinition(q);
}

// The result has three cases: empty when no tracker device with this serial and technology exists,
// a device without a command code, and a device with one. The command condition stands in the ON
// clause of the left join for this reason; in WHERE it would drop the device row and merge the
// first two cases.
std::optional<PendingTarget> FirebirdCommandData::FindPendingTarget(const std::string& serial,
                                                                    const std::string& technology,
                                                                    const std::string& command) {
  auto& q = Statement(
      "SELECT D.CODIGO AS CODIGODISPOSITIVO, DC.CODIGO AS CODIGOCOMANDO, TD.RASTREADOR "
      "FROM DISPOSITIVOS D "
      "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.RASTREADOR = 'T' "
      "JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA AND T.IDENTIFICADOR = :TECNOLOGIA "
      "LEFT JOIN DISPOSITIVOS_COMANDOS DC ON DC.CODIGOTIPODISPOSITIVO = TD.CODIGO "
      "AND DC.IDENTIFICADOR = :COMANDO "
      "WHERE D.APAGADO = 'F' AND D.NUMERO_SERIE = :NUMERO_SERIE "
      "ORDER BY D.CODIGO, DC.CODIGO");
  q.ParamByName("NUMERO_SERIE").SetString(serial);
  q.ParamByName("TECNOLOGIA").SetString(technology);
  q.ParamByName("COMANDO").SetString(command);
  q.Open();
  std::optional<PendingTarget> t;
  if (!q.Eof()) {
    t.emplace();
    t->CODIGODISPOSITIVO = q.FieldByName("CODIGODISPOSITIVO").AsInteger();
    // With several definitions of the same identifier, the ordering makes this the lowest code.
    t->CODIGOCOMANDO = OptionalInteger(q.FieldByName("CODIGOCOMANDO"));
  }
  q.Close();
  return t;
}

// The test for active parameters stands in WHERE here; with inner joins it selects the same rows
// as in the ON clause of the other joined queries.
std::optional<CommandDefinition> FirebirdCommandData::SpecialCommands(
    const std::string& device_type) {
  auto& q = Statement(
      kJoinedDefinitionHead +
      "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = DC.CODIGOTIPODISPOSITIVO "
      "WHERE DC.RESPOSTACOMANDO = 'AEV' AND DC.APAGADO = 'F' AND TD.IDENTIFICADOR = :TIPO "
      "AND DCP.INATIVO = 'F' "
      "ORDER BY DC.CODIGO, DCP.POSICAO, DCP.CODIGO");
  q.ParamByName("TIPO").SetString(device_type);
  return FirstJoinedDefinition(q);
}

// CURRENT_DATE - 1 is the start of yesterday, not 24 hours ago: at 15:00 on the 10th, requests
// from 00:00 on the 9th onwards count. The window is thus between one and two days long, depending
// on the time of day. One row is enough to answer, so the query stops at the first.
bool FirebirdCommandData::RecentConfigurationCommand(int32_t device,
                                                     const std::string& device_type) {
  auto& q = Statement(
      "SELECT FIRST 1 CODIGO FROM COMANDOS_DISPOSITIVOS "
      "WHERE STATUS IN ('P', 'C', 'E') AND DATAHORA_PEDIDO >= CURRENT_DATE - 1 "
      "AND CODIGODISPOSITIVO = :CODIGODISPOSITIVO AND IDENTIFICADOR_DISPOSITIVO = :TIPO "
      "AND IDENTIFICADOR_TECNOLOGIA = '10' AND IDENTIFICADOR_COMANDO = '256'");
  q.ParamByName("CODIGODISPOSITIVO").SetInteger(device);
  q.ParamByName("TIPO").SetString(device_type);
  q.Open();
  const bool found = !q.Eof();
  q.Close();
  return found;
}

// Returns the items that group and vehicle values refer to: their CODIGO_CG_DISPOSITIVO holds an
// item's CODIGO. The table spells its column IDENTIFICAO, and the alias gives it the name that is
// read below. Items sort by that identifier before their position.
std::vector<ConfigurationItem> FirebirdCommandData::ConfigurationItems(
    const std::string& device_type) {
  auto& q = Statement(
      "SELECT CG.CODIGO, CG.IDENTIFICAO AS IDENTIFICACAO, CG.TIPO_CAMPO, CG.ESCALA, "
      "CG.ARREDONDAMENTO, CG.TAMANHOBYTES, CG.VALORFIXO "
      "FROM TIPOS_DISPOSITIVOS_CG CG "
      "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = CG.CODIGOTIPO_DISPOSITIVO "
      "WHERE TD.IDENTIFICADOR = :TIPO "
      "ORDER BY CG.CODIGOTIPO_DISPOSITIVO, CG.IDENTIFICAO, CG.POSICAO, CG.CODIGO");
  q.ParamByName("TIPO").SetString(device_type);
  std::vector<ConfigurationItem> out;
  for (q.Open(); !q.Eof(); q.Next()) {
    ConfigurationItem item;
    item.CODIGO = q.FieldByName("CODIGO").AsInteger();
    item.IDENTIFICACAO = q.FieldByName("IDENTIFICACAO").AsString();
    item.TIPO_CAMPO = q.FieldByName("TIPO_CAMPO").AsString();
    item.ESCALA = q.FieldByName("ESCALA").AsString();
    item.ARREDONDAMENTO = q.FieldByName("ARREDONDAMENTO").AsString();
    item.TAMANHOBYTES = OptionalInteger(q.FieldByName("TAMANHOBYTES"));
    item.VALORFIXO = q.FieldByName("VALORFIXO").AsString();
    out.push_back(std::move(item));
  }
  q.Close();
  return out;
}

// Only active values are returned, in order of their own code and not of the items. Several values
// for one item would all appear, the highest code last.
std::vector<ConfigurationValue> FirebirdCommandData::GroupValues(int32_t group) {
  auto& q = Statement(
      "SELECT CODIGO_CG_DISPOSITIVO, VALOR FROM CG_GERAL_GRUPOS "
      "WHERE CODIGO_CG_GERAL = :GRUPO AND ATIVO = 'T' ORDER BY CODIGO");
  q.ParamByName("GRUPO").SetInteger(group);
  return ConfigurationValuesOf(q);
}

// Has the same shape as GroupValues, so a caller can lay the vehicle's values over the group's by
// item code. A vehicle without values of its own gives an empty list.
std::vector<ConfigurationValue> FirebirdCommandData::VehicleValues(int32_t vehicle) {
  auto& q = Statement(
      "SELECT VCG.CODIGO_CG_DISPOSITIVO, VCG.VALOR, V.PLACA FROM VEICULOS_CG VCG "
      "JOIN VEICULOS V ON V.CODIGO = VCG.CODIGO_VEICULO "
      "WHERE VCG.CODIGO_VEICULO = :VEICULO AND VCG.ATIVO = 'T' ORDER BY VCG.CODIGO");
  q.ParamByName("VEICULO").SetInteger(vehicle);
  return ConfigurationValuesOf(q);
}

namespace {

// Shared from FROM up to the '$51' item of the device's type, ending in a blank so that more joins
// can follow directly. Callers add their own join to VEICULOS_CG, which decides what a missing
// vehicle value does.
constexpr const char* kVehicleFactorJoins =
    "FROM VEICULOS V "
    "JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGOVEICULO = V.CODIGO AND VD.REMOVIDO = 'F' "
    "AND VD.CODIGOAVLS = 0 "
    "JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO AND D.APAGADO = 'F' "
    "JOIN TIPOS_DISPOSITIVOS_CG TCG ON TCG.CODIGOTIPO_DISPOSITIVO = D.CODIGOTIPODISPOSITIVO "
    "AND TCG.IDENTIFICAO = '$51' ";

}  // namespace

// The vehicle's '$51' value is divided by 256, so '512' gives 2.0. The left join and COALESCE turn
// a missing value into 0 while the plate is still returned; the group's value is not consulted.
// The cast needs VALOR to be integer text. The result is empty only when the vehicle, its link,
// device or item finds no row.
std::optional<PlateAndFactor> FirebirdCommandData::VehiclePlateAndFactor(int32_t vehicle) {
  auto& q = Statement(
      std::string("SELECT V.PLACA, COALESCE(CAST(VCG.VALOR AS INTEGER), 0) / 256.000 "
                  "AS FATORCALIBRAGEM ") +
      kVehicleFactorJoins +
      "LEFT JOIN VEICULOS_CG VCG ON VCG.CODIGO_VEICULO = V.CODIGO "
      "AND VCG.CODIGO_CG_DISPOSITIVO = TCG.CODIGO AND VCG.ATIVO = 'T' "
      "WHERE V.CODIGO = :VEICULO AND V.APAGADO = 'F' ORDER BY VD.CODIGO, VCG.CODIGO");
  q.ParamByName("VEICULO").SetInteger(vehicle);
  q.Open();
  std::optional<PlateAndFactor> out;
  if (!q.Eof()) {
    out.emplace();
    out->PLACA = q.FieldByName("PLACA").AsString();
    out->FATORCALIBRAGEM = q.FieldByName("FATORCALIBRAGEM").AsDouble();
  }
  q.Close();
  return out;
}

// A table name cannot be a bound parameter, so it is chosen from two fixed texts, and each kind
// gets its own prepared statement. A band with a NULL VALOR stays in the list with an empty value.
std::vector<GroupBand> FirebirdCommandData::GroupBands(int32_t group, BandKind kind) {
  auto& q = Statement(std::string("SELECT CODIGO, VALOR FROM ") +
                      (kind == BandKind::kSpeed ? "CG_GERAL_FAIXAVELOCIDADE"
                                                : "CG_GERAL_FAIXAGIROMOTOR") +
                      " WHERE CODIGO_CG_GERAL = :GRUPO ORDER BY CODIGO");
  q.ParamByName("GRUPO").SetInteger(group);
  std::vector<GroupBand> out;
  for (q.Open(); !q.Eof(); q.Next())
    out.push_back({q.FieldByName("CODIGO").AsInteger(), OptionalInteger(q.FieldByName("VALOR"))});
  q.Close();
  return out;
}

std::vector<VehicleBand> FirebirdCommandData::VehicleBands(int32_t vehicle, BandKind kind) {
  auto& q = Statement(std::string("SELECT CODIGO, CODIGOVEICULO, DESCRICAO, VALOR, "
                                  "CODIGO_FAIXA_GRUPO_CG FROM ") +
                      (kind == BandKind::kSpeed ? "VEICULOS_FAIXAVELOCIDADE"
                                                : "VEICULOS_FAIXAGIROMOTOR") +
                      " WHERE CODIGOVEICULO = :VEICULO ORDER BY CODIGO");
  q.ParamByName("VEICULO").SetInteger(vehicle);
  std::vector<VehicleBand> out;
  for (q.Open(); !q.Eof(); q.Next()) {
    // A band without a group band code has nothing to attach to and is left out. The loop header
    // still advances the cursor on continue.
    if (q.FieldByName("CODIGO_FAIXA_GRUPO_CG").IsNull()) continue;
    out.push_back({q.FieldByName("CODIGO_FAIXA_GRUPO_CG").AsInteger(),
                   OptionalInteger(q.FieldByName("VALOR"))});
  }
  q.Close();
  return out;
}

// Divides 921600 by the vehicle's '$51' value: '256' gives 3600 and '512' gives 1800. Here
// VEICULOS_CG is inner-joined, so a vehicle without an active value gives an empty result, where
// VehiclePlateAndFactor gives 0. A NULL VALOR is empty too. The value must be numeric text other
// than zero for the division to work.
std::optional<int32_t> FirebirdCommandData::SpeedFactor(int32_t vehicle) {
  auto& q = Statement(
      std::string("SELECT CAST(921600 / CAST(VCG.VALOR AS NUMERIC(15, 3)) AS INTEGER) AS FATOR ") +
      kVehicleFactorJoins +
      "JOIN CG_GERAL CG ON CG.CODIGO = V.CODIGO_GRUPO_CG AND CG.APAGADO = 'F' "
      "JOIN VEICULOS_CG VCG ON VCG.CODIGO_VEICULO = V.CODIGO "
      "AND VCG.CODIGO_CG_DISPOSITIVO = TCG.CODIGO AND VCG.ATIVO = 'T' "
      "WHERE V.CODIGO = :VEICULO AND V.APAGADO = 'F' ORDER BY VD.CODIGO, VCG.CODIGO");
  q.ParamByName("VEICULO").SetInteger(vehicle);
  q.Open();
  std::optional<int32_t> out;
  if (!q.Eof()) out = OptionalInteger(q.FieldByName("FATOR"));
  q.Close();
  return out;
}

// Runs the same selection three times with different conditions and marks each row with the letter
// of its condition. An event can therefore come back under several letters: with ALARME 1 and
// ALARME_RELATORIO 'H' it appears as both "E" and "H". DISTINCT removes repeats only within one
// letter, such as an event reached through two alarms.
std::vector<AlarmPatternRow> FirebirdCommandData::AlarmPattern(int32_t vehicle, int32_t device,
                                                               const std::string& device_type) {
  auto selection = [](const char* condition, const char* letter) {
    // Condition and letter are spliced into the SQL and must stay fixed texts from this method;
    // the caller's values go in as parameters. The parentheses around the condition are needed
    // because the "E" one contains OR, which binds weaker than AND and would otherwise let rows of
    // other vehicles through.
    return std::string("SELECT DISTINCT DE.IDENTIFICADOR, DE.CODIGOTIPODISPOSITIVO, '") + letter +
           "' AS TIPO_ALARMES FROM GRUPOSCONTROLE_VEICULOS GC "
           "JOIN ALARMES A ON A.CODIGO = GC.CODIGOALARMES AND A.APAGADO = 'F' "
           "JOIN ALARMES_EVENTOS AE ON AE.CODIGOALARME = A.CODIGO "
           "JOIN DISPOSITIVOS_EVENTOS DE ON DE.CODIGO = AE.CODIGOEVENTO AND DE.APAGADO = 'F' "
           "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = DE.CODIGOTIPODISPOSITIVO "
           "AND TD.IDENTIFICADOR = :TIPO "
           "JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGOVEICULO = GC.CODIGOVEICULO "
           "AND VD.REMOVIDO = 'F' "
           "JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO "
           "AND D.CODIGOTIPODISPOSITIVO = DE.CODIGOTIPODISPOSITIVO "
           "WHERE GC.CODIGOVEICULO = :VEICULO AND GC.CODIGODISPOSITIVO = :DISPOSITIVO AND (" +
           condition + ")";
  };
  auto& q = Statement(selection("AE.ALARME > 0 OR AE.ALARME_RELATORIO = 'E'", "E") +
                      " UNION ALL " + selection("AE.ALARME_RELATORIO = 'H'", "H") +
                      " UNION ALL " + selection("AE.ATIVAR_STATUS = 'T'", "S"));
  // Each name occurs once in every selection, so three times in the whole text, and is set once by
  // name.
  q.ParamByName("VEICULO").SetInteger(vehicle);
  q.ParamByName("DISPOSITIVO").SetInteger(device);
  q.ParamByName("TIPO").SetString(device_type);
  std::vector<AlarmPatternRow> out;
  for (q.Open(); !q.Eof(); q.Next())
    out.push_back({q.FieldByName("IDENTIFICADOR").AsString(),
                   q.FieldByName("TIPO_ALARMES").AsString()});
  q.Close();
  return out;
}

}  // namespace quorvel::devicedb
