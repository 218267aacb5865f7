// The systemd unit mistrel installs is the one the packaging folder ships.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/service/service_unit.h"
#include "processes/frame/mistrel_program.h"

namespace quorvel::processes {
namespace {

TEST(MistrelUnitTest, IsTheOneInPackaging) {
  auto unit = MistrelDefinition().unit;
  unit.program_file = "/opt/quorvel/mistrel/mistrel";
  const char* source = std::getenv("QV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/packaging/systemd/mistrel.service");
  ASSERT_TRUE(in);
  std::string packaged;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.front() != '#') packaged += line + "\n";
  std::string written;
  std::istringstream text(platform::UnitText(unit));
  for (std::string line; std::getline(text, line);)
    if (!line.empty() && line.front() != '#') written += line + "\n";
  EXPECT_EQ(written, packaged);
  EXPECT_EQ(MistrelDefinition().default_console_port, 18103);
}

}  // namespace
}  // namespace quorvel::processes
