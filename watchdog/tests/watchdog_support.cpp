/*
 * Gives the watchdog tests their folders, a real child process with a known thread count, and the
 * log as plain lines. The child is driven through two pipes: its first output tells the parent it
 * is ready, and its input stays open as long as the holder lives. Log lines are stripped of their
 * prefixes so that tests can compare the message alone.
 */
#include "watchdog_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/log/log_writer.h"

namespace quorvel::watchdog::test {

std::filesystem::path SourceDir() {
  const char* dir = std::getenv("QV_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

std::filesystem::path BinaryDir() {
  // The test binaries lie in <build>/watchdog.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

ThreadHolder::ThreadHolder(const std::filesystem::path& folder, const std::string& program,
                           int threads) {
  const auto file = folder / program;
  // The copy gives the child's /proc exe link the wanted program name.
  std::filesystem::copy_file(BinaryDir() / "testing/watchdog/qv-thread-holder", file,
                             std::filesystem::copy_options::overwrite_existing);
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0) return;
  if (::pipe(from_child) != 0) return;
  // Made before the fork, so the child allocates nothing between fork and exec.
  const std::string count = std::to_string(threads);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::execl(file.c_str(), program.c_str(), count.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  stdin_ = to_child[1];
  char buffer[16] = {};
  // Blocks until the child writes or its end closes. The parent's own copy of the write end must
  // be closed by now, or a failed exec would never show as end of file.
  ready_ = ::read(from_child[0], buffer, sizeof buffer) > 0;
  ::close(from_child[0]);
}

// Waiting after the kill reaps the child, so no zombie stays behind in the process list.
ThreadHolder::~ThreadHolder() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> WatchdogLogLines(const std::filesystem::path& folder) {
  common::LogWriter::Shared().Flush();
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code a folder that does not exist yet yields no files instead of throwing,
  // which lets a test poll for its first line.
  for (const auto& entry : std::filesystem::directory_iterator(folder / "Logs/wennick", ec))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const auto mark = line.find(" : ");
      if (mark != std::string::npos) line.erase(0, mark + 3);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line of only blanks and bars finds no position; the minimum then erases it whole, and it
      // is kept as an empty line.
      line.erase(0, std::min(line.size(), line.find_first_not_of(" |")));
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

}  // namespace quorvel::watchdog::test
