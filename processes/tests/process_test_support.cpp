/*
 * Log text is flushed to disk first, then the files of the folder's whole subtree whose names
 * start with the prefix are joined into one string. A folder that does not exist gives an empty
 * string.
 */
#include "processes/tests/process_test_support.h"

#include <fstream>
#include <sstream>

#include "common/log/log_writer.h"

namespace quorvel::processes::test {

std::string ReadLogs(const std::filesystem::path& folder, const std::string& prefix) {
  common::LogWriter::Shared().Flush();
  std::string all;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

}  // namespace quorvel::processes::test
