#pragma once
// The number texts of the survey lines.
#include <string>
#include <string_view>

namespace quorvel::watchdog {

// A value with "." between thousands and "," before its two decimals. A memory value (percent
// clear) loses the decimals ",00" and is padded on the left to 7 characters ("000.512",
// "012.345"); a CPU value (percent set) keeps them and is padded with "0" to 5 characters before
// its "%" ("03,50%"). With `sign` the text starts with "+" or "-".
std::string FormatarValor(double value, bool sign, bool percent);

// The name padded on the right with "." to `width` characters.
std::string CompletarNome(std::string_view name, int width);

// The value with "." between thousands and "," before its two decimals ("1.234.567,00").
std::string ThousandsText(double value);

}  // namespace quorvel::watchdog
