/*
 * Converts raw bytes to and from UTF-8 text and hexadecimal digits. The two decoders clear their
 * output first and report bad input by returning false, so callers must check the result before
 * using the bytes.
 */
#include "common/broker/latin1.h"

namespace quorvel::common {

std::string BytesToText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 4);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      // Values from 0x80 up take two bytes: 0xE9 gives 0xC3 (top two bits) and 0xA9 (low six
      // bits).
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

bool TextToBytes(std::string_view text, std::string& bytes) {
  bytes.clear();
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
      continue;
    }
    // Only two-byte sequences of U+0080..U+00FF (lead bytes C2 and C3) map to one byte.
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= text.size()) return false;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if ((next & 0xC0) != 0x80) return false;
    // Puts the two parts together again: 0xC3 0xA9 gives 0xC0 | 0x29 = 0xE9.
    bytes += static_cast<char>(((c & 0x1F) << 6) | (next & 0x3F));
    ++i;
  }
  return true;
}

std::string HexDeBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0F];
  }
  return hex;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

// An odd length leaves the output empty; a non-digit leaves the bytes decoded before it. Both
// digits are checked before the shift, since HexDigit answers -1 for a non-digit.
bool BytesDeHex(std::string_view hex, std::string& bytes) {
  bytes.clear();
  if (hex.size() % 2 != 0) return false;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>((high << 4) | low);
  }
  return true;
}

}  // namespace quorvel::common
