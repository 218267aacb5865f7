#pragma once
// A logger writing under a temporary program folder, driven by a fake clock.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::common::test {

class LogFixture {
 public:
  LogFixture();
  ~LogFixture();

  std::filesystem::path Folder() const { return temp_.path(); }
  // The lines of a log file without their CR LF ends.
  static std::vector<std::string> ReadLines(const std::filesystem::path& file);
  // The lines without the "dd/mm/yy hh:nn:ss.zzz : " stamp.
  static std::vector<std::string> Bodies(const std::filesystem::path& file);
  // The file the logger writes today ("Logs/log_yymmdd.log" by default).
  std::filesystem::path TodayFile(const std::string& prefix = "log_") const;

  testing::FakeClock clock;
  std::unique_ptr<TQuorvelLogger> logger;

 private:
  testing::TempFolder temp_{"qvlog"};
};

}  // namespace quorvel::common::test
