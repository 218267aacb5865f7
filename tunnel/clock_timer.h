#pragma once
// Timers of one event loop whose deadlines are read on the program's platform::Clock, so the
// connection rules (read, ping and answer time-outs, pauses) follow the injected clock.
#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "platform/clock/clock.h"

namespace quorvel::tunnel {

// The pending deadlines of one event loop, served by one real timer. Every call is made on
// that loop. Handlers run as handlers of the loop, never inside the call that arms them.
class ClockTimerQueue {
 public:
  using Handler = std::function<void(const asio::error_code&)>;
  using Key = std::pair<platform::SteadyTime, uint64_t>;

  // `poll` is the longest real wait before the clock is read again: a clock that is not the
  // real one may have moved further in the meantime.
  ClockTimerQueue(const asio::any_io_executor& executor, platform::Clock& clock,
                  platform::Milliseconds poll);
  ~ClockTimerQueue();
  ClockTimerQueue(const ClockTimerQueue&) = delete;
  ClockTimerQueue& operator=(const ClockTimerQueue&) = delete;

  platform::Clock& Clock() const { return clock_; }
  const asio::any_io_executor& Executor() const { return executor_; }

  Key Add(platform::SteadyTime deadline, Handler handler);
  // Takes back a handler that is not yet due; empty once it was handed to the loop.
  Handler Take(const Key& key);
  // Hands every pending handler to the loop as cancelled (the loop is ending).
  void CancelAll();
  std::size_t Pending() const { return entries_.size(); }

 private:
  void Schedule();
  void OnWake(const asio::error_code& ec);

  asio::any_io_executor executor_;
  platform::Clock& clock_;
  const platform::Milliseconds poll_;
  asio::steady_timer wake_;
  std::optional<std::chrono::steady_clock::time_point> wake_at_;
  std::map<Key, Handler> entries_;
  uint64_t next_id_ = 0;
};

// A one-shot timer on a ClockTimerQueue, used as an asio::steady_timer: a new expiry or a
// cancel hands the pending wait its handler with asio::error::operation_aborted; a wait that
// is already due can no longer be cancelled and completes without error.
class ClockTimer {
 public:
  explicit ClockTimer(ClockTimerQueue& queue) : queue_(queue) {}
  ~ClockTimer() { Cancel(); }
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  void ExpiresAfter(platform::Milliseconds duration);
  // One wait at a time: a new wait cancels the pending one.
  void AsyncWait(ClockTimerQueue::Handler handler);
  void Cancel();
  // Drops the pending wait's handler without running it: for a handler that would do nothing
  // with operation_aborted, this saves a turn of the loop.
  void Discard();

 private:
  ClockTimerQueue& queue_;
  platform::SteadyTime deadline_{};
  std::optional<ClockTimerQueue::Key> pending_;
};

}  // namespace quorvel::tunnel
