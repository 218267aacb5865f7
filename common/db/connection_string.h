#pragma once
// The text of a program's ".con" file:
//   FIB?Server=<server>;DATABASE=<path>;USERID=<user>;PASSWORD=<password>;CHARSET=<cs>[;ROLE=<role>]
// Markers are found by their first occurrence, whatever their case; values keep their case.
// Nothing is validated: a missing marker leaves the values beside it empty or wrong, and the
// connection attempt then fails.
#include <string>

namespace quorvel::common {

struct ConnectionString {
  std::string server;
  std::string path;      // as cut, blanks included
  std::string user_name;
  std::string password;  // as cut, blanks included
  bool has_role = false;
  std::string role_name;  // the name after ";ROLE=", trimmed; may be empty

  // "<server>:<path without surrounding blanks>"
  std::string DatabaseName() const;
};

ConnectionString ParseConnectionString(const std::string& text);

}  // namespace quorvel::common
