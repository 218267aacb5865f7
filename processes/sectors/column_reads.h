#pragma once
// A column of the current row, with NULL read as 0, an empty text or a zero date.
#include <cstdint>
#include <string>

#include "platform/clock/date_time.h"
#include "platform/firebird/query.h"

namespace quorvel::processes::sectors {

inline int32_t Int(platform::firebird::Query& q, const char* column) {
  const platform::firebird::Field f = q.FieldByName(column);
  return f.IsNull() ? 0 : f.AsInteger();
}
inline platform::TDateTime Date(platform::firebird::Query& q, const char* column) {
  const platform::firebird::Field f = q.FieldByName(column);
  return f.IsNull() ? platform::TDateTime() : f.AsDateTime();
}
inline double Dbl(platform::firebird::Query& q, const char* column) {
  const platform::firebird::Field f = q.FieldByName(column);
  return f.IsNull() ? 0.0 : f.AsDouble();
}
inline std::string Str(platform::firebird::Query& q, const char* column) {
  return q.FieldByName(column).AsString();
}
// 'T' is true; anything else, NULL included, false.
inline bool Flag(platform::firebird::Query& q, const char* column) { return Str(q, column) == "T"; }

}  // namespace quorvel::processes::sectors
