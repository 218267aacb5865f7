/*
 * Turns a double into text by first obtaining its rounded digits and decimal exponent in
 * scientific form, then placing the point itself. GeneralNumberText adds words for the values that
 * AppendGeneralNumber refuses.
 */
#include "contracts/runtime/number_text.h"

#include <cmath>
#include <charconv>
#include <cstdlib>

namespace quorvel::contracts {

bool AppendGeneralNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // Negative zero also compares equal to 0, so it is written without a sign.
  if (value == 0) {
    out += '0';
    return true;
  }
  // The longest text has 22 characters: sign, 15 digits, point, "e", exponent sign and three
  // exponent digits.
  char buf[40];
  // d.dddddddddddddde[+-]xx: the 15 significant digits, correctly rounded.
  const auto written = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::scientific, 14);
  *written.ptr = '\0';
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[16];
  int n = 0;
  for (; *p && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  const int exponent = std::atoi(p + 1);
  while (n > 1 && digits[n - 1] == '0') --n;
  // Positional form while the decimal exponent lies from -4 to 14, as the original platform did.
  if (exponent >= 15 || exponent < -4) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'E';
    if (exponent < 0) out += '-';
    out += std::to_string(std::abs(exponent));
  } else if (exponent < 0) {
    // For 0.05 the exponent is -2 and the digits are "5": one zero follows the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    const int whole = exponent + 1;
    // Digits "12" with exponent 3 are padded to "1200"; digits "125" with exponent 1 give "12" and
    // then ".5".
    for (int i = 0; i < whole; ++i) out += i < n ? digits[i] : '0';
    if (n > whole) {
      out += '.';
      out.append(digits + whole, static_cast<std::size_t>(n - whole));
    }
  }
  return true;
}

std::string GeneralNumberText(double value) {
  std::string out;
  if (!AppendGeneralNumber(out, value)) out = std::isnan(value) ? "NAN" : value > 0 ? "INF" : "-INF";
  return out;
}

}  // namespace quorvel::contracts
