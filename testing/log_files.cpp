/*
 * Flushes the shared log writer, then joins the contents of the matching files into one string.
 * The depth picks the directory iterator that Join walks with. Files come in the iterator's order,
 * which is unspecified, so callers shouldn't rely on text order across files.
 */
#include "testing/log_files.h"

#include <fstream>
#include <iterator>

#include "common/log/log_writer.h"

namespace quorvel::testing {

namespace {

template <class Iterator>
std::string Join(const std::filesystem::path& folder, const std::string& prefix) {
  std::string all;
  std::error_code ec;
  // With an error code, a folder that can't be opened gives an end iterator instead of an
  // exception.
  for (const auto& entry : Iterator(folder, ec)) {
    // Searching backwards from position 0 can match only at the start of the name.
    if (!entry.is_regular_file(ec) || entry.path().filename().string().rfind(prefix, 0) != 0)
      continue;
    std::ifstream in(entry.path());
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

}  // namespace

std::string ReadLogs(const std::filesystem::path& folder, const std::string& prefix,
                     LogDepth depth) {
  common::LogWriter::Shared().Flush();
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return {};
  return depth == LogDepth::kWholeSubtree
             ? Join<std::filesystem::recursive_directory_iterator>(folder, prefix)
             : Join<std::filesystem::directory_iterator>(folder, prefix);
}

}  // namespace quorvel::testing
