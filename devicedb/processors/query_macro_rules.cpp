/*
 * Turns a field's query script into the SELECT that answers it, folds the returned rows into the
 * answer record and packs that record into the bytes for a terminal. RenderQueryScript cuts the
 * script at its RETORNO marker and keeps the parsed clause; ReturnColumns and ApplyQueryResult
 * work from that same clause later, so value first and parameters after it is an order the three
 * must share. BinaryAnswerOf comes last and reads only the filled answer. No state is kept between
 * calls: problems come back as warnings or as a refusal with its reason.
 */
#include "devicedb/processors/query_macro_rules.h"

#include "devicedb/processors/macro_script.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace quorvel::devicedb {

namespace {

constexpr std::string_view kReturn = "RETORNO(";

QueryReturn ParseReturn(std::string_view arguments, std::vector<std::string>& warnings) {
  ReturnArguments parsed = ParseReturnArguments(arguments);
  QueryReturn clause;
  clause.present = true;
  clause.value = std::move(parsed.value);
  clause.prefix = std::move(parsed.prefix);
  clause.fallback = std::move(parsed.default_text);
  clause.call = std::move(parsed.call);
  clause.parameters = std::move(parsed.parameters);
  // Parameters beyond the limit do not fail the query; they are left out of the SELECT and named
  // in the log.
  for (const std::string& parameter : parsed.dropped)
    warnings.push_back(fmt::format("RETORNO com mais de {} parâmetros: {} ignorado",
                                   kMaxReturnParameters, parameter));
  return clause;
}

}  // namespace

RenderedQuery RenderQueryScript(std::string_view script, const FieldValueOf& value_of,
                                std::string_view vehicle_identifier) {
  ScriptValues values;
  values.value = [&](std::string_view name) { return value_of(std::string(name)); };
  values.fixed.emplace("IDENTIFICADOR_VEICULO", SqlLiteralBody(vehicle_identifier));
  RenderedQuery rendered;
  // An identifier with special characters is still rendered, with its quotes doubled; the warning
  // only makes it visible in the log.
  if (!PlainIdentifier(vehicle_identifier))
    rendered.warnings.push_back(
        fmt::format("Identificador do veículo com caracteres especiais: {}", vehicle_identifier));
  // The clause runs from the first marker to the first ')' after it, so an expression with
  // parentheses of its own cannot stand inside.
  const std::size_t marker = script.find(kReturn);
  const std::size_t close =
      marker == std::string_view::npos ? marker : script.find(')', marker + kReturn.size());
  // Covers both a script without the marker and one whose marker is never closed. The whole text
  // is rendered as it is, and retorno.present stays false.
  if (close == std::string_view::npos) {
    rendered.sql = RenderScript(script, values, &rendered.warnings);
    if (marker != std::string_view::npos)
      rendered.warnings.push_back(fmt::format("Marcador sem ')' na posição {}", marker));
    return rendered;
  }
  const std::size_t open = marker + kReturn.size();
  rendered.retorno = ParseReturn(script.substr(open, close - open), rendered.warnings);
  // Value A with parameters B and C gives "A, B, C", the column order that ReturnColumns repeats.
  std::string select_list = rendered.retorno.value;
  for (const std::string& parameter : rendered.retorno.parameters) select_list += ", " + parameter;
  // The two sides are rendered apart and the select list is put between them afterwards, so the
  // list itself is not searched for markers.
  rendered.sql = RenderScript(script.substr(0, marker), values, &rendered.warnings) + select_list +
                 RenderScript(script.substr(close + 1), values, &rendered.warnings);
  return rendered;
}

std::vector<ResultColumn> ReturnColumns(const QueryReturn& retorno) {
  std::vector<ResultColumn> columns;
  std::map<std::string, int> seen;
  // Names are upper-cased before counting, so "Nome", "NOME" and "Placa" become NOME 0, NOME 1 and
  // PLACA 0. The count is taken before the name is moved into the column.
  auto add = [&](std::string_view reference) {
    std::string name = ColumnNameOf(reference).value_or(std::string());
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const int occurrence = seen[name]++;
    columns.push_back({std::move(name), occurrence});
  };
  add(retorno.value);
  for (const std::string& parameter : retorno.parameters) add(parameter);
  return columns;
}

void ApplyQueryResult(const std::string& id_campo, const QueryReturn& retorno,
                      const std::vector<ResultRow>& rows, TRetornoConsulta& answer) {
  answer.Campo = id_campo;
  // Without rows the fallback goes out without the prefix, marked invalid and with no function
  // call; parameters gathered from earlier fields stay.
  if (rows.empty()) {
    answer.Retorno = retorno.fallback;
    answer.Valido = false;
    answer.ChamadaFuncaoPND.clear();
    return;
  }
  const auto& first = rows.front();
  // A null value still counts as an answer: the text is then the prefix alone and Valido is true.
  answer.Retorno = retorno.prefix + (first.empty() || !first[0] ? std::string() : *first[0]);
  answer.Valido = true;
  answer.ChamadaFuncaoPND = retorno.call;
  // Only the first row gives the value, but each row adds its parameters: rows (A, 1, 2) and (B,
  // 3, 4) answer A with 1, 2, 3, 4.
  for (const ResultRow& row : rows)
    for (std::size_t i = 1; i < row.size(); ++i) answer.Parametros.Get().Add(row[i].value_or(""));
}

// "0312" gives the bytes 2, 3, 12; "031" gives 1, 3; an empty text gives a single zero byte.
std::optional<std::string> PositionBytes(std::string_view position) {
  const std::size_t pairs = position.size() / 2;
  if (pairs > 255) return std::nullopt;
  std::string bytes(1, static_cast<char>(pairs));
  for (std::size_t i = 0; i < pairs; ++i) {
    const char high = position[2 * i], low = position[2 * i + 1];
    if (!std::isdigit(static_cast<unsigned char>(high)) ||
        !std::isdigit(static_cast<unsigned char>(low)))
      return std::nullopt;
    bytes += static_cast<char>((high - '0') * 10 + (low - '0'));
  }
  return bytes;
}

TerminalAnswer BinaryAnswerOf(int32_t id_pacote, const TRetornoConsulta& answer) {
  auto refuse = [](std::string reason) { return TerminalAnswer{true, {}, std::move(reason)}; };
  auto byte = [](std::size_t n) { return std::string(1, static_cast<char>(n)); };
  if (id_pacote < 0 || id_pacote > 255)
    return refuse(fmt::format("IDPacote {} fora de 0 a 255", id_pacote));
  std::string content = byte(0) + byte(static_cast<std::size_t>(id_pacote));
  // With no field or no text to return, the answer is just a zero byte and the packet number,
  // without the 163 header and length word.
  if (answer.Campo.empty() || answer.Retorno.empty()) return {false, content, {}};

  const auto position = PositionBytes(answer.Campo);
  if (!position) return refuse(fmt::format("posição do campo '{}' inválida", answer.Campo));
  if (answer.Retorno.size() > 255)
    return refuse(fmt::format("retorno de {} bytes (máximo 255)", answer.Retorno.size()));
  int call = 0;
  if (!answer.ChamadaFuncaoPND.empty()) {
    const std::string& text = answer.ChamadaFuncaoPND;
    // The limit of three digits keeps std::stoi within range; "300" passes here and is refused by
    // the check on 255 below.
    if (text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
      return refuse(fmt::format("chamada de função '{}' não é um número de 0 a 255", text));
    call = std::stoi(text);
    if (call > 255)
      return refuse(fmt::format("chamada de função '{}' não é um número de 0 a 255", text));
  }
  std::string parameters;
  const auto& list = answer.Parametros.Get();
  for (int i = 0; i < list.Count(); ++i) {
    if (i > 0) parameters += '|';
    parameters += list[i];
  }
  // The separators count towards the limit: "12" and "7" become "12|7", four bytes.
  if (parameters.size() > 255)
    return refuse(fmt::format("parâmetros de {} bytes (máximo 255)", parameters.size()));

  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // read as empty. For field "0312", text "OK", no call and no parameters, the content comes to 15
  // bytes, so the answer starts with 163, 0, 15.
  content += std::string("\x00\x01\x00\x01", 4);
  content += *position;
  content += byte(answer.Valido ? 1 : 0);
  content += byte(answer.Retorno.size()) + answer.Retorno;
  content += byte(static_cast<std::size_t>(call));
  content += byte(parameters.size()) + parameters;
  // Each part fits its byte, so the whole stays far below the word's 65535.
  return {false, byte(163) + byte(content.size() >> 8) + byte(content.size() & 0xFF) + content, {}};
}

}  // namespace quorvel::devicedb
