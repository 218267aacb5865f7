/*
 * Holds the database-free part of the dynamic tables: reading a script's TABELA_DINAMICA( call,
 * turning flat result rows into entries, formatting display texts and choosing the itinerary stops
 * to send. For a plain table, ParseDynamicTableScript yields the arguments, masks and SELECT; once
 * the caller has run that SELECT, BuildDynamicEntries combines its rows with the same parsed
 * script. An itinerary skips both and goes through PlanItinerary. The two paths write the same
 * line format through AppendLine, and no state is kept between calls.
 */
#include "devicedb/processors/dynamic_table_rules.h"
#include "devicedb/processors/processor_text.h"

#include <algorithm>
#include <cctype>

namespace quorvel::devicedb {

namespace {

constexpr std::string_view kMarker = "TABELA_DINAMICA(";

// The error pointer may be null when the caller does not want the reason.
bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// "(Nome, Tam, Mascara) (Nome, Tam, Mascara)": a mask may hold parentheses itself, so an entry
// ends only where the next one starts.
std::vector<MaskEntry> ParseMasks(std::string_view text) {
  std::vector<MaskEntry> masks;
  std::size_t at = text.find('(');
  while (at != std::string_view::npos) {
    // For "(Nome, 20, (99) 9999) (Doc, 5, 000)" the first ") (" lies after 9999, so the
    // parentheses inside the mask stay in it. The last entry has no such separator and ends at the
    // final ')'.
    const std::size_t next = text.find(") (", at);
    const std::size_t close = next != std::string_view::npos ? next : text.rfind(')');
    if (close == std::string_view::npos || close <= at) break;
    const std::string_view entry = text.substr(at + 1, close - at - 1);
    MaskEntry mask;
    const std::size_t first = entry.find(", ");
    const std::size_t second =
        first == std::string_view::npos ? first : entry.find(", ", first + 2);
    mask.nome = Trim(entry.substr(0, first));
    if (first != std::string_view::npos)
      mask.tamanho_maximo = Trim(
          entry.substr(first + 2, second == std::string_view::npos ? second : second - first - 2));
    // Everything after the second comma belongs to the mask, later commas included. It is not
    // trimmed, because spaces in a mask are printed.
    if (second != std::string_view::npos) mask.mascara = std::string(entry.substr(second + 2));
    masks.push_back(std::move(mask));
    // Moves past ") " to the '(' that opens the next entry.
    at = next == std::string_view::npos ? next : next + 2;
  }
  return masks;
}

// The first matching row wins; null means that the group has no such field.
const DynamicRow* RowOf(const std::vector<const DynamicRow*>& group, const std::string& campo) {
  for (const DynamicRow* row : group)
    if (row->campo == campo) return row;
  return nullptr;
}

// These mask characters take one character from the value. Its kind is not checked, so a letter
// passes through a digit place.
bool InputPlace(char c) { return std::string_view("09#LlAaCc").find(c) != std::string_view::npos; }

}  // namespace

// Lines end in a carriage return alone, with no line feed.
void AppendLine(std::string& text, std::string_view name, std::string_view value) {
  text.append(name);
  text += '=';
  text.append(value);
  text += '\r';
}

void AppendMetadataLines(std::string& text, const DynamicTableDefinition& definition) {
  AppendLine(text, "IDENTIFICADORCAMPOMETADADOS", definition.posicao);
  AppendLine(text, "TIPOTABELA", std::to_string(definition.tipo));
  AppendLine(text, "MODELO", std::to_string(definition.modelo));
  AppendLine(text, "SEQUENCIAL", definition.exige_sequencia);
  AppendLine(text, "VISUALIZA_CIRCULAR", definition.visualizacao_circular);
  AppendLine(text, "VISIBILIDADE_IMEDIATA", definition.execucao_imediata);
  AppendLine(text, "NIVEL", std::to_string(definition.nivel));
}

std::optional<DynamicTableScript> ParseDynamicTableScript(std::string_view script,
                                                          std::string* error) {
  const std::size_t marker = script.find(kMarker);
  if (marker == std::string_view::npos) {
    Fail(error, "sem TABELA_DINAMICA(");
    return std::nullopt;
  }
  const std::size_t select = script.find("SELECT");
  // Each search starts where the previous one ended, and a miss is carried along as npos, so
  // testing the last position covers them all. The closing ')' is looked for after ']', which
  // skips parentheses inside the arguments, such as those of PK(5).
  const std::size_t open = script.find('[', marker);
  const std::size_t close = open == std::string_view::npos ? open : script.find(']', open);
  const std::size_t end = close == std::string_view::npos ? close : script.find(')', close);
  if (select == std::string_view::npos || select > marker || end == std::string_view::npos) {
    Fail(error, "TABELA_DINAMICA( incompleto");
    return std::nullopt;
  }
  const std::size_t from = script.find("FROM", end);
  if (from == std::string_view::npos) {
    Fail(error, "sem FROM depois de TABELA_DINAMICA(");
    return std::nullopt;
  }
  DynamicTableScript parsed;
  std::string_view arguments =
      script.substr(marker + kMarker.size(), open - marker - kMarker.size());
  std::size_t at = 0;
  // Reads at most six arguments and drops further ones. The resize below fills missing ones with
  // empty texts, so BuildDynamicEntries can index the list without checking its size.
  while (parsed.arguments.size() < 6) {
    const std::size_t comma = arguments.find(',', at);
    parsed.arguments.push_back(
        Trim(arguments.substr(at, comma == std::string_view::npos ? comma : comma - at)));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  parsed.arguments.resize(6);
  parsed.masks = ParseMasks(script.substr(open + 1, close - open - 1));
  parsed.statement = std::string(script.substr(select, marker - select)) + " distinct I.*, TCC.* " +
                     std::string(script.substr(from));
  return parsed;
}

// Builds one entry and one block of lines per group of rows, where the rows of a group are the
// fields of one record. The rows are taken by value because they are erased as groups are
// finished.
BuiltEntries BuildDynamicEntries(const DynamicTableDefinition& definition,
                                 const DynamicTableScript& script, std::vector<DynamicRow> rows,
                                 const std::function<int64_t()>& next_key) {
  BuiltEntries built;
  const std::string& a1 = script.arguments[0];
  const std::string& a2 = script.arguments[1];
  const std::string& a3 = script.arguments[2];
  const std::string& a4 = script.arguments[3];
  std::string a5 = script.arguments[4];
  bool key_mode = false;
  int counter = 0;
  // Zero doubles as the end mark, so a group numbered 0 stops the loop when its turn comes.
  int64_t current = rows.empty() ? 0 : rows.front().grupo;
  while (current != 0) {
    std::vector<const DynamicRow*> group;
    for (const DynamicRow& row : rows)
      if (row.grupo == current) group.push_back(&row);
    const DynamicRow* lat = RowOf(group, a3);
    const DynamicRow* lon = RowOf(group, a4);
    DynamicEntry entry;
    // A missing coordinate row gives "0", which StoreEntries can convert; a row that is present
    // but empty stays empty and is refused there.
    entry.latitude = lat ? lat->valor : "0";
    entry.longitude = lon ? lon->valor : "0";
    ++counter;
    AppendLine(built.lines, "IDENTIFICADORCAMPODINAMICO", definition.posicao);
    AppendLine(built.lines, "CODIGOPAI", a1);
    AppendLine(built.lines, "CODIGOFILHO", a2);
    AppendLine(built.lines, "LATITUDE", entry.latitude);
    AppendLine(built.lines, "LONGITUDE", entry.longitude);
    AppendLine(built.lines, "INDICEVISUALIZACAO", std::to_string(counter));
    AppendLine(built.lines, "INDICEEXECUCAO", "0");
    AppendLine(built.lines, "SELECIONADO", "0");
    // "PK(12)" becomes "12" in the first group and switches to key mode. Both a5 and key_mode live
    // outside the loop, so later groups, which no longer find "PK(", still use the key.
    if (const std::size_t pk = a5.find("PK("); pk != std::string::npos) {
      const std::size_t close = a5.find(')', pk);
      a5 = Trim(a5.substr(pk + 3, close == std::string::npos ? close : close - pk - 3));
      key_mode = true;
    }
    entry.codigo = next_key();
    const DynamicRow* returned = RowOf(group, a5);
    entry.valor_retorno = returned ? returned->valor : std::string();
    // In key mode the terminal gets the new entry's key, so with key 501 the line is
    // VALORRETORNO=501, while the entry keeps the field's own value for storage.
    AppendLine(built.lines, "VALORRETORNO",
               key_mode ? std::to_string(entry.codigo) : entry.valor_retorno);
    // The display text follows the order of the masks, not of the rows. A mask without a matching
    // row adds nothing, and no separator is put between the parts.
    for (const MaskEntry& mask : script.masks)
      for (const DynamicRow* row : group)
        if (row->descricao == mask.nome) {
          entry.texto_exibicao += FormatWithEditMask(row->valor, mask.mascara);
          break;
        }
    AppendLine(built.lines, "TEXTOEXIBICAO", entry.texto_exibicao);
    entry.codigo_pai = a1;
    entry.codigo_filho = a2;
    entry.grupo = current;
    entry.codigo_campo = a5;
    built.entries.push_back(std::move(entry));
    // The pointers in group refer to elements of rows, so this must come after their last use.
    std::erase_if(rows, [&](const DynamicRow& row) { return row.grupo == current; });
    // The next group is taken from the end: groups 10, 20, 30 are handled as 10, 30, 20, and
    // INDICEVISUALIZACAO numbers them in that order.
    current = rows.empty() ? 0 : rows.back().grupo;
  }
  return built;
}

std::string FormatWithEditMask(std::string_view value, std::string_view mask) {
  std::string_view body = mask;
  bool save_literals = true;
  char blank = '_';
  // A mask may end in ";save;blank" or just ";save". "00/00;0;_" gives the body "00/00", literals
  // not saved and '_' as the blank; any other semicolon remains part of the body.
  if (const std::size_t last = mask.rfind(';'); last != std::string_view::npos) {
    const std::size_t before = last == 0 ? std::string_view::npos : mask.rfind(';', last - 1);
    if (before != std::string_view::npos && last - before == 2) {
      save_literals = mask[before + 1] != '0';
      if (last + 1 < mask.size()) blank = mask[last + 1];
      body = mask.substr(0, before);
    } else if (last + 2 == mask.size() && (mask[last + 1] == '0' || mask[last + 1] == '1')) {
      save_literals = mask[last + 1] != '0';
      body = mask.substr(0, last);
    }
  }
  enum class Case { Keep, Upper, Lower } letter_case = Case::Keep;
  std::string out;
  std::size_t vi = 0;
  auto literal = [&](char c) {
    out += c;
    // When literals are saved the value may already contain them, so a matching one is consumed
    // instead of printed twice: "12/34" under "00/00" gives "12/34", and so does "1234".
    if (save_literals && vi < value.size() && value[vi] == c) ++vi;
  };
  for (std::size_t mi = 0; mi < body.size(); ++mi) {
    const char c = body[mi];
    // A backslash makes the next character a literal, even one that would otherwise be an input
    // place.
    if (c == '\\' && mi + 1 < body.size()) {
      literal(body[++mi]);
    } else if (c == '>') {
      if (mi + 1 < body.size() && body[mi + 1] == '<') {
        letter_case = Case::Keep;
        ++mi;
      } else {
        letter_case = Case::Upper;
      }
    } else if (c == '<') {
      letter_case = Case::Lower;
    } else if (c == '!') {
      continue;
    } else if (InputPlace(c)) {
      // Places beyond the end of the value show the blank: "12" under "0000" gives "12__".
      if (vi >= value.size()) {
        out += blank;
        continue;
      }
      // toupper and tolower need a non-negative value, which a plain char above 127 may not be.
      const auto ch = static_cast<unsigned char>(value[vi++]);
      out += static_cast<char>(letter_case == Case::Upper   ? std::toupper(ch)
                               : letter_case == Case::Lower ? std::tolower(ch)
                                                            : ch);
    } else {
      literal(c);
    }
  }
  return out;
}

ItineraryPlan PlanItinerary(const DynamicTableDefinition& definition,
                            const std::vector<ItineraryRow>& rows, int32_t seq_tabela_dinamica) {
  ItineraryPlan plan;
  plan.total = rows.size();
  std::vector<const ItineraryRow*> open;
  for (const ItineraryRow& row : rows)
    if (Trim(row.executado) == "F") open.push_back(&row);
  plan.not_executed = open.size();
  // Distinct codes in order of first appearance, taken from the open stops alone.
  for (const ItineraryRow* row : open)
    if (std::find(plan.table_codes.begin(), plan.table_codes.end(),
                  row->codigo_tabelas_dinamicas) == plan.table_codes.end())
      plan.table_codes.push_back(row->codigo_tabelas_dinamicas);
  if (open.empty()) return plan;
  // A first request needs the metadata and the activation. A continuation gets neither, and its
  // activation codes stay empty, so they must be read only when activate is set.
  if (seq_tabela_dinamica <= 0) {
    AppendMetadataLines(plan.metadata, definition);
    plan.activate = true;
    plan.codigo_itinerario = open.back()->codigo_itinerario;
    plan.codigo_din_veiculo = open.back()->codigo_din_veiculo;
  }
  // The sequence is the number of open stops to skip, and numbering goes on from there: with 2 and
  // five open stops, the records are numbered 3, 4 and 5. A sequence at or beyond the open count
  // leaves the records empty.
  int64_t counter = std::max(seq_tabela_dinamica, 0) + 1;
  for (std::size_t n = 1; n <= open.size(); ++n) {
    if (static_cast<int64_t>(n) <= seq_tabela_dinamica) continue;
    const ItineraryRow& row = *open[n - 1];
    AppendLine(plan.records, "IDENTIFICADORCAMPODINAMICO", definition.posicao);
    AppendLine(plan.records, "CODIGOPAI", row.codigo_pai);
    AppendLine(plan.records, "CODIGOFILHO", row.codigo_filho);
    AppendLine(plan.records, "LATITUDE", row.latitude);
    AppendLine(plan.records, "LONGITUDE", row.longitude);
    AppendLine(plan.records, "INDICEVISUALIZACAO", std::to_string(counter++));
    AppendLine(plan.records, "INDICEEXECUCAO", "0");
    AppendLine(plan.records, "SELECIONADO", "0");
    AppendLine(plan.records, "VALORRETORNO", row.codigo);
    AppendLine(plan.records, "TEXTOEXIBICAO", row.texto_exibicao);
  }
  return plan;
}

}  // namespace quorvel::devicedb
