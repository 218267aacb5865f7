#pragma once
// Reading from the devices waits while the servers are far behind. The gate counts the device
// messages taken for the servers and not yet settled; from `high` of them on, a connection that
// is about to read its next frame is held instead (no read is issued, so TCP flow control slows
// the device down), and once the count is down to `low` every held connection goes on.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "tunnel/tunnel_logs.h"
#include "tunnel/tunnel_settings.h"

namespace quorvel::tunnel {

class ReadGate {
 public:
  explicit ReadGate(TunnelLogs* logs, std::size_t high = kDefaultReadPauseAbove,
                    std::size_t low = kDefaultReadResumeBelow);
  ~ReadGate();
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // `low` at or above `high` is taken as half of `high`; `high` 0 as the default.
  void SetMarks(std::size_t high, std::size_t low);
  // `n` more messages wait / `n` waiting messages were settled.
  void Taken(std::size_t n = 1);
  void Done(std::size_t n = 1);
  // Holds the caller while the count is too high: true, and `resume` runs (on any thread) once
  // reading may go on; false: read now.
  bool Hold(std::function<void()> resume);
  // No more lines from here on (the logs are going away); held callers are let go.
  void Detach();

  std::size_t Pending() const { return pending_.load(); }
  bool Held() const { return held_.load(); }
  // Callers held now.
  std::size_t Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }
  // How often reading was held so far.
  std::size_t TimesHeld() const { return times_held_.load(); }
  std::size_t HighMark() const { return high_.load(); }
  std::size_t LowMark() const { return low_.load(); }

 private:
  void Changed();

  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> high_;
  std::atomic<std::size_t> low_;
  std::atomic<bool> held_{false};
  std::atomic<std::size_t> times_held_{0};
  std::mutex mutex_;
  TunnelLogs* logs_;  // under mutex_
  std::vector<std::function<void()>> waiting_;
};

}  // namespace quorvel::tunnel
