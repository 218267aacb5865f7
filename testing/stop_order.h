#pragma once
// What every program's stop test checks once the program has ended.
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel::testing {

// The first of `lines` that `log` lacks after the one before it; empty when all come in order.
inline std::string MissingInOrder(const std::string& log,
                                  std::initializer_list<std::string_view> lines) {
  std::size_t from = 0;
  for (std::string_view line : lines) {
    const std::size_t at = log.find(line, from);
    if (at == std::string::npos) return std::string(line);
    from = at + line.size();
  }
  return "";
}

// Texts a program's own output shows when it ended by an exception or a crash.
inline bool ShowsAnAbort(const std::string& output) {
  for (std::string_view mark : {"terminate called", "Aborted", "Segmentation fault", "core dumped"})
    if (output.find(mark) != std::string::npos) return true;
  return false;
}

}  // namespace quorvel::testing
