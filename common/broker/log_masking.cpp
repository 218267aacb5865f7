#include "common/broker/log_masking.h"

#include <algorithm>
#include <cctype>

namespace quorvel::common {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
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
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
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
         !std::isspace(static_cast<unsigned char>(text[i])))
    ++i;
  return i;
}

}  // namespace

bool NomeDeSegredo(std::string_view nome) {
  const std::string lower = Lower(nome);
  return lower.rfind("senha", 0) == 0 || lower.find("password") != std::string::npos ||
         lower.find("passwd") != std::string::npos || lower.find("passcode") != std::string::npos;
}

std::string MascararSegredos(std::string_view corpo) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < corpo.size()) {
    if (corpo[i] != '"') {
      ++i;
      continue;
    }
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
  if (copied == 0) return std::string(corpo);
  out.append(corpo.substr(copied));
  return out;
}

}  // namespace quorvel::common
