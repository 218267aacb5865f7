/*
 * Checks how ChooseRunMode picks between window and service mode from the argument count and two
 * systemd variables. The variables come from a map in each case, so the real environment, which
 * may itself be systemd's, has no influence.
 */
#include "platform/service/run_mode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quorvel::platform {
namespace {

struct ModeCase {
  const char* description;
  int argc;
  std::map<std::string, std::string> environment;
  RunMode expected;
};

TEST(RunModeTest, ArgumentsOrSystemdMeanServiceMode) {
  const ModeCase cases[] = {
      {"no argument, by hand", 1, {}, RunMode::kWindow},
      {"any argument, even an unknown one", 2, {}, RunMode::kService},
      {"several arguments", 4, {}, RunMode::kService},
      {"started by systemd (notify unit)", 1, {{"NOTIFY_SOCKET", "/run/systemd/notify"}}, RunMode::kService},
      {"started by systemd (simple unit)", 1, {{"INVOCATION_ID", "0123abcd"}}, RunMode::kService},
      {"empty systemd variables do not count", 1, {{"NOTIFY_SOCKET", ""}, {"INVOCATION_ID", ""}},
       RunMode::kWindow},
      {"unrelated variables", 1, {{"HOME", "/root"}, {"TERM", "xterm"}}, RunMode::kWindow},
  };
  for (const auto& c : cases) {
    // Answers like getenv: null for an absent name, otherwise a pointer that stays valid because
    // the map belongs to the case.
    const auto lookup = [&c](const char* name) -> const char* {
      const auto it = c.environment.find(name);
      return it == c.environment.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(ChooseRunMode(c.argc, lookup), c.expected) << c.description;
  }
}

}  // namespace
}  // namespace quorvel::platform
