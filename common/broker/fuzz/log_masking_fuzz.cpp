// Masking of logged bodies: any bytes give the same text as a plain member-by-member reading
// that folds each character with tolower, and the buffered form answers the input itself exactly
// when no member was masked.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/broker/log_masking.h"

namespace {

// Only the text is folded, so lower_word must already be in lower case. A word that would run past
// the end is no match, not an error.
bool WordAt(std::string_view text, size_t at, std::string_view lower_word) {
  if (at + lower_word.size() > text.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != lower_word[i]) return false;
  return true;
}

bool Contains(std::string_view text, std::string_view lower_word) {
  for (size_t at = 0; at + lower_word.size() <= text.size(); ++at)
    if (WordAt(text, at, lower_word)) return true;
  return false;
}

// "senha" counts only at the start of a name, the other words anywhere in it: "SenhaAtual" and
// "userPassword" match, "novaSenha" does not.
bool SecretName(std::string_view name) {
  return WordAt(name, 0, "senha") || Contains(name, "password") || Contains(name, "passwd") ||
         Contains(name, "passcode");
}

// Expects i at the opening quote. A backslash skips the character after it, so an escaped quote
// does not end the string; an unterminated string ends at text.size().
size_t SkipString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

size_t SkipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

size_t SkipValue(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return SkipString(text, i);
  if (text[i] == '{' || text[i] == '[') {
    // Both bracket kinds share one depth, and strings are skipped whole so that brackets inside
    // them do not count.
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = SkipString(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         !std::isspace(static_cast<unsigned char>(text[i])))
    ++i;
  return i;
}

// For {"senha": "abc"} the text up to the value is copied, the mask is added and reading goes on
// at the closing brace, giving {"senha": "***"}. A string not followed by a colon is a value and
// stays.
std::string Reference(std::string_view text, bool& masked_any) {
  masked_any = false;
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while ((i = text.find('"', i)) != std::string_view::npos) {
    const size_t end = SkipString(text, i);
    const size_t colon = SkipBlanks(text, end);
    if (colon < text.size() && text[colon] == ':' && end - i >= 2 &&
        SecretName(text.substr(i + 1, end - i - 2))) {
      const size_t value = SkipBlanks(text, colon + 1);
      out.append(text.substr(copied, value - copied));
      out.append("\"***\"");
      masked_any = true;
      // With a missing value, as in {"senha":}, SkipValue does not move, so the mask is put in
      // before the brace.
      copied = i = SkipValue(text, value);
      continue;
    }
    i = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  bool masked_any = false;
  const std::string expected = Reference(input, masked_any);
  if (quorvel::common::MascararSegredos(input) != expected) std::abort();
  // Starts with old content, so the comparison fails if any of it gets into the result.
  std::string buffer = "left over";
  const std::string_view masked = quorvel::common::MascararSegredos(input, buffer);
  if (masked != expected) std::abort();
  if ((masked.data() == input.data()) == masked_any) std::abort();
  return 0;
}
