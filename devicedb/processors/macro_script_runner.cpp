/*
 * Executes the statements of a function script in order against the database, for one macro at a
 * time. Run cuts the script with ParseFunctionScript and handles sector starts and commands by
 * kind. Both turn node names into tree positions through PositionOf, which queries with
 * MacroNodePosition and remembers the answers in positions_ until the next Run. Nothing is
 * committed or rolled back here, so what the commands change stands or falls with the transaction
 * passed in.
 */
#include "devicedb/processors/macro_script_runner.h"
#include "devicedb/processors/processor_text.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/firebird/query.h"

namespace quorvel::devicedb {

namespace {

namespace fb = platform::firebird;

// A node of the tree by its description written without blanks; any node type counts.
const char* const kSqlNodeByName =
    "SELECT FIRST 1 MA.POSICAO FROM MACROS_ARVORE MA"
    " JOIN MACROS M ON M.CODIGO = MA.CODIGO_MACRO"
    " WHERE M.VERSAO = :VERSAO AND M.CRC = :CRC AND REPLACE(MA.DESCRICAO, ' ', '') = :NOME"
    " AND M.APAGADO = 'F' AND MA.APAGADO = 'F' ORDER BY MA.CODIGO";

std::string ValueAt(const contracts::Mobile_Intf::TMobile& mobile, const std::string& position) {
  const auto& fields = mobile.ListaCampos.Get();
  for (int i = 0; i < fields.Count(); ++i)
    if (fields[i].IdCampo == position) return fields[i].ValorCampo;
  return {};
}

}  // namespace

// `name` must come without spaces, because the query removes them from the description but not
// from the parameter.
std::optional<std::string> MacroNodePosition(fb::Transaction& transaction,
                                             const contracts::Mobile_Intf::TMobile& mobile,
                                             const std::string& name) {
  fb::DataSet query(nullptr, &transaction, kSqlNodeByName);
  query.ParamByName("VERSAO").SetString(Trim(mobile.VersaoArvore));
  query.ParamByName("CRC").SetInteger(mobile.CRC);
  query.ParamByName("NOME").SetString(name);
  query.Open();
  std::optional<std::string> position;
  if (!query.Eof()) position = TextOrEmpty(query.FieldByName("POSICAO"));
  query.Close();
  return position;
}

std::string MacroFieldValue(fb::Transaction& transaction,
                            const contracts::Mobile_Intf::TMobile& mobile,
                            const std::string& name) {
  const auto position = MacroNodePosition(transaction, mobile, name);
  return position ? ValueAt(mobile, *position) : std::string();
}

// The transaction is kept by reference and must outlive the runner. `log` is called without a
// test, so it must hold a function.
FunctionScriptRunner::FunctionScriptRunner(fb::Transaction& transaction, LogLine log)
    : transaction_(transaction), log_(std::move(log)) {}

std::optional<std::string> FunctionScriptRunner::PositionOf(const TMobile& mobile,
                                                            const std::string& name) {
  // A name that was not found is cached as well, so it costs one query per Run however often it
  // appears. The key is the name alone, which is enough only while a single macro is handled.
  if (auto cached = positions_.find(name); cached != positions_.end()) return cached->second;
  std::optional<std::string> position = MacroNodePosition(transaction_, mobile, name);
  positions_.emplace(name, position);
  return position;
}

ScriptValues FunctionScriptRunner::ValuesFor(const TMobile& mobile) {
  ScriptValues values;
  // Holds `this` and a reference to `mobile`, so the ScriptValues and its copies must not outlive
  // either. `fixed` stays empty here; Run fills it for commands.
  values.value = [this, &mobile](std::string_view name) -> std::string {
    const auto position = PositionOf(mobile, RemoveBlanks(name));
    return position ? ValueAt(mobile, *position) : std::string();
  };
  return values;
}

std::optional<ScriptSectorStart> FunctionScriptRunner::Run(std::string_view script,
                                                           const TMobile& mobile,
                                                           int64_t repository_key,
                                                           int32_t codigo_veiculo,
                                                           bool status_defined) {
  // Positions belong to one macro's tree; without the clear, a second macro could be given those
  // of the first.
  positions_.clear();
  std::optional<ScriptSectorStart> sector;
  const ScriptValues values = ValuesFor(mobile);
  for (const ScriptStatement& statement : ParseFunctionScript(script)) {
    switch (statement.kind) {
      case ScriptStatementKind::NotRun:
      case ScriptStatementKind::DynamicTables:
        break;
      case ScriptStatementKind::SectorStart: {
        log_(false, "INICIA_SETOR");
        const SectorStartQuery query = RenderSectorStart(statement.text, values);
        if (!query.runnable || mobile.SeqTabelaDinamica != 0) break;
        // Both references are written but at least one has no ".", so there is no column name to
        // read. The exception leaves Run, and the remaining statements are not executed.
        if (!query.key_column || !query.type_column)
          throw std::runtime_error(fmt::format("INICIA_SETOR sem nome de coluna: [{}, {}]",
                                               query.key_reference, query.type_reference));
        log_(false, "SELECTDinamico = " + query.sql);
        fb::DataSet select(nullptr, &transaction_, query.sql);
        select.Open();
        const bool empty = select.Eof();
        if (!status_defined || empty) {
          log_(false, fmt::format("Não encontrou setor! [Definição de status = {} - Consulta "
                                  "Vazia = {}]",
                                  status_defined ? "T" : "F", empty ? "T" : "F"));
          select.Close();
          break;
        }
        std::vector<std::string> names;
        for (int i = 0; i < select.FieldCount(); ++i) names.push_back(select.Fields(i).Name());
        // Numbered so that two selected columns of the same name can be told apart: CODIGO
        // selected twice is searched as CODIGO and CODIGO1. The comparison below is exact, letter
        // case included.
        const std::vector<std::string> columns = ResultColumnNames(names);
        const auto column = [&](const std::string& wanted) {
          for (std::size_t i = 0; i < columns.size(); ++i)
            if (columns[i] == wanted) return select.Fields(static_cast<int>(i)).AsString();
          throw std::runtime_error("INICIA_SETOR: coluna não encontrada: " + wanted);
        };
        ScriptSectorStart found{column(*query.key_column), column(*query.type_column)};
        select.Close();
        log_(false, fmt::format("Montando informações para AberturaCDSetor [{}] e AberturaTipo "
                                "[{}]",
                                found.key, found.type));
        // A later sector start that finds a row replaces this one; one that finds none leaves it
        // in place.
        sector = std::move(found);
        break;
      }
      case ScriptStatementKind::Command: {
        // Set anew before each phase so that the catch below can name the one that failed, as in
        // "COMANDO.Executar comando: ...".
        std::string step = "COMANDO";
        try {
          const auto command = ParseScriptCommand(statement.text);
          if (!command) {
            log_(true,
                 "COMANDO ignorado (não começa por COMANDO( ou sem \",\"): " + statement.text);
            break;
          }
          step = "Opção";
          bool chosen = false;
          if (const auto position = PositionOf(mobile, RemoveBlanks(command->name))) {
            const auto& fields = mobile.ListaCampos.Get();
            // The command is named after an option node, so its position is compared with
            // IdValorValido, the option chosen, and not with IdCampo as in ValueAt.
            for (int i = 0; i < fields.Count() && !chosen; ++i)
              chosen = fields[i].IdValorValido == *position;
          }
          log_(false, std::string("EXISTE O CAMPO NA ÁRVORE? = ") + (chosen ? "Sim" : "Não"));
          log_(false, "COMANDO INICIAL = " + statement.text);
          if (!chosen) break;
          step = "Montar comando";
          ScriptValues command_values = values;
          // RenderScript copies these texts in unquoted, so strings are made into literals here,
          // while the integers can go in as plain digits.
          command_values.fixed = {
              {"CODIGO_CLIENTE", SqlLiteral(mobile.CodigoCliente)},
              {"CODIGO_MACRO", std::to_string(repository_key)},
              {"SESSAO", SqlLiteral(Trim(mobile.Sessao))},
              {"CODIGO_VEICULO", std::to_string(codigo_veiculo)},
          };
          const std::string sql = RenderScript(command->sql, command_values);
          log_(false, "COMANDO FINAL = " + sql);
          step = "Executar comando";
          fb::Query run(nullptr, &transaction_, sql);
          run.ExecQuery();
        } catch (const std::exception& e) {
          // Ends this command only: the loop goes on with the next statement, and what earlier
          // commands did in the transaction is not undone here.
          log_(true, fmt::format("COMANDO.{}: {}", step, e.what()));
        }
        break;
      }
    }
  }
  return sector;
}

}  // namespace quorvel::devicedb
