/*
 * Checks when the console is served, by writing small ini files and asking ConsoleServed in both
 * run modes. In service mode a missing file, section or key counts as yes, while a Utilizar value
 * other than the exact "True" counts as no.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ini/ini_file.h"
#include "platform/service/run_mode.h"

namespace quorvel::platform {
namespace {

TEST(ConsoleServedTest, UnderTheServiceOnlyAnExactTrueServesTheConsole) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("qv_console_served_" + std::to_string(::getpid()) + ".dat");
  struct Case {
    const char* content;  // nullptr: no ini file
    bool service_expected;
  };
  const Case cases[] = {
      {nullptr, true},
      {"[ActiveMQ]\nIP=127.0.0.1\n", true},
      {"[Interface]\nSenhaPainelLog=x\n", true},
      {"[Interface]\nUtilizar=True\n", true},
      {"[interface]\nutilizar=True\n", true},  // section and key names ignore case, the value not
      {"[Interface]\nUtilizar=true\n", false},
      {"[Interface]\nUtilizar=TRUE\n", false},
      {"[Interface]\nUtilizar=False\n", false},
      {"[Interface]\nUtilizar=1\n", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // IniFile reads it.
    if (c.content != nullptr) std::ofstream(file) << c.content;
    const IniFile ini(file);
    EXPECT_EQ(ConsoleServed(RunMode::kService, ini), c.service_expected) << (c.content ? c.content : "(no file)");
    // Window mode serves the console whatever the file says, even with Utilizar=False.
    EXPECT_TRUE(ConsoleServed(RunMode::kWindow, ini)) << (c.content ? c.content : "(no file)");
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace quorvel::platform
