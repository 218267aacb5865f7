#pragma once
// Small helpers every processor uses on texts and on database fields and parameters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/date_time.h"
#include "platform/firebird/query.h"

namespace quorvel::devicedb {

// Without the leading and trailing characters up to the blank (control characters included).
std::string Trim(std::string_view text);
// ASCII letters in upper case; other bytes as they are.
std::string Upper(std::string_view text);

// A field's text, "" for NULL.
std::string TextOrEmpty(const platform::firebird::Field& field);
// A field's integer, 0 for NULL.
int32_t IntegerOrZero(const platform::firebird::Field& field);

// NULL when there is no value.
void BindOptional(platform::firebird::Param& param, const std::optional<int32_t>& value);
// NULL for the zero date.
void BindDateTimeOrNull(platform::firebird::Param& param, platform::TDateTime time);

}  // namespace quorvel::devicedb
