#pragma once
// The dynamic tables of the driver terminals without the database: the table marker of a
// definition's script, the entries built from the script's rows, the itinerary entries, and the
// "NAME=value" lines of the "TDI" command's parameter text.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::devicedb {

// Appends "NAME=value" and a carriage return.
void AppendLine(std::string& text, std::string_view name, std::string_view value);

// One dynamic-table field of a macro tree (a row of MACROS_TABELA_DINAMICA with its node).
struct DynamicTableDefinition {
  int32_t codigo_macro_arvore = 0;
  std::string posicao;
  std::string script;  // SCRIPT_SQL_TECLADO
  int32_t modelo = 0, tipo = 0, nivel = 0;
  std::string visualizacao_circular, execucao_imediata, exige_sequencia;
};

// The seven metadata lines of a table.
void AppendMetadataLines(std::string& text, const DynamicTableDefinition& definition);

struct MaskEntry {
  std::string nome;
  std::string tamanho_maximo;  // not used
  std::string mascara;
};

// TABELA_DINAMICA(a1, a2, a3, a4, a5, a6 [(Nome, Tam, Mascara) ...]) of a plain table's script,
// and the statement that selects the rows: the text from "SELECT" up to the marker, then
// " distinct I.*, TCC.* ", then the text from "FROM" on.
struct DynamicTableScript {
  std::vector<std::string> arguments;  // a1..a6 as written
  std::vector<MaskEntry> masks;
  std::string statement;
};
// Empty, with `error` set, when the script has no complete marker or no FROM after it.
std::optional<DynamicTableScript> ParseDynamicTableScript(std::string_view script,
                                                          std::string* error = nullptr);

// A row of a plain table's result: one attribute of the entry CODIGO_GRUPO.
struct DynamicRow {
  int64_t codigo = 0;
  int64_t grupo = 0;
  std::string campo;  // CODIGO_CAMPO as text
  std::string valor;
  std::string descricao;
};

// A TABELAS_DINAMICAS_REGISTROS row to insert.
struct DynamicEntry {
  int64_t codigo = 0;  // the new key
  std::string codigo_pai, codigo_filho;
  std::string latitude, longitude;  // "0" when the group has no such attribute
  int64_t grupo = 0;
  std::string codigo_campo;  // a5
  std::string valor_retorno;
  std::string texto_exibicao;
};

struct BuiltEntries {
  std::string lines;
  std::vector<DynamicEntry> entries;
};

// The entries of one result, group by group: the first row's group first, then each time the
// group of the last row left. `next_key` draws GEN_TABELAS_DINAMICAS_REGISTROS.
BuiltEntries BuildDynamicEntries(const DynamicTableDefinition& definition,
                                 const DynamicTableScript& script, std::vector<DynamicRow> rows,
                                 const std::function<int64_t()>& next_key);

// A value shown through an edit mask "body;save-literals;blank": 0 9 # L l A a C c take a
// character of the value each, \ makes the next mask character a literal, > < switch upper and
// lower case (<> ends it); other characters are literals, taken from the value as well when the
// mask saves literals and the value holds them. Unfilled places show the blank character.
std::string FormatWithEditMask(std::string_view value, std::string_view mask);

// A row of an itinerary's result.
struct ItineraryRow {
  std::string codigo_tabelas_dinamicas, codigo_itinerario, codigo_din_veiculo, executado, codigo,
      codigo_campo, codigo_pai, codigo_filho, latitude, longitude, texto_exibicao;
};

struct ItineraryPlan {
  std::size_t total = 0;
  std::size_t not_executed = 0;
  std::vector<std::string> table_codes;               // distinct, in order of the rows not executed
  bool activate = false;                              // a first sending (SeqTabelaDinamica 0)
  std::string codigo_itinerario, codigo_din_veiculo;  // of the last row not executed
  std::string metadata;
  std::string records;
};

// The rows not executed from SeqTabelaDinamica + 1 on, numbered from there; the metadata lines
// and the activation only for a first sending.
ItineraryPlan PlanItinerary(const DynamicTableDefinition& definition,
                            const std::vector<ItineraryRow>& rows, int32_t seq_tabela_dinamica);

}  // namespace quorvel::devicedb
