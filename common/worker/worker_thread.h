#pragma once
// The thread of one worker: a body run once on a thread of its own, an auto-reset signal with an
// interval to wait on, a stop request, and an end notice run on the thread when the body is
// done. The owner joins the thread (Join, or the destructor); the thread never joins or frees
// itself. No exception leaves the thread: one that escapes the body goes to the failure handler.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"

namespace quorvel::common {

class WorkerThread {
 public:
  // Called on the thread with the exception that ended the body (nullptr: not a std::exception).
  using FailureHandler = std::function<void(const std::exception*)>;

  explicit WorkerThread(platform::Clock& clock) : clock_(clock) {}
  // Asks the body to stop and joins it.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts `body` once (later calls do nothing). After the body: `on_failure` when an exception
  // escaped it, then `on_end` (which must not raise), then Ended() turns true.
  void Start(std::function<void()> body, FailureHandler on_failure, std::function<void()> on_end = {});
  bool Started() const;

  void Signal();
  void ResetSignal();
  // Waits until signalled or the interval has passed (a negative interval: until signalled),
  // then clears the signal. True when it was signalled.
  bool Wait();
  // 0 is stored as -1 (wait until signalled); read again by each wait.
  void SetInterval(int interval_ms) { interval_ = interval_ms == 0 ? -1 : interval_ms; }
  int Interval() const { return interval_.load(); }

  // Marks the stop request; RequestStop also signals, so a waiting body wakes at once.
  void MarkStopRequested() { stop_requested_ = true; }
  void RequestStop();
  bool StopRequested() const { return stop_requested_.load(); }

  // Waits for the thread's end; does nothing on the thread itself or when it never started.
  void Join();
  bool Ended() const { return ended_->load(); }
  bool OnThread() const;

  platform::Clock& Clock() { return clock_; }

 private:
  platform::Clock& clock_;
  std::atomic<int> interval_{-1};
  std::atomic<bool> stop_requested_{false};
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);

  std::mutex signal_mutex_;
  std::condition_variable signal_cv_;
  bool signalled_ = false;

  mutable std::mutex thread_mutex_;
  bool started_ = false;
  std::thread thread_;
  std::thread::id thread_id_;  // kept after the owner took the thread to join it
};

}  // namespace quorvel::common
