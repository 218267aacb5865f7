#pragma once
// The rows of a database query as a point source: the columns "LATITUDE" and "LONGITUDE" in
// micro-degrees and, when the query has it, "DATAHORA".
#include "common/geo/lat_lng_rows.h"

namespace quorvel::platform::firebird {
class Query;
}

namespace quorvel::common {

class QueryLatLngRows final : public LatLngRowSource {
 public:
  // Reads `query` from its current row on, opening it first when it is not open. The query
  // must outlive this object.
  explicit QueryLatLngRows(platform::firebird::Query& query);
  // Throws the database layer's errors, a missing column among them.
  bool Next(LatLngRow& row) override;

 private:
  platform::firebird::Query& query_;
  bool started_ = false;
  bool has_time_ = false;
};

}  // namespace quorvel::common
