#pragma once
// SQL text with :NAME parameters rewritten to positional '?' markers for the server. String
// literals, quoted identifiers and comments are copied untouched. A name may occur several
// times; names are compared without regard to case. A plain '?' stays a nameless parameter.
// In EXECUTE BLOCK only the part before the body's AS takes parameters.
#include <string>
#include <vector>

namespace quorvel::platform::firebird {

struct NamedParameterSql {
  std::string positional_sql;
  // For each '?' of positional_sql, in order: the upper-case name ("" for a plain '?').
  std::vector<std::string> position_names;
};

NamedParameterSql RewriteNamedParameters(const std::string& sql);

std::string UpperAscii(std::string text);

}  // namespace quorvel::platform::firebird
