#pragma once
// The own log of one device or vehicle, kept for the run at the cost of a small record:
// <folder><prefix>yymmdd.log, written by the log writer, which holds a bounded set of open files
// whatever the number of devices. Its first line of the run comes after the three banner lines;
// every line carries its time stamp and the indentation of the blocks open on it. Lines are
// formatted on the caller's thread; one thread writes to it at a time.
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log_level.h"
#include "common/log/log_writer.h"
#include "platform/clock/clock.h"

namespace quorvel::common {

class DeviceLogFile {
 public:
  // `folder` is made when missing.
  DeviceLogFile(const std::string& folder, const std::string& prefix, platform::Clock& clock,
                LogWriter& writer = LogWriter::Shared());
  // Hands the file back to the writer, which still writes the lines queued for it.
  ~DeviceLogFile();
  DeviceLogFile(const DeviceLogFile&) = delete;
  DeviceLogFile& operator=(const DeviceLogFile&) = delete;

  // Writes `text` when a logger set to `setting` writes lines of `level`.
  void Add(TLogLevel setting, TLogLevel level, std::string_view text);
  // "-> <name>" and one more step of indentation; End writes "<- <name>" of the innermost open
  // block and takes its step back. Both count the block whatever the level.
  void Begin(TLogLevel setting, TLogLevel level, std::string_view name);
  void End(TLogLevel setting, TLogLevel level);

 private:
  void Submit(std::string_view head, std::string_view text = {});

  platform::Clock& clock_;
  LogWriter& writer_;
  LogTarget* target_;
  bool banner_written_ = false;
  std::vector<std::string> blocks_;
};

}  // namespace quorvel::common
