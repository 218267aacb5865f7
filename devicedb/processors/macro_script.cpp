/*
 * Cuts scripts into statements, recognises their markers and writes SQL in which the markers have
 * become values. ParseFunctionScript sorts the statements of a function script by kind; a sector
 * start then goes to RenderSectorStart and a command to ParseScriptCommand, whose SQL part still
 * has to pass through RenderScript. RenderScript gets the value of a MACRO argument from
 * MacroExpressionValue and quotes it with SqlLiteral, while CAMPO_FIXO texts are copied in as the
 * caller prepared them. The functions share no state, and values come in through ScriptValues.
 */
#include "devicedb/processors/macro_script.h"
#include "devicedb/processors/processor_text.h"

#include <algorithm>
#include <cctype>

namespace quorvel::devicedb {

namespace {

constexpr std::string_view kMacro = "MACRO(";
constexpr std::string_view kFixed = "CAMPO_FIXO(";
constexpr std::string_view kSectorStart = "INICIA_SETOR(";
constexpr std::string_view kCommand = "COMANDO(";
constexpr std::string_view kReturn = "RETORNO(";
constexpr std::string_view kDynamicTables = "TABELAS_DINAMICAS(";
constexpr std::string_view kDynamicItineraries = "TABELAS_DINAMICAS_ITINERARIOS(";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t length = 0;
  // Smallest code point that needs this many bytes. Longer spellings of smaller ones are refused
  // below, so C0 A7, a two-byte form of the single quote, yields 0 instead of passing as one
  // character.
  uint32_t min = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    length = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  uint32_t code = c & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The parts are views into `text`, which must outlive them. Empty parts are kept and there is at
// least one, so "" gives one empty part and "a,,b" gives three.
std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(separator, start);
    if (found == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, found - start));
    start = found + 1;
  }
}

}  // namespace

std::string SqlLiteralBody(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    if (c == '\0') {
      ++i;
      continue;
    }
    const std::size_t length = Utf8Length(value, i);
    if (length == 0) {
      // Replaces one byte and steps over that byte alone, so a valid sequence right after it is
      // still found; two bad bytes give two U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (c == '\'') out += '\'';
    out.append(value.substr(i, length));
    i += length;
  }
  return out;
}

std::string SqlLiteral(std::string_view value) { return "'" + SqlLiteralBody(value) + "'"; }

std::string RemoveBlanks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

std::vector<std::string> SplitScriptStatements(std::string_view script) {
  std::vector<std::string> statements;
  for (std::string_view piece : SplitAt(script, ';')) {
    std::string trimmed = Trim(piece);
    if (!trimmed.empty()) statements.push_back(std::move(trimmed));
  }
  return statements;
}

std::optional<std::string> ColumnNameOf(std::string_view reference) {
  const std::size_t dot = reference.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string name = RemoveBlanks(reference.substr(dot + 1));
  name.erase(std::remove_if(name.begin(), name.end(), IsBlank), name.end());
  return name;
}

std::vector<std::string> ResultColumnNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::map<std::string, int> seen;
  for (const std::string& name : names) {
    // `count` is the number of earlier uses: CODIGO, CODIGO, CODIGO become CODIGO, CODIGO1,
    // CODIGO2. RenderSectorStart relies on this numbering for its type column.
    const int count = seen[name]++;
    out.push_back(count == 0 ? name : name + std::to_string(count));
  }
  return out;
}

std::string MacroExpressionValue(std::string_view expression, const ScriptValues& values) {
  const auto value_of = [&](std::string_view name) -> std::string {
    std::string key = RemoveBlanks(name);
    if (key.empty() || !values.value) return {};
    return values.value(key);
  };
  const std::size_t plus = expression.find('+');
  if (plus == std::string_view::npos) return value_of(expression);
  // In "PLACA + KM" the plus is at 6 and the first operand is the 5 characters "PLACA"; in
  // "PLACA+KM" it is at 5 and "PLAC" is looked up. The test for 0 keeps the subtraction from
  // wrapping.
  std::string result = value_of(expression.substr(0, plus == 0 ? 0 : plus - 1));
  // Held in a named string because the parts from SplitAt point into it while the loop runs.
  const std::string rest = RemoveBlanks(expression.substr(plus + 1));
  for (std::string_view operand : SplitAt(rest, '+')) result += value_of(operand);
  return result;
}

std::string RenderScript(std::string_view text, const ScriptValues& values,
                         std::vector<std::string>* warnings) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t macro = text.find(kMacro, i);
    const std::size_t fixed = text.find(kFixed, i);
    // npos is the largest size_t, so the minimum is the nearer marker, or npos when neither is
    // left.
    const std::size_t marker = std::min(macro, fixed);
    if (marker == std::string_view::npos) break;
    const std::size_t marker_length = marker == macro ? kMacro.size() : kFixed.size();
    const std::size_t close = text.find(')', marker + marker_length);
    if (close == std::string_view::npos) {
      if (warnings) warnings->push_back("Marcador sem ')' na posição " + std::to_string(marker));
      // `i` has not moved, so the append after the loop also writes the text in front of the
      // marker.
      break;
    }
    out.append(text.substr(i, marker - i));
    const std::string_view argument =
        text.substr(marker + marker_length, close - marker - marker_length);
    if (marker == macro) {
      out += SqlLiteral(MacroExpressionValue(argument, values));
    } else if (auto found = values.fixed.find(argument); found != values.fixed.end()) {
      out += found->second;
    } else {
      out.append(text.substr(marker, close + 1 - marker));
    }
    i = close + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::vector<ScriptStatement> ParseFunctionScript(std::string_view script) {
  std::vector<ScriptStatement> statements;
  for (std::string& text : SplitScriptStatements(script)) {
    ScriptStatement statement;
    // The order decides when a statement holds several markers: dynamic tables win over a sector
    // start, which wins over a command. Markers count anywhere in the text here, whereas
    // ParseScriptCommand accepts COMANDO( only at the start.
    if (text.find(kDynamicTables) != std::string::npos ||
        text.find(kDynamicItineraries) != std::string::npos)
      statement.kind = ScriptStatementKind::DynamicTables;
    else if (text.find(kSectorStart) != std::string::npos)
      statement.kind = ScriptStatementKind::SectorStart;
    else if (text.find(kCommand) != std::string::npos)
      statement.kind = ScriptStatementKind::Command;
    statement.text = std::move(text);
    statements.push_back(std::move(statement));
  }
  return statements;
}

SectorStartQuery RenderSectorStart(std::string_view statement, const ScriptValues& values) {
  SectorStartQuery query;
  const std::size_t marker = statement.find(kSectorStart);
  if (marker == std::string_view::npos) {
    query.sql = RenderScript(statement, values);
    return query;
  }
  const std::size_t args = marker + kSectorStart.size();
  std::size_t close = statement.find(')', args);
  // Without a ")" the argument runs to the end of the statement, and the std::min below then
  // leaves nothing to append.
  if (close == std::string_view::npos) close = statement.size();
  const std::string_view inside = statement.substr(args, close - args);
  const std::size_t comma = inside.find(',');
  query.key_reference = std::string(inside.substr(0, comma));
  if (comma != std::string_view::npos) query.type_reference = std::string(inside.substr(comma + 1));
  // The two references go in as written, because they name columns; only the text on either side
  // of the marker is rendered.
  query.sql = RenderScript(statement.substr(0, marker), values) + query.key_reference + "," +
              query.type_reference +
              RenderScript(statement.substr(std::min(close + 1, statement.size())), values);
  query.runnable = !query.key_reference.empty() && !query.type_reference.empty();
  query.key_column = ColumnNameOf(query.key_reference);
  query.type_column = ColumnNameOf(query.type_reference);
  // For s.CODIGO and t.CODIGO the columns to read are CODIGO and CODIGO1, the names
  // ResultColumnNames gives a repeated column.
  if (query.key_column && query.type_column && *query.key_column == *query.type_column)
    *query.type_column += "1";
  return query;
}

std::optional<ScriptCommand> ParseScriptCommand(std::string_view statement) {
  if (!statement.starts_with(kCommand)) return std::nullopt;
  const std::size_t comma = statement.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  ScriptCommand command;
  command.name = std::string(statement.substr(kCommand.size(), comma - kCommand.size()));
  const std::size_t sql_start = comma + 1;
  const std::size_t sql_end = statement.size() - 1;  // without the closing ")"
  // For "COMANDO(X,)" both positions are 10 and `sql` stays empty. For "COMANDO(X," the end is 9,
  // and the unsigned length would wrap without this check.
  if (sql_end > sql_start)
    command.sql = std::string(statement.substr(sql_start, sql_end - sql_start));
  return command;
}

ReturnArguments ParseReturnArguments(std::string_view arguments) {
  const std::vector<std::string_view> parts = SplitAt(arguments, ',');
  const auto part = [&](std::size_t k) {
    return k < parts.size() ? std::string(parts[k]) : std::string();
  };
  ReturnArguments parsed;
  parsed.value = part(0);
  parsed.prefix = part(1);
  parsed.default_text = part(2);
  parsed.call = RemoveBlanks(part(3));
  for (std::size_t k = 4; k < parts.size(); ++k) {
    std::string parameter = RemoveBlanks(parts[k]);
    // Skipped before the limit is tested, so an empty entry uses no slot and later parameters move
    // up: "v,p,d,c,,X" gives X as the first parameter.
    if (parameter.empty()) continue;
    if (parsed.parameters.size() == kMaxReturnParameters)
      parsed.dropped.push_back(std::move(parameter));
    else
      parsed.parameters.push_back(std::move(parameter));
  }
  return parsed;
}

bool PlainIdentifier(std::string_view text) {
  // The cast is needed because isalnum is undefined for negative char values. An empty text gives
  // true.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace quorvel::devicedb
