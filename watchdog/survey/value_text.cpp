/*
 * Builds the number texts with fixed separators instead of the locale's. The memory and CPU forms
 * both start from ThousandsText and then differ in decimals and padding.
 */
#include "watchdog/survey/value_text.h"

#include <fmt/format.h>

#include <cmath>

namespace quorvel::watchdog {

std::string ThousandsText(double value) {
  std::string digits = fmt::format("{:.2f}", std::fabs(value));
  const std::size_t point = digits.find('.');
  std::string whole = digits.substr(0, point);
  std::string text;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A dot goes in wherever a multiple of three digits is left: 1234567 gets one before the 2 and
    // one before the 5.
    if (i > 0 && (whole.size() - i) % 3 == 0) text += '.';
    text += whole[i];
  }
  text += ',';
  text += digits.substr(point + 1);
  // Checked after rounding, so -0.001 gives "0,00" without a minus.
  const bool negative = value < 0 && text != "0,00";
  return negative ? "-" + text : text;
}

std::string FormatarValor(double value, bool sign, bool percent) {
  std::string text = ThousandsText(value);
  const bool negative = !text.empty() && text.front() == '-';
  // The minus comes off before padding, so the zeros land behind it: -2048 ends as "-002.048" with
  // `sign`.
  if (negative) text.erase(0, 1);
  if (!percent) {
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, ",00") == 0)
      text.resize(text.size() - 3);
    while (text.size() < 7) text.insert(0, text.size() == 3 ? "0." : "0");
  } else {
    while (text.size() < 5) text.insert(0, "0");
    text += '%';
  }
  if (sign) text.insert(0, negative ? "-" : "+");
  return text;
}

std::string CompletarNome(std::string_view name, int width) {
  std::string text(name);
  if (width > 0 && text.size() < static_cast<std::size_t>(width))
    text.append(static_cast<std::size_t>(width) - text.size(), '.');
  return text;
}

}  // namespace quorvel::watchdog
