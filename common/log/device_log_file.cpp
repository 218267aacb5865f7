#include "common/log/device_log_file.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/log/log_line.h"
#include "platform/clock/date_time.h"

namespace quorvel::common {
namespace {

constexpr std::string_view kDivisor = "----------------------------------------";
constexpr std::size_t kMaxDepth = 150;

}  // namespace

DeviceLogFile::DeviceLogFile(const std::string& folder, const std::string& prefix,
                             platform::Clock& clock, LogWriter& writer)
    : clock_(clock), writer_(writer) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  target_ = writer_.NewTarget(folder, prefix, clock_);
}

DeviceLogFile::~DeviceLogFile() { writer_.Release(target_); }

void DeviceLogFile::Submit(std::string_view text) {
  const platform::DateParts now = platform::LocalParts(clock_.Now());
  if (!banner_written_) {
    banner_written_ = true;
    for (const std::string& line : {std::string(kDivisor), BannerLine(), std::string(kDivisor)}) {
      std::string stamped;
      AppendLineStamp(stamped, now);
      stamped.append(line).append("\r\n");
      writer_.Submit(target_, now, stamped);
    }
  }
  thread_local std::string line;
  line.clear();
  AppendLineStamp(line, now);
  for (std::size_t i = 0; i < std::min(blocks_.size(), kMaxDepth); ++i) line += " |";
  line.append(text).append("\r\n");
  writer_.Submit(target_, now, line);
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

void DeviceLogFile::Add(TLogLevel setting, TLogLevel level, std::string_view text) {
  if (LevelPasses(setting, level)) Submit(text);
}

void DeviceLogFile::Begin(TLogLevel setting, TLogLevel level, std::string_view name) {
  if (LevelPasses(setting, level)) Submit("-> " + std::string(name));
  blocks_.emplace_back(name);
}

void DeviceLogFile::End(TLogLevel setting, TLogLevel level) {
  if (blocks_.empty()) return;
  const std::string name = std::move(blocks_.back());
  blocks_.pop_back();
  if (LevelPasses(setting, level)) Submit("<- " + name);
}

}  // namespace quorvel::common
