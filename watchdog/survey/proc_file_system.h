#pragma once
// The process source over /proc (or over a folder laid out like it, for tests).
#include <filesystem>

#include "watchdog/survey/process_source.h"

namespace quorvel::watchdog {

class ProcFileSystem final : public ProcessSource {
 public:
  explicit ProcFileSystem(std::filesystem::path root = "/proc");

  std::vector<ProcessEntry> Processes() override;
  std::optional<ProcessStatus> Status(int pid) override;
  std::optional<uint64_t> CpuTimeMs(int pid) override;
  std::optional<uint64_t> AvailableMemoryKb() override;

 private:
  std::filesystem::path root_;
  long ticks_per_second_;
};

}  // namespace quorvel::watchdog
