#pragma once
// A parameter or field value as the programs exchange it with the database: null, Boolean,
// whole number, floating point, UTF-8 text or a date and time.
#include <cstdint>
#include <string>
#include <variant>

#include "platform/clock/date_time.h"

namespace quorvel::platform::firebird {

using Value = std::variant<std::monostate, bool, int64_t, double, std::string, TDateTime>;

inline bool IsNullValue(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Text of a value as a log line shows it ("" for null, "True"/"False", "2024-01-31 13:45:00.250").
std::string ValueToText(const Value& v);

// "yyyy-mm-dd hh:nn:ss.zzz"
std::string DateTimeToText(TDateTime t);

}  // namespace quorvel::platform::firebird
