#pragma once

#include <filesystem>
#include <string>

namespace quorvel::testing {

enum class LogDepth {
  kFolderOnly,    // the files right in the folder
  kWholeSubtree,  // and those of every folder below it
};

// The text of the log files in `folder` whose names start with `prefix`, joined, after this
// process's pending log lines are written out. Empty when the folder does not exist.
std::string ReadLogs(const std::filesystem::path& folder, const std::string& prefix,
                     LogDepth depth);

}  // namespace quorvel::testing
