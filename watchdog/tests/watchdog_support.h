#pragma once
// What the watchdog's tests share: where the fixtures and helper programs are, a child process
// that holds a number of threads, and the lines of the watchdog's log.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock/clock.h"

namespace quorvel::watchdog::test {

std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

// qv-thread-holder started as `program` (copied under that name into `folder`) with `threads`
// threads; it ends when the object goes.
class ThreadHolder {
 public:
  ThreadHolder(const std::filesystem::path& folder, const std::string& program, int threads);
  ~ThreadHolder();
  ThreadHolder(const ThreadHolder&) = delete;
  ThreadHolder& operator=(const ThreadHolder&) = delete;
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

// The lines of the log files under `folder`/Logs/wennick, in file order, without their time
// stamps and indentation.
std::vector<std::string> WatchdogLogLines(const std::filesystem::path& folder);
// The lines that contain `text`.
std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& text);

}  // namespace quorvel::watchdog::test
