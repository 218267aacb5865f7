#pragma once
// Where point lists come from: the rows of a query with the columns LATITUDE and LONGITUDE in
// micro-degrees and, optionally, DATAHORA. The database layer adapts its result sets to this.
#include <cstdint>
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/clock/date_time.h"

namespace quorvel::common {

struct LatLngRow {
  int64_t latitude = 0;   // micro-degrees
  int64_t longitude = 0;  // micro-degrees
  std::optional<platform::TDateTime> data_hora;  // empty without a DATAHORA column
};

class LatLngRowSource {
 public:
  virtual ~LatLngRowSource() = default;
  // The next row; false after the last one. May throw when reading fails.
  virtual bool Next(LatLngRow& row) = 0;
};

// Rows held in memory.
class LatLngRowList final : public LatLngRowSource {
 public:
  explicit LatLngRowList(std::vector<LatLngRow> rows) : rows_(std::move(rows)) {}
  bool Next(LatLngRow& row) override {
    if (next_ >= rows_.size()) return false;
    row = rows_[next_++];
    return true;
  }

 private:
  std::vector<LatLngRow> rows_;
  std::size_t next_ = 0;
};

}  // namespace quorvel::common
