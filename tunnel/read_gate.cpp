/*
 * Counts messages waiting for the servers and suspends reading between two marks. Taken and Done
 * adjust the count without a lock and call Changed only when a mark seems crossed; Changed then
 * decides under the mutex. Hold stores a connection's callback while the gate is shut, and Changed
 * or Detach later runs it.
 */
#include "tunnel/read_gate.h"

#include <fmt/format.h>

#include <cstdint>

namespace quorvel::tunnel {

ReadGate::ReadGate(TunnelLogs* logs, std::size_t high, std::size_t low)
    : high_(kDefaultReadPauseAbove), low_(kDefaultReadResumeBelow), logs_(logs) {
  SetMarks(high, low);
}

ReadGate::~ReadGate() { Detach(); }

void ReadGate::SetMarks(std::size_t high, std::size_t low) {
  if (high == 0) high = kDefaultReadPauseAbove;
  // The low mark must stay under the high one, or the gate would shut and open on the same count.
  // A high of 1 gives a low of 0.
  if (low >= high) low = high / 2;
  {
    std::lock_guard lock(mutex_);
    high_ = high;
    low_ = low;
  }
  // The current count may already lie beyond the new marks. The call follows the block because
  // Changed locks the same mutex.
  Changed();
}

void ReadGate::Taken(std::size_t n) {
  const std::size_t now = pending_.fetch_add(n) + n;
  if (!held_.load(std::memory_order_relaxed) && now >= high_.load(std::memory_order_relaxed))
    Changed();
}

void ReadGate::Done(std::size_t n) {
  // n must not exceed what was taken, since the unsigned count would wrap to a huge value.
  const std::size_t now = pending_.fetch_sub(n) - n;
  if (held_.load(std::memory_order_relaxed) && now <= low_.load(std::memory_order_relaxed))
    Changed();
}

// The decision is taken again under the lock on the count as it is then, so the last change
// always leaves the gate right, whatever order the threads came in.
void ReadGate::Changed() {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(mutex_);
    const std::size_t pending = pending_.load();
    // With marks 100 and 50, the gate shuts at 100 and opens at 50; from 51 to 99 it stays as it
    // was. The log call runs under the mutex, so it must not call back into the gate's locking
    // methods.
    if (!held_ && pending >= high_) {
      held_ = true;
      ++times_held_;
      if (logs_)
        logs_->Main(LineLevel::Warning,
                    fmt::format("Leitura dos equipamentos suspensa: {} mensagens aguardam o envio "
                                "aos servidores (limite {})",
                                pending, high_.load()));
    } else if (held_ && pending <= low_) {
      held_ = false;
      resume.swap(waiting_);
      if (logs_)
        logs_->Main(LineLevel::Warning,
                    fmt::format("Leitura dos equipamentos retomada: {} mensagens aguardam o envio "
                                "aos servidores, {} conexões retomadas",
                                pending, resume.size()));
    }
  }
  // Run after unlocking, because a resumed connection may call Hold again.
  for (auto& r : resume) r();
}

bool ReadGate::Hold(std::function<void()> resume) {
  if (!held_.load()) return false;
  std::lock_guard lock(mutex_);
  // The gate may have opened since the first test. A callback stored now would miss that opening
  // and wait for the next one.
  if (!held_) return false;
  waiting_.push_back(std::move(resume));
  return true;
}

void ReadGate::Detach() {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(mutex_);
    logs_ = nullptr;
    held_ = false;
    // Keeps later Taken calls from shutting the gate again, unless SetMarks sets a new mark.
    high_ = SIZE_MAX;
    resume.swap(waiting_);
  }
  for (auto& r : resume) r();
}

}  // namespace quorvel::tunnel
