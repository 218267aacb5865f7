#pragma once
// What the survey reads about the machine's processes, behind a narrow interface: the real one
// reads /proc, tests give a fake (testing/watchdog).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::watchdog {

struct ProcessEntry {
  int pid = 0;
  std::string program_file;  // the file name of the process's executable, without its folder
};

struct ProcessStatus {
  int threads = 0;
  uint64_t resident_kb = 0;  // the working set
  // Private writable virtual memory (heap, data, anonymous mappings): the nearest value to the
  // private bytes a process has committed, logged as its virtual memory.
  uint64_t data_kb = 0;
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // Every process that shows its executable; processes that end meanwhile are left out.
  virtual std::vector<ProcessEntry> Processes() = 0;
  // Nothing when the process has ended or cannot be read.
  virtual std::optional<ProcessStatus> Status(int pid) = 0;
  // User plus system CPU time the process has used, in milliseconds.
  virtual std::optional<uint64_t> CpuTimeMs(int pid) = 0;
  virtual std::optional<uint64_t> AvailableMemoryKb() = 0;
};

}  // namespace quorvel::watchdog
