#pragma once
// What every program's stop test checks once the program has ended.
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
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

// The text of a program's output file (standard output and error) when it shows that the
// program ended by an exception or a crash; empty otherwise.
inline std::string AbortShown(const std::filesystem::path& output_file) {
  std::ifstream in(output_file);
  const std::string output(std::istreambuf_iterator<char>(in), {});
  for (std::string_view mark : {"terminate called", "Aborted", "Segmentation fault", "core dumped"})
    if (output.find(mark) != std::string::npos) return output;
  return "";
}

}  // namespace quorvel::testing
