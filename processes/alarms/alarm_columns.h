#pragma once
// Column reads of the alarm road's statements: a null integer or time reads as 0.
#include "platform/clock/date_time.h"
#include "platform/firebird/query.h"

namespace quorvel::processes {

inline int IntOf(platform::firebird::Query& q, const char* name) {
  auto field = q.FieldByName(name);
  return field.IsNull() ? 0 : field.AsInteger();
}

inline platform::TDateTime DateOf(platform::firebird::Query& q, const char* name) {
  auto field = q.FieldByName(name);
  return field.IsNull() ? platform::TDateTime() : field.AsDateTime();
}

}  // namespace quorvel::processes
