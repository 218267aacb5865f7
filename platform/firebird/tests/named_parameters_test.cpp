/*
 * Checks how SQL with :NAME parameters is rewritten to '?' markers, with one name recorded per
 * marker in order of appearance. Each table row gives the input, the expected text and the
 * expected names, and one loop runs them all. The rows cover repeated names, quotes, comments,
 * colons that start no name, and blocks whose body must stay unchanged.
 */
#include "platform/firebird/named_parameters.h"

#include <gtest/gtest.h>

namespace quorvel::platform::firebird {
namespace {

struct Case {
  const char* sql;
  const char* positional;
  // Names are expected in upper case and repeated for each use, so :V, :v, :V gives three entries;
  // a plain '?' gives an empty one.
  std::vector<std::string> names;
};

TEST(NamedParameters, RewritesNamesAndLeavesLiteralsAndComments) {
  const Case cases[] = {
      {"SELECT * FROM T WHERE A = :A AND B = :b", "SELECT * FROM T WHERE A = ? AND B = ?",
       {"A", "B"}},
      {"UPDATE T SET X = :V WHERE Y = :v OR Z = :V", "UPDATE T SET X = ? WHERE Y = ? OR Z = ?",
       {"V", "V", "V"}},
      {"SELECT ':A', 'it''s :B', \":C\" FROM T WHERE D=:D",
       "SELECT ':A', 'it''s :B', \":C\" FROM T WHERE D=?", {"D"}},
      {"SELECT 1 -- :A\nFROM T /* :B */ WHERE C = :C_1$",
       "SELECT 1 -- :A\nFROM T /* :B */ WHERE C = ?", {"C_1$"}},
      {"INSERT INTO T VALUES (?, :X, ?)", "INSERT INTO T VALUES (?, ?, ?)", {"", "X", ""}},
      {"SELECT 'unterminated :A", "SELECT 'unterminated :A", {}},
      {"SELECT a:1 FROM T WHERE x = ::", "SELECT a:1 FROM T WHERE x = ::", {}},
      {"execute block (X INTEGER = :X, Y VARCHAR(9) = :Y) RETURNS (T INTEGER) AS "
       "DECLARE AS_ INTEGER; BEGIN T = :X + 1; SUSPEND; END",
       "execute block (X INTEGER = ?, Y VARCHAR(9) = ?) RETURNS (T INTEGER) AS "
       "DECLARE AS_ INTEGER; BEGIN T = :X + 1; SUSPEND; END",
       {"X", "Y"}},
  };
  for (const auto& c : cases) {
    const auto r = RewriteNamedParameters(c.sql);
    EXPECT_EQ(r.positional_sql, c.positional) << c.sql;
    EXPECT_EQ(r.position_names, c.names) << c.sql;
  }
}

}  // namespace
}  // namespace quorvel::platform::firebird
