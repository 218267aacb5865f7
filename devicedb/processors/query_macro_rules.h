#pragma once
// The query macros without the database: the query script of a field rendered into the SELECT
// that answers it, the answer read from its rows, and the binary answer sent to a terminal.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/generated/Tarnwell_Intf.h"

namespace quorvel::devicedb {

using TRetornoConsulta = contracts::Tarnwell_Intf::TRetornoConsulta;

// The RETORNO( marker of a query script: which column answers, the text put before it, the
// answer when no row comes back, the terminal function to open and the parameter columns.
struct QueryReturn {
  bool present = false;
  std::string value;                    // as written
  std::string prefix;                   // as written, blanks included
  std::string fallback;                 // as written, blanks included
  std::string call;                     // blanks removed
  std::vector<std::string> parameters;  // blanks removed, empty ones left out
};

struct RenderedQuery {
  std::string sql;
  QueryReturn retorno;
  std::vector<std::string> warnings;  // for the thread's log
};

// The value of the field whose node is named `name` (a node description without blanks), or "".
using FieldValueOf = std::function<std::string(const std::string& name)>;

// A query script rendered in one pass: MACRO(expr) becomes a quoted literal of the field values,
// CAMPO_FIXO(IDENTIFICADOR_VEICULO) the vehicle identifier with its quotes doubled (the script
// writes the quotes around it), and the first RETORNO(...) its value column followed by the
// parameter columns. Text that a substitution put in is never searched for markers again.
RenderedQuery RenderQueryScript(std::string_view script, const FieldValueOf& value_of,
                                std::string_view vehicle_identifier);

// Which result column holds the value and each parameter: the name and, for a name that comes
// again, its n-th column of that name (0 for the first).
struct ResultColumn {
  std::string name;
  int occurrence = 0;
};
std::vector<ResultColumn> ReturnColumns(const QueryReturn& retorno);

// The rows of a rendered query, each as the texts of ReturnColumns (null read as nullopt).
using ResultRow = std::vector<std::optional<std::string>>;

// What one field's query answers; `answer` keeps the parameters of the fields before it.
void ApplyQueryResult(const std::string& id_campo, const QueryReturn& retorno,
                      const std::vector<ResultRow>& rows, TRetornoConsulta& answer);

// The binary answer of a terminal query, or the reason it cannot be sent: every length, the
// packet number, the call number and each position pair must fit one byte, the position must be
// decimal digits. Nothing is ever cut or wrapped.
struct TerminalAnswer {
  bool refused = false;
  std::string bytes;   // each char one byte
  std::string reason;  // when refused
};
TerminalAnswer BinaryAnswerOf(int32_t id_pacote, const TRetornoConsulta& answer);

// The position text as byte(k) and k bytes, two decimal digits each; an odd last digit is
// dropped. Empty when a pair is not two decimal digits or there are more than 255 pairs.
std::optional<std::string> PositionBytes(std::string_view position);

}  // namespace quorvel::devicedb
