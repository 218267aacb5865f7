#include "common/broker/log_masking.h"

#include <array>
#include <cstring>

namespace quorvel::common {
namespace {

// ASCII letter case only: the secret words are ASCII, and no locale maps another byte onto an
// ASCII letter, so this answers what tolower would without a locale call per character.
constexpr std::array<char, 256> kLower = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return table;
}();

char Lower(char c) { return kLower[static_cast<unsigned char>(c)]; }

// `lower_word` (in lower case) occurs in `text` at `at`, in any letter case.
bool WordAt(std::string_view text, size_t at, std::string_view lower_word) {
  if (at + lower_word.size() > text.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i)
    if (Lower(text[at + i]) != lower_word[i]) return false;
  return true;
}

// A password, passwd or passcode whose "pass" has its second 's' at `s`.
bool PassWordAt(std::string_view text, size_t s) {
  return s >= 3 && WordAt(text, s - 3, "pass") &&
         (WordAt(text, s + 1, "word") || WordAt(text, s + 1, "wd") || WordAt(text, s + 1, "code"));
}

// Calls `found` with the index of each 's' or 'S' in `text`, in order, until it answers true.
template <typename Found>
bool AnyS(std::string_view text, Found found) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* lower = static_cast<const char*>(std::memchr(begin, 's', text.size()));
  const char* upper = static_cast<const char*>(std::memchr(begin, 'S', text.size()));
  while (lower || upper) {
    const char* at;
    if (!upper || (lower && lower < upper)) {
      at = lower;
      lower = static_cast<const char*>(std::memchr(at + 1, 's', static_cast<size_t>(end - at - 1)));
    } else {
      at = upper;
      upper = static_cast<const char*>(std::memchr(at + 1, 'S', static_cast<size_t>(end - at - 1)));
    }
    if (found(static_cast<size_t>(at - begin))) return true;
  }
  return false;
}

// Whether any secret member name could be in `text`: every one holds "senha" or a "pass" word,
// and each of those has an 's' at a known place, so only the letters s and S are looked at.
bool MayHoldSecret(std::string_view text) {
  return AnyS(text, [&](size_t s) { return WordAt(text, s, "senha") || PassWordAt(text, s); });
}

bool Contains(std::string_view text, std::string_view lower_word) {
  for (size_t at = 0; at + lower_word.size() <= text.size(); ++at)
    if (WordAt(text, at, lower_word)) return true;
  return false;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Index just past the JSON string that starts at `i` (a '"').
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
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i;
}

// Index just past the JSON value that starts at `i`.
size_t SkipValue(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return SkipString(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = SkipString(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         !IsBlank(text[i]))
    ++i;
  return i;
}

}  // namespace

bool NomeDeSegredo(std::string_view nome) {
  return WordAt(nome, 0, "senha") || Contains(nome, "password") || Contains(nome, "passwd") ||
         Contains(nome, "passcode");
}

std::string MascararSegredos(std::string_view corpo) {
  std::string buffer;
  const std::string_view masked = MascararSegredos(corpo, buffer);
  if (masked.data() == buffer.data()) return buffer;
  return std::string(corpo);
}

std::string_view MascararSegredos(std::string_view corpo, std::string& out) {
  out.clear();
  // Most bodies hold no secret word at all: they are answered without looking at their members.
  if (!MayHoldSecret(corpo)) return corpo;
  size_t copied = 0;
  size_t i = 0;
  while (true) {
    i = corpo.find('"', i);
    if (i == std::string_view::npos) break;
    const size_t end = SkipString(corpo, i);
    const size_t colon = SkipBlanks(corpo, end);
    if (colon < corpo.size() && corpo[colon] == ':' && end - i >= 2 &&
        NomeDeSegredo(corpo.substr(i + 1, end - i - 2))) {
      const size_t value = SkipBlanks(corpo, colon + 1);
      const size_t value_end = SkipValue(corpo, value);
      out.append(corpo.substr(copied, value - copied));
      out.append("\"***\"");
      copied = value_end;
      i = value_end;
      continue;
    }
    i = end;
  }
  if (copied == 0) return corpo;
  out.append(corpo.substr(copied));
  return out;
}

}  // namespace quorvel::common
