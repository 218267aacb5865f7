/*
 * Covers the ini mapping and the switching of the handler without crashing. The fixture gives each
 * test a folder, writes ini text on demand and fixes a local evening time, so a date wrongly taken
 * in UTC would show in the file names. The first test compares parsed settings case by case; the
 * second runs configuration repeatedly in one process, where each step starts from the handler
 * state and warnings left by the one before.
 */
#include "platform/crash/crash_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ini/ini_file.h"
#include "testing/fake_clock.h"

namespace quorvel::platform {
namespace {

using Names = std::vector<std::string>;

class CrashSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // The handler is process-wide, so one left installed would carry over into later tests and
    // point at a folder about to be deleted.
    UninstallCrashHandler();
    std::filesystem::remove_all(folder_);
  }
  IniFile Ini(const std::string& content) {
    // Truncating makes each call replace the previous content, so no key leaks from one case into
    // the next. The stream closes before IniFile gets the path.
    std::ofstream(ini_file_, std::ios::trunc) << content;
    return IniFile(ini_file_);
  }

  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("qv_crash_settings_" + std::to_string(::getpid()));
  // Built from folder_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path ini_file_ = folder_ / "corvane.dat";
  // Late evening of 14 December 2026, local time: already the 15th in UTC.
  SystemTime day_ = testing::FakeClock::LocalTime(2026, 12, 14, 23, 30);
};

TEST_F(CrashSettingsTest, KeysMapOntoTheSettings) {
  struct Case {
    const char* description;
    const char* section;
    CrashReportSettings expected;
  };
  // The expected values are positional: active, send_ftp, url, user, password, port, screenshot,
  // attached_files. `{}` stands for the defaults, including port 21.
  const Case cases[] = {
      {"no section: off", "", {}},
      {"Ativo as True is not a number: off", "Ativo=True\nurl=ftp.x\n", {}},
      {"off: no other key is read", "Ativo=0\nEnviarFTP=1\nurl=ftp.x\nport=2121\nArquivos=A\n", {}},
      {"on without FTP: address, user, password and port 21 still set",
       "Ativo=1\nEnviarFTP=0\nurl=ftp.exemplo\nuser=u\npassword=p\n",
       {true, false, "ftp.exemplo", "u", "p", 21, false, {"261214.log"}}},
      {"on with FTP, other port and screenshot",
       "Ativo=1\nEnviarFTP=1\nport=2121\nPrintSreen=1\nArquivos=LogServidorDB_\n",
       {true, true, "", "", "", 2121, true, {"LogServidorDB_261214.log"}}},
      {"two prefixes in order", "Ativo=1\nArquivos=A;B\n",
       {true, false, "", "", "", 21, false, {"A261214.log", "B261214.log"}}},
      {"the text is trimmed, its parts are not", "Ativo=1\nArquivos=  B; A  \n",
       {true, false, "", "", "", 21, false, {"B261214.log", " A261214.log"}}},
      {"a trailing separator gives a bare date", "Ativo=1\nArquivos=A;\n",
       {true, false, "", "", "", 21, false, {"A261214.log", "261214.log"}}},
  };
  for (const auto& c : cases) {
    const auto ini = Ini(std::string("[EurekaLog]\n") + c.section);
    const auto got = ReadCrashReportSettings(ini, day_);
    // Comparing field by field makes a failure name the field as well as the case.
    EXPECT_EQ(got.active, c.expected.active) << c.description;
    EXPECT_EQ(got.send_ftp, c.expected.send_ftp) << c.description;
    EXPECT_EQ(got.url, c.expected.url) << c.description;
    EXPECT_EQ(got.user, c.expected.user) << c.description;
    EXPECT_EQ(got.password, c.expected.password) << c.description;
    EXPECT_EQ(got.port, c.expected.port) << c.description;
    EXPECT_EQ(got.screenshot, c.expected.screenshot) << c.description;
    EXPECT_EQ(got.attached_files, c.expected.attached_files) << c.description;
  }
  EXPECT_EQ(AttachedFilesHeader({"A261214.log", "B261214.log"}), "Attached log files: A261214.log;B261214.log");
}

TEST_F(CrashSettingsTest, ConfigurationSwitchesTheHandlerAndRaisesNothing) {
  testing::FakeClock clock(day_);
  std::vector<std::string> warnings;
  const auto warn = [&](const std::string& text) { warnings.push_back(text); };
  const CrashReportTarget target{folder_ / "Logs", "corvane", "1.0.0.0"};

  // The url carries a password too, so the check on the warning text covers both keys.
  ConfigurarEurekaLog(Ini("[EurekaLog]\nAtivo=1\nEnviarFTP=1\nurl=ftp://u:segredo@h\npassword=segredo\n"),
                      target, clock, warn);
  EXPECT_TRUE(CrashHandlerInstalled());
  // Stops the test here if there is no warning, because the next lines index the first one.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("FTP is not available"), std::string::npos);
  EXPECT_EQ(warnings[0].find("segredo"), std::string::npos);

  // The switch sits in another section and therefore does not count: the handler installed above
  // is removed.
  ConfigurarEurekaLog(Ini("[Outra]\nAtivo=1\n"), target, clock, warn);
  EXPECT_FALSE(CrashHandlerInstalled());

  // A report folder that cannot be made: warned, nothing raised, no handler.
  std::ofstream(folder_ / "blocked") << "x";
  // A regular file stands where a parent folder is needed, so the folder check throws before
  // anything is installed, and the handler stays off as the previous step left it.
  EXPECT_NO_THROW(ConfigurarEurekaLog(Ini("[EurekaLog]\nAtivo=1\n"),
                                      {folder_ / "blocked" / "Logs", "corvane", "1"}, clock, warn));
  EXPECT_FALSE(CrashHandlerInstalled());
  // One warning for FTP and one for the blocked folder; switching off added none.
  EXPECT_EQ(warnings.size(), 2u);
}

}  // namespace
}  // namespace quorvel::platform
