// The systemd unit mistrel installs is the one the packaging folder ships.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/service/service_unit.h"
#include "processes/frame/mistrel_program.h"
#include "testing/packaged_unit.h"

namespace quorvel::processes {
namespace {

TEST(MistrelUnitTest, IsTheOneInPackaging) {
  EXPECT_TRUE(testing::MatchesPackagedUnit(MistrelDefinition().unit, "mistrel"));
  EXPECT_EQ(MistrelDefinition().default_console_port, 18103);
}

}  // namespace
}  // namespace quorvel::processes
