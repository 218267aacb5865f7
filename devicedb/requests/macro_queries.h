#pragma once
// The named queries a peer may ask for in "GerarQrysEnvioMacros": the request names a query and
// gives its parameter values, and the statement run is this server's own, with the values bound.
// No statement text is taken from the request.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::devicedb {

struct NamedQuery {
  std::string_view name;
  std::string_view sql;
  std::vector<std::string_view> parameters;  // the statement's parameter names
  // Each column's source, "TABLE.FIELD", in column order: a text column is as wide as its
  // source field is declared.
  std::vector<std::string_view> sources;
};

// The query of that name (letter case ignored), or null for a name that is not on the list.
const NamedQuery* FindNamedQuery(std::string_view name);
const std::vector<NamedQuery>& NamedQueries();

}  // namespace quorvel::devicedb
