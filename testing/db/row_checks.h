#pragma once
// Checks of what programs stored, for tests that count rows after a stop or an outage.
#include <string>

#include "testing/db/test_database.h"

namespace quorvel::testing {

// How many values of `column` occur on more than one row of `table`: 0 when nothing was stored
// twice. Table and column are the test's own constants.
inline int RepeatedValues(const TestDatabase& database, const std::string& table,
                          const std::string& column) {
  return std::stoi(database.Text("SELECT COUNT(*) FROM (SELECT " + column + " FROM " + table +
                                 " GROUP BY " + column + " HAVING COUNT(*) > 1)"));
}

}  // namespace quorvel::testing
