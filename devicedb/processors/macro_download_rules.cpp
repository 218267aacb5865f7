/*
 * Judges and translates one terminal packet, with plain data in and plain data out: whether the
 * packet is stored, how its fields group into inserts, and what text, bound value or statement
 * they give. Numbers that do not parse throw, while an unknown table or column comes back as an
 * empty result with its name. CustomerSectorFields alone keeps state: Collect fills it from the
 * fields, and TakeComplete hands out finished sectors and clears what they used, so it has to be
 * asked between fields.
 */
#include "devicedb/processors/macro_download_rules.h"
#include "devicedb/processors/processor_text.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace quorvel::devicedb {

namespace {

// A double quote inside the name is doubled, so a"b becomes "a""b" and stays one identifier.
// Quoted names are case-sensitive in SQL, so callers pass the upper-cased form.
std::string QuotedIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int32_t KeyboardFirmwareNumber(std::string_view versao_fw_key) {
  const std::string upper = Upper(Trim(versao_fw_key));
  // The length test comes first, so indexes 4 and 5 exist when they are read: ABCD34X gives 34,
  // ABC34 throws.
  if (upper.size() < 6 || !std::isdigit(static_cast<unsigned char>(upper[4])) ||
      !std::isdigit(static_cast<unsigned char>(upper[5])))
    throw std::invalid_argument(fmt::format(
        "versão de firmware do teclado sem número nas posições 5 e 6: '{}'", versao_fw_key));
  return (upper[4] - '0') * 10 + (upper[5] - '0');
}

bool DownloadPacketAccepted(const DownloadPacketCheck& check) {
  if (check.replicated || check.tipo_baixa) return true;
  // A missing database number counts as 0, so a first packet numbered 0 is refused as a repeat.
  if (KeyboardFirmwareNumber(check.versao_fw_key) <= 33)
    return check.database_number.value_or(0) != check.first;
  if (check.first == check.cached) return false;
  if (check.cached == 255 && check.first == 1) return true;
  // With 10 cached, 11 passes here and 0 passes on the last line, while 12 is refused; with 0
  // cached, any number but 0 passes.
  if (check.first - check.cached == 1) return true;
  if (check.cached == 0) return true;
  return check.first == 0;
}

std::vector<ColumnGroup> GroupColumns(const std::vector<std::string>& row_tables,
                                      std::size_t field_count) {
  std::vector<ColumnGroup> groups;
  std::vector<bool> marked(row_tables.size(), false);
  // For tables A, B, A and three fields this gives A with rows 0 and 2, then B with row 1. Names
  // are compared exactly as given.
  for (std::size_t j = 0; j < field_count && j < row_tables.size(); ++j) {
    if (marked[j]) continue;
    ColumnGroup group{j, row_tables[j], {j}};
    marked[j] = true;
    for (std::size_t k = j + 1; k < row_tables.size() && k < field_count; ++k) {
      if (!marked[k] && row_tables[k] == row_tables[j]) {
        group.rows.push_back(k);
        marked[k] = true;
      }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

std::string ExportText(std::string_view tipo, std::string_view valor) {
  const std::string type = Upper(Trim(tipo));
  if (type == "INTEGER" || type == "DECIMAL") return std::string(valor);
  if (type == "VARCHAR") {
    std::string out = "'";
    for (char c : valor) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }
  return {};
}

ColumnValue ColumnValueOf(std::string_view tipo, std::string_view valor) {
  const std::string type = Upper(Trim(tipo));
  if (type == "VARCHAR") return std::string(valor);
  const std::string text = Trim(valor);
  if (type == "INTEGER") {
    int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be used up, so 12a fails, and a number beyond 64 bits fails through
    // error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
      throw std::invalid_argument(fmt::format("valor inteiro inválido: '{}'", valor));
    return number;
  }
  if (type == "DECIMAL") {
    std::string point = text;
    for (char& c : point)
      if (c == ',') c = '.';
    char* end = nullptr;
    const double number = std::strtod(point.c_str(), &end);
    if (point.empty() || end != point.c_str() + point.size())
      throw std::invalid_argument(fmt::format("valor decimal inválido: '{}'", valor));
    return number;
  }
  return std::monostate{};
}

std::optional<std::string> CustomerInsertSql(const TableColumns& known, std::string_view table,
                                             const std::vector<std::string>& columns,
                                             std::string& unknown) {
  const std::string table_name = Upper(Trim(table));
  const auto found = known.find(table_name);
  if (found == known.end() || table_name.empty()) {
    unknown = std::string(table);
    return std::nullopt;
  }
  std::string names, values;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string column = Upper(Trim(columns[i]));
    if (column.empty() || !found->second.contains(column)) {
      unknown = std::string(table) + "." + columns[i];
      return std::nullopt;
    }
    names += QuotedIdentifier(column) + ", ";
    values += fmt::format(":P{}, ", i);
  }
  if (!found->second.contains("CODIGOFUNCAO")) {
    unknown = std::string(table) + ".CODIGOFUNCAO";
    return std::nullopt;
  }
  return fmt::format("INSERT INTO {} ({}\"CODIGOFUNCAO\") VALUES ({}:CODIGOFUNCAO)",
                     QuotedIdentifier(table_name), names, values);
}

void CustomerSectorFields::Collect(std::string_view descricao, const std::string& valor,
                                   const std::string& controle) {
  if (descricao == "CD REGIONAL") regional_ = valor;
  if (descricao == "CD RESIDUO") residue_ = valor;
  if (descricao == "CD SETOR") sector_code_ = valor;
  if (descricao == "CD SERVICO") service_ = valor;
  if (descricao == "CD CENTRO RESUL") centre_ = valor;
  if (descricao == "CD UT") unit_ = valor;
  // Taken on every call, whatever the description, so a sector carries the control of the last
  // field collected.
  control_ = controle;
}

std::vector<CustomerSector> CustomerSectorFields::TakeComplete() {
  std::vector<CustomerSector> sectors;
  // The regional form is tried first and clears the sector code and service it shares with the
  // residue form, so one code opens one sector. Regional 12 and code 034 give sector 12034.
  if (!sector_code_.empty() && !regional_.empty() && !service_.empty()) {
    sectors.push_back({"IniciarSetorOrven", regional_ + sector_code_, service_, control_});
    sector_code_.clear();
    regional_.clear();
    service_.clear();
  }
  if (!sector_code_.empty() && !residue_.empty() && !service_.empty()) {
    sectors.push_back({"IniciarSetorOrven RSSS", residue_ + sector_code_, service_, control_});
    sector_code_.clear();
    residue_.clear();
    service_.clear();
  }
  if (!centre_.empty() && !sector_code_.empty() && !unit_.empty()) {
    sectors.push_back({"IniciarSetorDuravo", unit_ + sector_code_, centre_, control_});
    centre_.clear();
    sector_code_.clear();
    unit_.clear();
  }
  return sectors;
}

}  // namespace quorvel::devicedb
