/*
 * Exercises the path from ini file to console options with a real file on disk. The tests write
 * ini text, read options from it, store passwords and read again, covering both the one-time
 * options and the live ones whose callbacks go back to the file. The last test also starts a
 * console to check its token file.
 */
#include "platform/console/console_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/console/console_password.h"
#include "platform/ini/ini_file.h"

namespace quorvel::platform {
namespace {

class ConsoleSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove(file_); }
  void TearDown() override { std::filesystem::remove(file_); }
  void Write(const std::string& content) { std::ofstream(file_) << content; }
  std::string Content() const {
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The process id in the name keeps test programs running at the same time off each other's file.
  std::filesystem::path file_ = std::filesystem::temp_directory_path() /
                                ("qv_console_settings_" + std::to_string(::getpid()) + ".dat");
};

TEST_F(ConsoleSettingsTest, PortFromTheIniWithTheProgramsDefault) {
  // Port 0 is a valid setting and must come back as 0, not as the default; too large, negative and
  // non-numeric values fall back to 8701.
  const std::pair<const char*, int> cases[] = {
      {"", 8701},
      {"[Interface]\nPortaConsole=9000\n", 9000},
      {"[Interface]\nPortaConsole=0\n", 0},
      {"[Interface]\nPortaConsole=70000\n", 8701},
      {"[Interface]\nPortaConsole=-1\n", 8701},
      {"[Interface]\nPortaConsole=abc\n", 8701},
  };
  for (const auto& [content, expected] : cases) {
    Write(content);
    EXPECT_EQ(ReadConsoleOptions(IniFile(file_), "t", 8701).port, expected) << content;
  }
}

TEST_F(ConsoleSettingsTest, OnlyAStoredHashEnablesChanges) {
  Write("[Interface]\nUtilizar=True\nSenhaConsole=VerPainel\n");
  EXPECT_EQ(ReadConsoleOptions(IniFile(file_), "t", 0).password_hash, "")
      << "a password in clear is not accepted as one";

  IniFile ini(file_);
  ASSERT_TRUE(StoreConsolePassword(ini, "nova-senha-1"));
  const auto options = ReadConsoleOptions(ini, "Tarnwell", 0);
  EXPECT_EQ(options.title, "Tarnwell");
  EXPECT_TRUE(VerifyConsolePassword(options.password_hash, "nova-senha-1"));
  EXPECT_EQ(Content().find("nova-senha-1"), std::string::npos);
  EXPECT_EQ(ini.ReadString("Interface", "Utilizar", ""), "True") << "other keys kept";
}

TEST_F(ConsoleSettingsTest, ARunningConsoleFollowsTheFileAndWritesItsTokenForTheOwnerOnly) {
  Write("[Interface]\nSenhaConsole=VerPainel\n");
  // Taken once, before any valid hash is in the file; the checks below reuse this object, so a
  // hash cached here would fail them.
  const auto options = LiveConsoleOptions(file_, "t", 0);
  EXPECT_EQ(options.read_password_hash(), "");
  IniFile ini(file_);
  ASSERT_TRUE(StoreConsolePassword(ini, "nova-senha-1"));
  EXPECT_TRUE(VerifyConsolePassword(options.read_password_hash(), "nova-senha-1"));
  ASSERT_TRUE(options.store_password_hash(HashConsolePassword("outra-senha-2", 1000)));
  EXPECT_TRUE(VerifyConsolePassword(ReadConsoleOptions(ini, "t", 0).password_hash, "outra-senha-2"));

  const std::filesystem::path token_file = std::filesystem::path(file_).replace_extension(".console-token");
  EXPECT_EQ(options.token_file, token_file.string());
  // An existing file with wide permissions is the harder case: the console must replace its
  // content and also narrow its mode.
  std::ofstream(token_file) << "left by someone else\n";
  std::filesystem::permissions(token_file, std::filesystem::perms::all);
  {
    // The block ends the console before the token file is removed.
    ScreenLog log;
    Console console(options, log);
    console.Start();
    std::ifstream in(token_file);
    std::string token;
    std::getline(in, token);
    EXPECT_EQ(token, console.Token());
    EXPECT_EQ(std::filesystem::status(token_file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::filesystem::remove(token_file);
}

}  // namespace
}  // namespace quorvel::platform
