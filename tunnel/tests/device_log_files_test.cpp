/*
 * Writes device lines through DeviceLogFiles into a temporary folder, under a clock the test sets,
 * and reads the files back to see where each line landed. The first test pins the path, built from
 * the last argument, the clock's local date, the serial and the time text. The second expects a
 * call that cannot write to return false and leave one line in the recording log.
 */
#include "tunnel/device_log_files.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "testing/fake_clock.h"
#include "testing/services.h"
#include "tunnel/tests/recording.h"

namespace quorvel::tunnel {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// More transfers at once than files kept open, and one that runs past midnight.
TEST(DeviceLogFilesTest, InterleavedTransfersEachKeepTheirLines) {
  testing::TempFolder folder("qvdevlog");
  testing::FakeClock clock(testing::FakeClock::LocalTime(2026, 3, 14, 23, 59, 0));
  test::RecordingLogs logs;
  // The limit of 2 is below the three serials written in turn, so files must be closed and
  // reopened between lines. Reopening has to append, or earlier lines would vanish.
  DeviceLogFiles files(folder.path() / "Logs", clock, logs, 2);
  const std::string serials[] = {"SN000001", "SN000002", "SN000003"};
  for (int i = 0; i < 5; ++i)
    for (const std::string& serial : serials)
      ASSERT_TRUE(files.LogDispositivo(fmt::format("{}{:02X}", serial, i), serial, "235900", "AVL"));
  // 23:59 plus two minutes is 00:01 on March 15, so the next line belongs in a new date folder
  // although its "235900" is unchanged.
  clock.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(files.LogDispositivo("depois", "SN000001", "235900", "AVL"));

  for (const std::string& serial : serials) {
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.push_back(fmt::format("{}{:02X}", serial, i));
    EXPECT_EQ(Lines(folder.path() / "Logs/AVL/2026-03-14" / (serial + "_235900.log")), expected);
  }
  EXPECT_EQ(Lines(folder.path() / "Logs/AVL/2026-03-15/SN000001_235900.log"),
            (std::vector<std::string>{"depois"}));
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(DeviceLogFilesTest, RefusedNamesAndFailuresAreLogged) {
  testing::TempFolder folder("qvdevlog");
  testing::FakeClock clock;
  test::RecordingLogs logs;
  DeviceLogFiles files(folder.path() / "Logs", clock, logs);
  EXPECT_FALSE(files.LogDispositivo("x", "../SN0001", "120000", "AVL"));
  fs::create_directories(folder.path() / "Logs");
  // A plain file now holds the name GPS, so no folder can be created there.
  std::ofstream(folder.path() / "Logs" / "GPS") << "not a folder";
  EXPECT_FALSE(files.LogDispositivo("x", "SN000001", "120000", "GPS"));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("LogDispositivo: nome recusado"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("ERRO CRÍTICO! Erro em (LogDispositivo) = (Exception) : "),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace quorvel::tunnel
