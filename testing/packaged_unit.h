#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/service/service_unit.h"

namespace quorvel::testing {

// Whether `unit`, installed as /opt/quorvel/<name>/<name>, writes the lines of
// packaging/systemd/<name>.service in the source tree (QV_SOURCE_DIR); blank lines and the
// packaged file's comments are left out. On a mismatch the message shows both texts.
::testing::AssertionResult MatchesPackagedUnit(platform::ServiceUnit unit, const std::string& name);

}  // namespace quorvel::testing
