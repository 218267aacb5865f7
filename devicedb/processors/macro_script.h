#pragma once
// The marker language of the scripts attached to the macro tree: SQL texts in which MACRO(...),
// CAMPO_FIXO(...), INICIA_SETOR(...), COMANDO(...) and RETORNO(...) stand for values of the
// macro being handled. Rendering is a single pass over the configured text: what a marker is
// replaced by is written out and never searched again, so a value typed on a terminal that
// reads "MACRO(X)" or "INICIA_SETOR(" stays data. Every value reaches the SQL as a complete
// Firebird literal. Nothing here touches the database.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::devicedb {

// A Firebird string literal: single quotes, inner quotes doubled, NUL bytes dropped and byte
// sequences that are not UTF-8 replaced by U+FFFD (the connection speaks UTF-8).
std::string SqlLiteral(std::string_view value);
// The same text without the surrounding quotes.
std::string SqlLiteralBody(std::string_view value);

std::string RemoveBlanks(std::string_view text);

// The statements of a function script: cut at every ";" (also one inside a quoted text), each
// trimmed; empty pieces are kept out.
std::vector<std::string> SplitScriptStatements(std::string_view script);

// "alias.column" -> "column" without blanks; nothing when the reference holds no ".".
std::optional<std::string> ColumnNameOf(std::string_view reference);

// The names under which a result set offers its columns: a name that repeats an earlier one
// gets "1", "2", ... appended in order of appearance.
std::vector<std::string> ResultColumnNames(const std::vector<std::string>& names);

// What the markers of a script stand for.
struct ScriptValues {
  // The value of a node named in MACRO(...), the name as written; "" when there is none.
  std::function<std::string(std::string_view name)> value;
  // CAMPO_FIXO(<key>) -> the text written in its place, already in SQL form. A CAMPO_FIXO whose
  // argument is not in the map is left as written.
  std::map<std::string, std::string, std::less<>> fixed;
};

// The value of a MACRO(...) argument: one name, or names joined by "+" whose values are
// concatenated. Of the first operand the one character before the "+" is dropped (scripts put
// a blank there).
std::string MacroExpressionValue(std::string_view expression, const ScriptValues& values);

// Replaces every MACRO(...) by the literal of its value and every known CAMPO_FIXO(...) by its
// text, in one pass. A marker without a closing ")" is left as written, with a line in
// `warnings` when given.
std::string RenderScript(std::string_view text, const ScriptValues& values,
                         std::vector<std::string>* warnings = nullptr);

// --- Function scripts ------------------------------------------------------------------------

enum class ScriptStatementKind {
  NotRun,         // no marker: never executed
  DynamicTables,  // used by the dynamic-table step, nothing to do here
  SectorStart,    // INICIA_SETOR(
  Command         // COMANDO(
};

struct ScriptStatement {
  ScriptStatementKind kind = ScriptStatementKind::NotRun;
  std::string text;  // as configured, trimmed
};

// The statements of a function script with their kind, decided on the configured text.
std::vector<ScriptStatement> ParseFunctionScript(std::string_view script);

struct SectorStartQuery {
  std::string sql;            // the SELECT to run
  std::string key_reference;  // a and b as written
  std::string type_reference;
  bool runnable = false;                   // both references written
  std::optional<std::string> key_column;   // the result columns to read
  std::optional<std::string> type_column;  // with "1" appended when it repeats the key column
};
SectorStartQuery RenderSectorStart(std::string_view statement, const ScriptValues& values);

struct ScriptCommand {
  std::string name;  // the node whose chosen option runs the command, as written
  std::string sql;   // configured text, markers not yet rendered
};
// Nothing when the statement does not begin with "COMANDO(" or holds no ",".
std::optional<ScriptCommand> ParseScriptCommand(std::string_view statement);

// --- Query scripts ---------------------------------------------------------------------------

// The arguments of RETORNO(value, prefix, default, call, p1, ..., pn), cut at every ",": the
// first three as written, the call and each parameter without blanks. Empty parameters are left
// out; those beyond kMaxReturnParameters go to `dropped`.
struct ReturnArguments {
  std::string value;
  std::string prefix;
  std::string default_text;
  std::string call;
  std::vector<std::string> parameters;
  std::vector<std::string> dropped;
};
constexpr std::size_t kMaxReturnParameters = 50;
ReturnArguments ParseReturnArguments(std::string_view arguments);

// True when a vehicle identifier is made only of letters, digits, blank, ".", "_" and "-"; other
// characters are escaped all the same but deserve a line in the log.
bool PlainIdentifier(std::string_view text);

}  // namespace quorvel::devicedb
