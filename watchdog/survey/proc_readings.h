#pragma once
// Readers of the texts /proc gives for a process and for the machine. Each takes the text as
// read and answers nothing when it does not hold what is looked for; none of them trusts it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "watchdog/survey/process_source.h"

namespace quorvel::watchdog {

// The most of a /proc file that is read; the files read here are far smaller.
inline constexpr std::size_t kMaxProcFileSize = 64 * 1024;

// /proc/<pid>/status: "Threads:", "VmRSS:" and "VmData:" (the memory lines are missing for
// kernel threads and zombies, and read as 0). Nothing without a "Threads:" line.
std::optional<ProcessStatus> ReadProcessStatus(std::string_view text);
// /proc/<pid>/stat: user plus system time (fields 14 and 15) in clock ticks. The command name
// in parentheses may itself hold blanks and parentheses.
std::optional<uint64_t> ReadCpuTicks(std::string_view text);
// /proc/meminfo: "MemAvailable:" in KB.
std::optional<uint64_t> ReadAvailableMemory(std::string_view text);
// The program file of a process from the target of /proc/<pid>/exe: the name without its
// folder, and without the " (deleted)" the kernel adds once the file was replaced on disk.
std::string ProgramFileOfExe(std::string_view target);

}  // namespace quorvel::watchdog
