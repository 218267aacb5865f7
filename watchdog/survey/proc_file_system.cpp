/*
 * Answers the survey's questions from the files and links under one root folder. The process list
 * comes from the numbered folders and their exe links, while the other readings load one small
 * file and hand its text to the parsers. A file that cannot be opened ends as an empty optional,
 * not an exception.
 */
#include "watchdog/survey/proc_file_system.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>

#include "watchdog/survey/proc_readings.h"

namespace quorvel::watchdog {
namespace {

std::optional<std::string> ReadSmallFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Files in /proc report a size of 0, so the buffer has a fixed size and gcount tells how much
  // was filled.
  std::string text(kMaxProcFileSize, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::optional<int> PidOf(const std::string& name) {
  int pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name must be a positive number: "self" fails at once and "12a" stops before its end.
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

ProcFileSystem::ProcFileSystem(std::filesystem::path root)
    : root_(std::move(root)), ticks_per_second_(::sysconf(_SC_CLK_TCK)) {
  if (ticks_per_second_ <= 0) ticks_per_second_ = 100;
}

std::vector<ProcessEntry> ProcFileSystem::Processes() {
  std::vector<ProcessEntry> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = PidOf(it->path().filename().string());
    if (!pid) continue;
    // A separate error code, because a failure stored in `ec` would end the walk at the first
    // unreadable link.
    std::error_code link_error;
    // Kernel threads have no executable, and another user's processes may not show theirs.
    const auto target = std::filesystem::read_symlink(it->path() / "exe", link_error);
    if (link_error) continue;
    const std::string program = ProgramFileOfExe(target.string());
    if (!program.empty()) entries.push_back({*pid, program});
  }
  return entries;
}

std::optional<ProcessStatus> ProcFileSystem::Status(int pid) {
  const auto text = ReadSmallFile(root_ / std::to_string(pid) / "status");
  if (!text) return std::nullopt;
  return ReadProcessStatus(*text);
}

std::optional<uint64_t> ProcFileSystem::CpuTimeMs(int pid) {
  const auto text = ReadSmallFile(root_ / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  const auto ticks = ReadCpuTicks(*text);
  if (!ticks) return std::nullopt;
  const auto per_second = static_cast<uint64_t>(ticks_per_second_);
  // Whole seconds and the remainder are converted apart so that a large count is not multiplied by
  // 1000 first. At 100 ticks per second, 250 ticks give 2 * 1000 + 50 * 1000 / 100 = 2500 ms.
  return *ticks / per_second * 1000 + *ticks % per_second * 1000 / per_second;
}

std::optional<uint64_t> ProcFileSystem::AvailableMemoryKb() {
  const auto text = ReadSmallFile(root_ / "meminfo");
  if (!text) return std::nullopt;
  return ReadAvailableMemory(*text);
}

}  // namespace quorvel::watchdog
