/*
 * Formats the lines of one device's log and passes them to the shared writer. Add, Begin and End
 * first apply the level filter, then share one routine that stamps and indents the line. The stack
 * of open block names sets the indentation, so each Begin needs its End even when neither is
 * written.
 */
#include "common/log/device_log_file.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/log/local_time_cache.h"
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
  // A failure to make the folder is not reported here; construction goes on to ask for the target.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  target_ = writer_.NewTarget(folder, prefix, clock_);
}

DeviceLogFile::~DeviceLogFile() { writer_.Release(target_); }

// The line's body is `head` followed by `text`.
void DeviceLogFile::Submit(std::string_view head, std::string_view text) {
  const platform::DateParts now = LocalPartsOf(clock_.Now());
  char stamp[kLineStampSize];
  const std::string_view stamp_text = FormatLineStamp(stamp, now);
  // Only lines that pass the filter get here, so a device with nothing to write gets no banner
  // either. The banner lines share this line's stamp.
  if (!banner_written_) {
    banner_written_ = true;
    const std::string banner = BannerLine();
    for (const std::string_view line : {kDivisor, std::string_view(banner), kDivisor})
      writer_.Submit(target_, now, {stamp_text, line, std::string_view("\r\n")});
  }
  static const std::string indent_pattern = [] {
    std::string pattern;
    for (std::size_t i = 0; i < kMaxDepth; ++i) pattern += " |";
    return pattern;
  }();
  // Each open block adds two characters, so three blocks give " | | |". Beyond 150 blocks the
  // indentation stops growing, though the names are still kept.
  const std::string_view indent =
      std::string_view(indent_pattern).substr(0, 2 * std::min(blocks_.size(), kMaxDepth));
  writer_.Submit(target_, now, {stamp_text, indent, head, text, std::string_view("\r\n")});
}

void DeviceLogFile::Add(TLogLevel setting, TLogLevel level, std::string_view text) {
  if (LevelPasses(setting, level)) Submit(text);
}

void DeviceLogFile::Begin(TLogLevel setting, TLogLevel level, std::string_view name) {
  // Written before the block is pushed, so the arrow stands at the outer level and only later
  // lines are indented.
  if (LevelPasses(setting, level)) Submit("-> ", name);
  blocks_.emplace_back(name);
}

void DeviceLogFile::End(TLogLevel setting, TLogLevel level) {
  // An End without an open block writes nothing.
  if (blocks_.empty()) return;
  const std::string name = std::move(blocks_.back());
  // Removed before writing, so the closing arrow lines up with the opening one.
  blocks_.pop_back();
  if (LevelPasses(setting, level)) Submit("<- ", name);
}

}  // namespace quorvel::common
