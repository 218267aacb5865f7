/*
 * Keeps an in-memory process table that tests edit and the watchdog's code reads through the
 * process source interface. Every method holds the one mutex for its whole call, and readers get
 * copies. A process marked unreadable is still listed but gives no status or CPU time.
 */
#include "testing/watchdog/fake_process_source.h"

namespace quorvel::testing {

void FakeProcessSource::Add(int pid, Process process) {
  std::lock_guard lock(mutex_);
  processes_[pid] = std::move(process);
  // A pid added again counts its readings from zero, so its sampling time is added once more.
  cpu_reads_.erase(pid);
}

void FakeProcessSource::Remove(int pid) {
  std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

void FakeProcessSource::SetThreads(int pid, int threads) {
  std::lock_guard lock(mutex_);
  // Throws std::out_of_range when the pid is not in the table.
  processes_.at(pid).status.threads = threads;
}

void FakeProcessSource::SetDataKb(int pid, uint64_t kb) {
  std::lock_guard lock(mutex_);
  processes_.at(pid).status.data_kb = kb;
}

void FakeProcessSource::SetAvailableMemoryKb(uint64_t kb) {
  std::lock_guard lock(mutex_);
  available_kb_ = kb;
}

std::vector<watchdog::ProcessEntry> FakeProcessSource::Processes() {
  std::lock_guard lock(mutex_);
  std::vector<watchdog::ProcessEntry> entries;
  for (const auto& [pid, process] : processes_) entries.push_back({pid, process.program_file});
  return entries;
}

std::optional<watchdog::ProcessStatus> FakeProcessSource::Status(int pid) {
  std::lock_guard lock(mutex_);
  const auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second.readable) return std::nullopt;
  return it->second.status;
}

std::optional<uint64_t> FakeProcessSource::CpuTimeMs(int pid) {
  std::lock_guard lock(mutex_);
  const auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second.readable) return std::nullopt;
  Process& process = it->second;
  const uint64_t now = process.cpu_ms;
  // The first reading returns the old value and then adds: with 100 and 50 set, readings give 100,
  // 150, 150.
  if (++cpu_reads_[pid] == 1) process.cpu_ms += process.cpu_ms_while_sampled;
  return now;
}

std::optional<uint64_t> FakeProcessSource::AvailableMemoryKb() {
  std::lock_guard lock(mutex_);
  return available_kb_;
}

}  // namespace quorvel::testing
