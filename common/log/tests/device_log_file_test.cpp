// A device's own log file: the banner before its first line, the level filter of each line and
// the indentation of the blocks open on it.
#include "common/log/device_log_file.h"

#include <gtest/gtest.h>

#include "common/log/tests/log_fixture.h"

namespace quorvel::common {
namespace {

using test::LogFixture;

TEST(DeviceLogFileTest, BannerThenFilteredAndIndentedLines) {
  LogFixture f;
  f.clock.SetNow(testing::FakeClock::LocalTime(2026, 3, 4, 9, 5, 7, 42));
  const auto folder = f.Folder() / "Logs" / "S1";
  {
    DeviceLogFile log(folder.string() + "/", "dev_", f.clock);
    log.Add(TLogLevel::stError, TLogLevel::stDebug, "filtered out");
    log.Begin(TLogLevel::stError, TLogLevel::stDebug, "block");  // counted, not written
    log.Add(TLogLevel::stError, TLogLevel::stError, "error");
    log.Begin(TLogLevel::stDebug, TLogLevel::stDebug, "inner");
    log.Add(TLogLevel::stWarning, TLogLevel::stWarning, "warning");
    log.End(TLogLevel::stDebug, TLogLevel::stDebug);
    log.End(TLogLevel::stDebug, TLogLevel::stDebug);
    log.End(TLogLevel::stDebug, TLogLevel::stDebug);  // nothing open: nothing written
    log.Add(TLogLevel::stDebug, TLogLevel::stDebug, "after");
  }
  const auto lines = LogFixture::ReadLines(folder / "dev_260304.log");
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "04/03/26 09:05:07.042 : ----------------------------------------");
  EXPECT_NE(lines[1].find("Início do log"), std::string::npos) << lines[1];
  const std::vector<std::string> bodies(lines.begin() + 3, lines.end());
  const std::vector<std::string> expected = {" |error",       " |-> inner", " | |warning",
                                             " |<- inner",    "<- block",   "after"};
  ASSERT_EQ(bodies.size(), expected.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i].substr(24), expected[i]);
}

}  // namespace
}  // namespace quorvel::common
