/*
 * Turns the table calls of a function script into the metadata and record texts for a terminal,
 * storing rows on the way. BuildDynamicTables looks for the two call names and runs PlainTables,
 * then Itinerary. Both read the table definitions of the macro's tree, render a definition's
 * script with the macro's values and run the resulting SELECT, while parsing, grouping and text
 * layout are left to the rules functions. Query results are copied into plain rows before those
 * rules see them. DynamicTableCommand wraps a finished text in a command for the vehicle.
 */
#include "devicedb/processors/dynamic_table.h"
#include "devicedb/processors/processor_text.h"

#include <fmt/format.h>

#include <set>
#include <stdexcept>
#include <utility>

#include "devicedb/processors/macro_rules.h"
#include "devicedb/processors/macro_script.h"
#include "devicedb/processors/macro_script_runner.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;
using common::TLogLevel;
using contracts::Mobile_Intf::TMobile;

namespace {

// VERSAO and CRC together pick the macro. The status table is joined from the left, so a node
// without a status still comes back, while the inner join to MACROS_TABELA_DINAMICA drops nodes
// without a table definition. The order by CODIGO decides which definition Itinerary takes.
const char* const kSqlDefinitions =
    "SELECT MA.CODIGO, MA.POSICAO, MTD.SCRIPT_SQL_TECLADO, MTD.SCRIPT_SQL_PND, MTD.MODELO,"
    " MTD.TIPO, MTD.NIVEL, MTD.VISUALIZACAO_CIRCULAR, MTD.EXECUCAO_IMEDIATA, MTD.EXIGE_SEQUENCIA"
    " FROM MACROS M"
    " JOIN MACROS_ARVORE MA ON MA.CODIGO_MACRO = M.CODIGO AND MA.APAGADO = 'F'"
    " LEFT JOIN OPERACOES_STATUS_SETORES OSS ON OSS.CODIGO = MA.STATUS"
    " JOIN MACROS_TABELA_DINAMICA MTD ON MTD.CODIGO_MACRO_ARVORE = MA.CODIGO"
    " WHERE M.VERSAO = :VERSAO AND M.CRC = :CRC AND MA.TIPO = 'C' ORDER BY MA.CODIGO";

const char* const kSqlInsertMetadata =
    "INSERT INTO TABELAS_DINAMICAS (CODIGO, CODIGO_VEICULO, CODIGO_DISPOSITIVO, POSICAO, TIPO,"
    " MODELO, NIVEL, DATAHORA_GERACAO) VALUES (:CODIGO, :CODIGO_VEICULO, :CODIGO_DISPOSITIVO,"
    " :POSICAO, :TIPO, :MODELO, :NIVEL, CURRENT_TIMESTAMP)";

// CODIGO_TABELAS_DINAMICAS ties an entry to its metadata row and is bound to the key that
// PlainTables got from StoreMetadata.
const char* const kSqlInsertEntry =
    "INSERT INTO TABELAS_DINAMICAS_REGISTROS (CODIGO, CODIGO_TABELAS_DINAMICAS, CODIGO_PAI,"
    " CODIGO_FILHO, LATITUDE, LONGITUDE, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_RETORNO,"
    " TEXTO_EXIBICAO) VALUES (:CODIGO, :CODIGO_TABELAS_DINAMICAS, :CODIGO_PAI, :CODIGO_FILHO,"
    " :LATITUDE, :LONGITUDE, :CODIGO_GRUPO, :CODIGO_CAMPO, :VALOR_RETORNO, :TEXTO_EXIBICAO)";

// The joins are inner, so a stored field whose tree node or data type is not found is left out.
// TIPO_DADO tells AddStoredFields which of the three value columns holds the value.
const char* const kSqlStoredFields =
    "SELECT MA.POSICAO, TVCT.DESCRICAO AS TIPO_DADO, TRC.VALOR_STRING, TRC.VALOR_INTEIRO,"
    " TRC.VALOR_FLOAT, TRC.CODIGO_MACROS_VALORVALIDO, TRC.STATUS FROM TABELAS_REPOSITORIO TR"
    " JOIN TABELAS_REPOSITORIO_CAMPOS TRC ON TRC.CODIGO_TABELAS_REPOSITORIO = TR.CODIGO"
    " JOIN MACROS_ARVORE MA ON MA.CODIGO = TRC.CODIGO_MACROS_ARVORE"
    " JOIN TAB_VERT_CAMPOS TVC ON TVC.CODIGO = MA.CAMPO_TABELA"
    " JOIN TAB_VERT_CAMPOS_TIPOS TVCT ON TVCT.CODIGO = TVC.CODIGO_CAMPO_TIPO"
    " WHERE TR.CODIGOVEICULO = :CODIGOVEICULO AND TR.CODIGODISPOSITIVO = :CODIGODISPOSITIVO"
    " AND TR.SESSAO = :SESSAO AND TR.ID_FUNCAO = :ID_FUNCAO ORDER BY TR.CODIGO";

const char* const kSqlActivateVehicle =
    "UPDATE TABELAS_DINAMICAS_VEICULOS SET CODIGO_VEICULO = :CODIGO_VEICULO,"
    " CODIGO_DISPOSITIVO = :CODIGO_DISPOSITIVO, ATIVO = 'T', DATA_HORA = CURRENT_TIMESTAMP"
    " WHERE CODIGO = :CODIGO";

const char* const kSqlActivateItinerary =
    "UPDATE TABELAS_DINAMICAS_ITINERARIO SET STATUS = 'INI', DATAHORA_ATIVACAO = CURRENT_TIMESTAMP,"
    " SITUACAO_ATUAL = 'ATI', SESSAO = :SESSAO, HODOMETRO = :HODOMETRO WHERE CODIGO = :CODIGO";

// NULL becomes an empty text, so a caller cannot tell a missing value from an empty one.
std::string TextOf(fb::Query& query, const char* column) {
  fb::Field field = query.FieldByName(column);
  return field.IsNull() ? std::string() : field.AsString();
}
// NULL becomes 0, which a caller cannot tell from a stored 0.
int32_t IntegerOf(fb::Query& query, const char* column) {
  fb::Field field = query.FieldByName(column);
  return field.IsNull() ? 0 : field.AsInteger();
}

// A text column that must hold an integer; the text otherwise names the column that failed.
int32_t IntegerText(const std::string& text, const char* column) {
  // Receives the number of characters std::stoi consumed, which is how trailing text is noticed.
  std::size_t used = 0;
  int32_t value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    // Text without a leading number and numbers outside the int range both end here; zero marks
    // them as failed.
    used = 0;
  }
  // The whole text must be consumed: "125" uses 3 of 3 characters and passes, while "12.5" stops
  // after 2 of 4 and throws, instead of being stored as 12. An empty text throws too.
  if (used == 0 || used != text.size())
    throw std::invalid_argument(fmt::format("{} não é inteiro: '{}'", column, text));
  return value;
}

}  // namespace

// The transaction is kept by reference, so it must outlive this object.
DynamicTables::DynamicTables(fb::Transaction& transaction,
                             std::function<std::unique_ptr<fb::Transaction>()> separate,
                             std::function<void(common::TLogLevel, const std::string&)> log)
    : transaction_(transaction), separate_(std::move(separate)), log_(std::move(log)) {}

// Binds a query to the macro's transaction, so what it writes is committed or rolled back with the
// macro. StoreMetadata does not use it, because its insert needs a separate transaction.
std::unique_ptr<fb::Query> DynamicTables::Statement(const std::string& sql) {
  return std::make_unique<fb::Query>(transaction_.DefaultDatabase(), &transaction_, sql);
}

// Returns the definitions in CODIGO order, with NULL columns already turned into empty texts or
// zeros. The list is empty when no tree matches: PlainTables then does nothing, while Itinerary
// throws.
std::vector<DynamicTableDefinition> DynamicTables::Definitions(const TMobile& mobile) {
  auto query = Statement(kSqlDefinitions);
  query->ParamByName("VERSAO").SetString(mobile.VersaoArvore);
  query->ParamByName("CRC").SetInteger(mobile.CRC);
  query->ExecQuery();
  std::vector<DynamicTableDefinition> definitions;
  for (; !query->Eof(); query->Next()) {
    DynamicTableDefinition definition;
    definition.codigo_macro_arvore = IntegerOf(*query, "CODIGO");
    definition.posicao = TextOf(*query, "POSICAO");
    definition.script = TextOf(*query, "SCRIPT_SQL_TECLADO");
    definition.modelo = IntegerOf(*query, "MODELO");
    definition.tipo = IntegerOf(*query, "TIPO");
    definition.nivel = IntegerOf(*query, "NIVEL");
    definition.visualizacao_circular = TextOf(*query, "VISUALIZACAO_CIRCULAR");
    definition.execucao_imediata = TextOf(*query, "EXECUCAO_IMEDIATA");
    definition.exige_sequencia = TextOf(*query, "EXIGE_SEQUENCIA");
    definitions.push_back(std::move(definition));
  }
  query->Close();
  return definitions;
}

// Handles one definition at a time: parse, select, store the metadata, then store the entries.
// Parsing and the select stand outside the try blocks, so their exceptions leave the method, while
// the two storing steps log theirs and let the loop go on.
void DynamicTables::PlainTables(const DynamicTableMacro& macro, DynamicTableTexts& texts) {
  Log(TLogLevel::stDebug, "TABELAS_DINAMICAS");
  ScriptValues values;
  // Names in the script are looked up when RenderScript asks for them, through the macro's
  // transaction and its field list.
  values.value = [&](std::string_view name) {
    return MacroFieldValue(transaction_, macro.mobile, std::string(name));
  };
  for (const DynamicTableDefinition& definition : Definitions(macro.mobile)) {
    std::string error;
    const auto parsed = ParseDynamicTableScript(definition.script, &error);
    if (!parsed)
      throw std::runtime_error(
          fmt::format("Tabela dinâmica do campo {}: {}", definition.posicao, error));
    const std::string sql = RenderScript(parsed->statement, values);
    Log(TLogLevel::stDebug, "TABELAS_DINAMICAS = " + sql);
    // The rows outlive the query because BuildDynamicEntries needs the full set: it collects the
    // rows of a group wherever they stand in the result.
    std::vector<DynamicRow> rows;
    {
      auto select = Statement(sql);
      select->ExecQuery();
      for (; !select->Eof(); select->Next())
        rows.push_back({select->FieldByName("CODIGO").AsInt64(),
                        select->FieldByName("CODIGO_GRUPO").AsInt64(),
                        TextOf(*select, "CODIGO_CAMPO"), TextOf(*select, "VALOR"),
                        TextOf(*select, "DESCRICAO")});
      select->Close();
    }
    Log(TLogLevel::stDebug, "SELECT = " + sql);

    int64_t metadata_key = 0;
    try {
      // The text follows the stored row: if StoreMetadata throws, the append is skipped and the
      // terminal is not told about a table that has no row.
      metadata_key = StoreMetadata(macro, definition);
      AppendMetadataLines(texts.metadata, definition);
    } catch (const std::exception& e) {
      Log(TLogLevel::stError,
          fmt::format("TProcessarMacrosInformarDados.MontarComandoMetaDadosTabelaDinamica [{}]: {}",
                      definition.posicao, e.what()));
    }
    // Metadata lines already added stay in the text, so an empty table is still announced to the
    // terminal, just without records.
    if (rows.empty()) {
      Log(TLogLevel::stDebug, "NÃO MONTAR COMANDO TABELA DINAMICA");
      continue;
    }
    Log(TLogLevel::stDebug, "MONTAR REGISTROS");
    try {
      // Keys come from a Firebird generator, which works outside transaction control: numbers
      // drawn here are not given back on a rollback, so gaps in CODIGO are normal.
      const BuiltEntries built = BuildDynamicEntries(definition, *parsed, std::move(rows), [&] {
        return fb::GenId(transaction_, "GEN_TABELAS_DINAMICAS_REGISTROS");
      });
      // Storing comes before the append. If one entry is refused, for example for a latitude that
      // is not an integer, none of this definition's record lines reach the text.
      StoreEntries(metadata_key, built.entries);
      texts.records += built.lines;
    } catch (const std::exception& e) {
      Log(TLogLevel::stError,
          fmt::format("TProcessarMacrosInformarDados.MontarComandoTabelaDinamica [{}]: {}",
                      definition.posicao, e.what()));
    }
  }
}

// Returns the key of a row that is already committed, so the row remains even if the macro's
// transaction is later rolled back.
int64_t DynamicTables::StoreMetadata(const DynamicTableMacro& macro,
                                     const DynamicTableDefinition& definition) {
  std::unique_ptr<fb::Transaction> own = separate_();
  try {
    const int64_t key = fb::GenId(*own, "GEN_TABELAS_DINAMICAS");
    fb::Query insert(own->DefaultDatabase(), own.get(), kSqlInsertMetadata);
    insert.ParamByName("CODIGO").SetInt64(key);
    insert.ParamByName("CODIGO_VEICULO").SetInteger(macro.codigo_veiculo);
    insert.ParamByName("CODIGO_DISPOSITIVO").SetInteger(macro.codigo_dispositivo);
    insert.ParamByName("POSICAO").SetString(definition.posicao);
    insert.ParamByName("TIPO").SetInteger(definition.tipo);
    insert.ParamByName("MODELO").SetInteger(definition.modelo);
    insert.ParamByName("NIVEL").SetInteger(definition.nivel);
    insert.ExecQuery();
    own->Commit();
    return key;
  } catch (...) {
    // The check avoids a rollback on a transaction that is no longer active. The exception is
    // passed on so that PlainTables can log it with the field's position.
    if (own->InTransaction()) own->Rollback();
    throw;
  }
}

// One statement is reused for all entries, with every parameter set again before each run so that
// no value carries over from the previous entry.
void DynamicTables::StoreEntries(int64_t metadata_key, const std::vector<DynamicEntry>& entries) {
  auto insert = Statement(kSqlInsertEntry);
  for (const DynamicEntry& entry : entries) {
    insert->ParamByName("CODIGO").SetInt64(entry.codigo);
    insert->ParamByName("CODIGO_TABELAS_DINAMICAS").SetInt64(metadata_key);
    insert->ParamByName("CODIGO_PAI").SetString(entry.codigo_pai);
    insert->ParamByName("CODIGO_FILHO").SetString(entry.codigo_filho);
    // Coordinates and the field code travel as text and are converted here; IntegerText throws
    // with the column name, which ends the loop at that entry.
    insert->ParamByName("LATITUDE").SetInteger(IntegerText(entry.latitude, "LATITUDE"));
    insert->ParamByName("LONGITUDE").SetInteger(IntegerText(entry.longitude, "LONGITUDE"));
    insert->ParamByName("CODIGO_GRUPO").SetInt64(entry.grupo);
    insert->ParamByName("CODIGO_CAMPO").SetInteger(IntegerText(entry.codigo_campo, "CODIGO_CAMPO"));
    // This is the value found in the group's rows, even when the text sent to the terminal carries
    // the entry's key instead.
    insert->ParamByName("VALOR_RETORNO").SetString(entry.valor_retorno);
    insert->ParamByName("TEXTO_EXIBICAO").SetString(entry.texto_exibicao);
    insert->ExecQuery();
  }
}

// Appends the fields stored earlier for the same vehicle, device, session and function to the
// macro's own list, after those it already holds. The macro is changed for the caller as well.
void DynamicTables::AddStoredFields(DynamicTableMacro& macro) {
  auto query = Statement(kSqlStoredFields);
  query->ParamByName("CODIGOVEICULO").SetInteger(macro.codigo_veiculo);
  query->ParamByName("CODIGODISPOSITIVO").SetInteger(macro.codigo_dispositivo);
  query->ParamByName("SESSAO").SetString(Trim(macro.mobile.Sessao));
  query->ParamByName("ID_FUNCAO").SetString(macro.mobile.IDFuncao);
  query->ExecQuery();
  for (; !query->Eof(); query->Next()) {
    const std::string type = TextOf(*query, "TIPO_DADO");
    auto& field = macro.mobile.GetListaCampos().Add();
    field.IdCampo = TextOf(*query, "POSICAO");
    // The data type picks the column, so "INTEGER" reads VALOR_INTEIRO as text. A type outside
    // these three leaves the value empty, but the field is still added.
    field.ValorCampo = type == "STRING"    ? TextOf(*query, "VALOR_STRING")
                       : type == "INTEGER" ? TextOf(*query, "VALOR_INTEIRO")
                       : type == "DECIMAL" ? TextOf(*query, "VALOR_FLOAT")
                                           : std::string();
    field.IdValorValido = TextOf(*query, "CODIGO_MACROS_VALORVALIDO");
    field.Status = IntegerOf(*query, "STATUS");
  }
  query->Close();
}

void DynamicTables::Itinerary(DynamicTableMacro& macro, DynamicTableTexts& texts) {
  Log(TLogLevel::stDebug, "TABELAS_DINAMICAS_ITINERARIOS");
  const std::vector<DynamicTableDefinition> definitions = Definitions(macro.mobile);
  if (definitions.empty())
    throw std::runtime_error("Itinerário sem campo de tabela dinâmica na árvore");
  // Further definitions of the tree are ignored; the query's order makes this the one with the
  // lowest CODIGO.
  const DynamicTableDefinition& definition = definitions.front();
  const int32_t seq = macro.mobile.SeqTabelaDinamica;
  // A positive sequence continues an itinerary. The stored fields must be added before
  // RenderScript runs, since the script may refer to fields that this message does not carry.
  if (seq > 0) AddStoredFields(macro);

  const platform::DateParts day = macro.today.ToParts();
  ScriptValues values;
  values.value = [&](std::string_view name) {
    return MacroFieldValue(transaction_, macro.mobile, std::string(name));
  };
  // The values are inserted as SQL text, so the date brings its own quotes: 5 March 2024 becomes
  // '05.03.2024', a day-first form that Firebird reads. The vehicle code is a number and goes in
  // unquoted.
  values.fixed = {{"IDENTIFICADOR_VEICULO", SqlLiteral(macro.identificador_veiculo)},
                  {"CODIGO_VEICULO", std::to_string(macro.codigo_veiculo)},
                  {"DATA_EXECUCAO",
                   fmt::format("'{:02d}.{:02d}.{:04d}'", day.day, day.month, day.year)}};
  // The script is rendered whole, without ParseDynamicTableScript, so an itinerary script has to
  // be a complete SELECT that returns the columns read below.
  const std::string sql = RenderScript(definition.script, values);
  Log(TLogLevel::stDebug, "SELECT = " + sql);
  std::vector<ItineraryRow> rows;
  {
    auto select = Statement(sql);
    select->ExecQuery();
    for (; !select->Eof(); select->Next())
      rows.push_back({TextOf(*select, "CODIGO_TABELAS_DINAMICAS"),
                      TextOf(*select, "CODIGO_ITINERARIO"), TextOf(*select, "CODIGO_DIN_VEICULO"),
                      TextOf(*select, "EXECUTADO"), TextOf(*select, "CODIGO"),
                      TextOf(*select, "CODIGO_CAMPO"), TextOf(*select, "CODIGO_PAI"),
                      TextOf(*select, "CODIGO_FILHO"), TextOf(*select, "LATITUDE"),
                      TextOf(*select, "LONGITUDE"), TextOf(*select, "TEXTO_EXIBICAO")});
    select->Close();
  }
  const ItineraryPlan plan = PlanItinerary(definition, rows, seq);
  Log(TLogLevel::stDebug, fmt::format("Qtde de registros: {}", plan.total));
  Log(TLogLevel::stDebug, fmt::format("Qtde de registros não executados: {}", plan.not_executed));
  Log(TLogLevel::stDebug, fmt::format("MONTAR METADADOS - codigosTabelasDinamicas.Count [{}]",
                                      plan.table_codes.size()));
  if (plan.table_codes.size() > 1)
    Log(TLogLevel::stWarning,
        fmt::format("Itinerário com {} tabelas dinâmicas: enviadas juntas em um comando",
                    plan.table_codes.size()));
  // No table codes means that no stop is open. The texts stay as they were and nothing is
  // activated.
  if (plan.table_codes.empty()) return;
  texts.metadata = plan.metadata;
  // Set for a first request only. Both updates run in the macro's transaction, so a failure in the
  // second also lets the caller undo the first.
  if (plan.activate) {
    Log(TLogLevel::stDebug,
        fmt::format("INICIAR ITINERARIO - {} - {} - {} - {} - {} - {}", macro.codigo_veiculo,
                    macro.codigo_dispositivo, plan.codigo_itinerario, plan.codigo_din_veiculo,
                    macro.mobile.Hodometro, Trim(macro.mobile.Sessao)));
    auto vehicle = Statement(kSqlActivateVehicle);
    vehicle->ParamByName("CODIGO_VEICULO").SetInteger(macro.codigo_veiculo);
    vehicle->ParamByName("CODIGO_DISPOSITIVO").SetInteger(macro.codigo_dispositivo);
    // A code that is not an integer throws here, before either update has run.
    vehicle->ParamByName("CODIGO").SetInteger(
        IntegerText(plan.codigo_din_veiculo, "CODIGO_DIN_VEICULO"));
    vehicle->ExecQuery();
    auto itinerary = Statement(kSqlActivateItinerary);
    itinerary->ParamByName("SESSAO").SetString(Trim(macro.mobile.Sessao));
    itinerary->ParamByName("HODOMETRO").SetInt64(macro.mobile.Hodometro);
    itinerary->ParamByName("CODIGO").SetInteger(
        IntegerText(plan.codigo_itinerario, "CODIGO_ITINERARIO"));
    itinerary->ExecQuery();
  }
  Log(TLogLevel::stDebug,
      fmt::format("MONTAR REGISTROS - qrySelectDinamico.RecordCount [{}]", plan.not_executed));
  // Appended, so records already built by PlainTables for the same script are kept in front.
  texts.records += plan.records;
}

bool BuildDynamicTables(const std::string& function_script, DynamicTables& tables,
                        DynamicTableMacro& macro, DynamicTableTexts& texts) {
  // The opening parenthesis is part of the search. Without it, the plain name would also match
  // inside "TABELAS_DINAMICAS_ITINERARIOS(", and an itinerary script would run the plain tables
  // too.
  const bool plain = function_script.find("TABELAS_DINAMICAS(") != std::string::npos;
  const bool itinerary =
      function_script.find("TABELAS_DINAMICAS_ITINERARIOS(") != std::string::npos;
  // A script may name both calls; the plain tables then go first, whatever their order in the
  // script.
  if (plain) tables.PlainTables(macro, texts);
  if (itinerary) tables.Itinerary(macro, texts);
  return plain || itinerary;
}

contracts::Tarnwell_Intf::TEnvioComandos DynamicTableCommand(
    const contracts::Tarnwell_Intf::TVeiculoBaixaHistorico& vehicle,
    const std::string& tunel_origem, const std::string& dispositivo,
    const std::string& numero_serie_avl, const std::string& text) {
  contracts::Tarnwell_Intf::TEnvioComandos command =
      VehicleCommand(vehicle, tunel_origem, "TDI", "Envio Tabelas Dinamicas");
  command.IdentificadorTecnologia = "10";
  command.IdentificadorDispositivo = dispositivo;
  // The command carries the table text in its VersaoFW field, so code that handles "TDI" commands
  // must not read a firmware version there.
  command.VersaoFW = text;
  command.NumeroSerie = numero_serie_avl;
  command.Ultima_DataHora = vehicle.DataHoraBaixaHistorico;
  command.UltimoSerial = 0;
  return command;
}

}  // namespace quorvel::devicedb
