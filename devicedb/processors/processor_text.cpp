/*
 * Cleans and converts short texts and maps NULL to and from plain values, so that callers need no
 * null checks of their own.
 */
#include "devicedb/processors/processor_text.h"

#include <cctype>

namespace quorvel::devicedb {

std::string Trim(std::string_view text) {
  // Both loops stop where the indices meet, so an empty or all-blank text gives "".
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  // toupper is undefined for negative values, hence the cast for bytes above 127.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

std::string TextOrEmpty(const platform::firebird::Field& field) {
  return field.IsNull() ? std::string() : field.AsString();
}

int32_t IntegerOrZero(const platform::firebird::Field& field) {
  return field.IsNull() ? 0 : field.AsInteger();
}

void BindOptional(platform::firebird::Param& param, const std::optional<int32_t>& value) {
  if (value)
    param.SetInteger(*value);
  else
    param.SetNull();
}

void BindDateTimeOrNull(platform::firebird::Param& param, platform::TDateTime time) {
  // Only an exact 0 counts as no date.
  if (time.Value() == 0)
    param.SetNull();
  else
    param.SetDateTime(time);
}

}  // namespace quorvel::devicedb
