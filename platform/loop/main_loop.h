#pragma once
// A program's main thread: its timers and the tasks other threads hand to it (a worker's end,
// console actions) run here one at a time, as a window thread runs them.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"

namespace quorvel::platform {

class MainLoop;

// A timer of the main loop: once enabled it fires every interval until disabled. Enabling an
// enabled timer changes nothing; a new interval restarts the count. Thread-safe.
class Timer {
 public:
  void SetEnabled(bool enabled);
  bool Enabled() const;
  void SetInterval(Milliseconds interval);
  Milliseconds Interval() const;
  int Tag = 0;  // free for the owner; touched only on the loop

 private:
  friend class MainLoop;
  Timer(MainLoop& loop, Milliseconds interval, std::function<void()> handler)
      : loop_(loop), interval_(interval), handler_(std::move(handler)) {}

  MainLoop& loop_;
  Milliseconds interval_;
  std::function<void()> handler_;
  bool enabled_ = false;
  SteadyTime due_{};
};

class MainLoop {
 public:
  // Receives the exception a handler or task raised (nullptr for one that is not a
  // std::exception); the loop goes on.
  using ErrorHandler = std::function<void(const std::exception* e)>;

  explicit MainLoop(Clock& clock);
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void SetErrorHandler(ErrorHandler handler);

  // Disabled at creation. Lives as long as the loop.
  Timer& CreateTimer(Milliseconds interval, std::function<void()> handler);

  void Post(std::function<void()> task);
  // Posts the task while the loop runs; runs it at once otherwise.
  void Forward(std::function<void()> task);
  // Runs `task` on the loop and waits for it (runs it at once when the loop is not running or
  // when called from the loop itself).
  void RunAndWait(const std::function<void()>& task);

  void Start();
  // Runs what is still queued, then ends the loop's thread. From the loop itself it only asks.
  void Stop();
  bool InLoop() const { return std::this_thread::get_id() == thread_id_; }
  bool Running() const;

 private:
  friend class Timer;
  void Run(std::stop_token stop);
  void Guarded(const std::function<void()>& f);
  void RunQueued(std::unique_lock<std::mutex>& lock);

  Clock& clock_;
  ErrorHandler error_handler_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::list<Timer> timers_;
  std::deque<std::function<void()>> tasks_;
  bool changed_ = false;
  bool stopping_ = false;
  std::thread::id thread_id_;
  std::jthread thread_;
};

}  // namespace quorvel::platform
