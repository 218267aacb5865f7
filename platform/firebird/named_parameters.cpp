/*
 * Scans SQL text once from left to right, copying it while replacing each :NAME with '?' and
 * recording the name for that position. Quoted text and comments are consumed as whole units
 * first, so a colon or question mark inside them is never taken for a parameter. Query::SetSql
 * uses the result to map marker positions to its parameters.
 */
#include "platform/firebird/named_parameters.h"

#include <cctype>

namespace quorvel::platform::firebird {
namespace {

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNamePart(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

}  // namespace

// Changes only a to z, independent of the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

NamedParameterSql RewriteNamedParameters(const std::string& sql) {
  NamedParameterSql out;
  out.positional_sql.reserve(sql.size());
  const size_t n = sql.size();
  size_t i = 0;
  // In EXECUTE BLOCK, :NAME after the top-level AS is a variable of the block's body.
  const bool block = [&] {
    const auto words = UpperAscii(sql.substr(0, 64));
    const auto b = words.find_first_not_of(" \t\r\n");
    if (b == std::string::npos || words.compare(b, 7, "EXECUTE") != 0) return false;
    const auto k = words.find_first_not_of(" \t\r\n", b + 7);
    // k > b + 7 demands white space between the two words.
    return k != std::string::npos && k > b + 7 && words.compare(k, 5, "BLOCK") == 0;
  }();
  bool in_body = false;
  auto copy_until = [&](size_t end) {
    out.positional_sql.append(sql, i, end - i);
    i = end;
  };
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // Quoted text; a doubled quote inside stands for one quote.
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          // In 'it''s' the pair is skipped together, so the literal ends at the last quote and not
          // in the middle.
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      copy_until(j > n ? n : j);
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const size_t eol = sql.find('\n', i);
      copy_until(eol == std::string::npos ? n : eol);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      // Whole words are taken here, so AS inside a longer name such as ALIAS does not start the
      // body.
      copy_until(end == std::string::npos ? n : end + 2);
    } else if (block && !in_body && IsNameStart(c) && (i == 0 || !IsNamePart(sql[i - 1]))) {
      size_t j = i;
      while (j < n && IsNamePart(sql[j])) ++j;
      in_body = UpperAscii(sql.substr(i, j - i)) == "AS";
      copy_until(j);
    } else if (c == ':' && !in_body && i + 1 < n && IsNameStart(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsNamePart(sql[j])) ++j;
      out.position_names.push_back(UpperAscii(sql.substr(i + 1, j - i - 1)));
      out.positional_sql += '?';
      i = j;
    } else if (c == '?') {
      out.position_names.emplace_back();
      out.positional_sql += '?';
      ++i;
    } else {
      out.positional_sql += c;
      ++i;
    }
  }
  return out;
}

}  // namespace quorvel::platform::firebird
