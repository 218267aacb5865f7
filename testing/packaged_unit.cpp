/*
 * Compares the unit text the platform code generates with the packaged service file, line by line
 * after filtering, so order and spacing within lines count. A missing variable or unreadable file
 * is a failed assertion, not a skip.
 */
#include "testing/packaged_unit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::testing {

::testing::AssertionResult MatchesPackagedUnit(platform::ServiceUnit unit, const std::string& name) {
  // The path is part of the generated text, so it is set on the local copy before UnitText runs.
  unit.program_file = "/opt/quorvel/" + name + "/" + name;
  const char* source = std::getenv("QV_SOURCE_DIR");
  if (source == nullptr) return ::testing::AssertionFailure() << "QV_SOURCE_DIR is not set";
  const auto path = std::filesystem::path(source) / "packaging/systemd" / (name + ".service");
  std::ifstream in(path);
  if (!in) return ::testing::AssertionFailure() << "cannot read " << path;
  std::string packaged;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.front() != '#') packaged += line + "\n";
  std::string written;
  std::istringstream text(platform::UnitText(unit));
  // Only blank lines are dropped here; a generated comment line would show up as a mismatch.
  for (std::string line; std::getline(text, line);)
    if (!line.empty()) written += line + "\n";
  if (written == packaged) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "written:\n" << written << "packaged:\n" << packaged;
}

}  // namespace quorvel::testing
