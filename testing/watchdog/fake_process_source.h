#pragma once
// A process table the test fills in; CPU time moves only when the test says so.
#include <map>
#include <mutex>

#include "watchdog/survey/process_source.h"

namespace quorvel::testing {

class FakeProcessSource final : public watchdog::ProcessSource {
 public:
  struct Process {
    std::string program_file;
    watchdog::ProcessStatus status;
    uint64_t cpu_ms = 0;
    // CPU time added once the first reading of it was taken (as if used while sampling).
    uint64_t cpu_ms_while_sampled = 0;
    bool readable = true;  // false: status and CPU time cannot be read
  };

  void Add(int pid, Process process);
  void Remove(int pid);
  void SetThreads(int pid, int threads);
  void SetDataKb(int pid, uint64_t kb);
  void SetAvailableMemoryKb(uint64_t kb);

  std::vector<watchdog::ProcessEntry> Processes() override;
  std::optional<watchdog::ProcessStatus> Status(int pid) override;
  std::optional<uint64_t> CpuTimeMs(int pid) override;
  std::optional<uint64_t> AvailableMemoryKb() override;

 private:
  std::mutex mutex_;
  std::map<int, Process> processes_;
  std::map<int, int> cpu_reads_;
  uint64_t available_kb_ = 0;
};

}  // namespace quorvel::testing
