/*
 * Cuts a connection text into its parts by finding each marker in an upper-cased copy and taking
 * the values from the original at the same positions. This relies on upper-casing byte by byte,
 * which keeps the length. Positions are 1-based, with 0 for an absent marker.
 */
#include "common/db/connection_string.h"

#include <algorithm>
#include <cctype>

namespace quorvel::common {
namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// 1-based position of the first occurrence, 0 when absent.
long Pos(const std::string& what, const std::string& in) {
  const auto p = in.find(what);
  return p == std::string::npos ? 0 : static_cast<long>(p) + 1;
}

// Copy(s, index, count) with 1-based index; out-of-range parts give less or nothing.
std::string Copy(const std::string& s, long index, long count) {
  if (index < 1) index = 1;
  if (count <= 0 || index > static_cast<long>(s.size())) return {};
  return s.substr(static_cast<size_t>(index - 1), static_cast<size_t>(count));
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string WithoutLineBreaks(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }),
          s.end());
  return s;
}

}  // namespace

std::string ConnectionString::DatabaseName() const { return server + ":" + Trim(path); }

ConnectionString ParseConnectionString(const std::string& text) {
  const std::string upper = Upper(text);
  const long fib = Pos("FIB?", upper);
  // With "FIB?Server=srv;DATABASE=", fib is 1, the server starts at 12 and the next marker is at
  // 15, so three characters are cut.
  const long server_start = fib + 4 + 7;  // "Server=" is skipped
  const long database = Pos(";DATABASE=", upper);
  const long user = Pos(";USERID=", upper);
  const long password = Pos(";PASSWORD=", upper);
  const long charset = Pos(";CHARSET", upper);
  const long role = Pos(";ROLE", upper);

  ConnectionString cs;
  cs.server = WithoutLineBreaks(Copy(text, server_start, database - server_start));
  cs.path = WithoutLineBreaks(Copy(text, database + 10, user - (database + 10)));
  cs.user_name = WithoutLineBreaks(Copy(text, user + 8, password - (user + 8)));
  // The password runs up to ";CHARSET", so it may hold semicolons; without that marker the count
  // is negative and the password empty.
  cs.password = WithoutLineBreaks(Copy(text, password + 10, charset - (password + 10)));
  cs.has_role = role >= 2;
  if (cs.has_role) {
    // Back to a 0-based index, past the five characters of ";ROLE". If no "=" follows, has_role
    // stays true with an empty name.
    const size_t start = static_cast<size_t>(role - 1) + 5;
    if (start < text.size() && text[start] == '=') {
      const size_t end = text.find_first_of(";\r\n", start + 1);
      cs.role_name = Trim(text.substr(start + 1, end == std::string::npos ? end : end - start - 1));
    }
  }
  return cs;
}

}  // namespace quorvel::common
