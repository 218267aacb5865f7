/*
 * Compares two UTF-8 strings without regard to letter case by walking both in step. Each round
 * decodes one code point from either side, folds both to lower case and stops at the first
 * difference. The strings are equal only if both run out together, so "a" and "ab" differ.
 */
#include "common/config/common_functions.h"

namespace quorvel::common {
namespace {

// Reads one code point; a byte that starts no valid sequence stands for itself, apart from
// every real code point.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char first = byte(i);
  int length = first < 0x80 ? 1 : (first >> 5) == 0x6 ? 2 : (first >> 4) == 0xE ? 3
                                : (first >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
    ++i;
    // Unicode ends at 0x10FFFF, so a stray byte C3 becomes 0x1100C3 and cannot equal the real
    // letter U+00C3.
    return 0x110000 + first;
  }
  char32_t cp = length == 1 ? first : first & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0x110000 + first;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += static_cast<std::size_t>(length);
  return cp;
}

char32_t FoldCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;  // Latin-1 capitals
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;  // even capitals
  // Here capitals are odd and the small letter follows: 0x141 becomes 0x142, while 0x142 stays.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c + (c & 1);  // odd capitals
  return c;
}

}  // namespace

bool StringsIguais(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (FoldCase(NextCodePoint(a, i)) != FoldCase(NextCodePoint(b, j))) return false;
  return i == a.size() && j == b.size();
}

}  // namespace quorvel::common
