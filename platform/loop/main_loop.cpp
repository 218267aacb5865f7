/*
 * While started, runs posted tasks and timer handlers one at a time on its own thread. Callers
 * change the queue, the timers or the stopping flag under one mutex, then notify the condition
 * variable on which Run sleeps until the nearest due time. Handlers and tasks are called through
 * Guarded with the mutex released, so they may post, change timers or ask for a stop. Once
 * stopping is set, Run empties the queue before the thread ends.
 */
#include "platform/loop/main_loop.h"

#include <future>
#include <memory>

namespace quorvel::platform {

void Timer::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(loop_.mutex_);
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (enabled) due_ = loop_.clock_.SteadyNow() + interval_;
    // Ends the loop's current wait; without it Run would sleep on to a due time worked out before
    // this change.
    loop_.changed_ = true;
  }
  loop_.cv_.notify_all();
}

bool Timer::Enabled() const {
  std::lock_guard lock(loop_.mutex_);
  return enabled_;
}

void Timer::SetInterval(Milliseconds interval) {
  {
    std::lock_guard lock(loop_.mutex_);
    interval_ = interval;
    due_ = loop_.clock_.SteadyNow() + interval_;
    loop_.changed_ = true;
  }
  loop_.cv_.notify_all();
}

Milliseconds Timer::Interval() const {
  std::lock_guard lock(loop_.mutex_);
  return interval_;
}

MainLoop::MainLoop(Clock& clock) : clock_(clock) {}

MainLoop::~MainLoop() { Stop(); }

void MainLoop::SetErrorHandler(ErrorHandler handler) {
  std::lock_guard lock(mutex_);
  error_handler_ = std::move(handler);
}

Timer& MainLoop::CreateTimer(Milliseconds interval, std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  // A list keeps its elements in place, so references handed out earlier survive this push.
  timers_.push_back(Timer(*this, interval, std::move(handler)));
  return timers_.back();
}

void MainLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

bool MainLoop::Running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable() && !stopping_;
}

void MainLoop::Forward(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Checked and queued under one lock, so a Stop comes either before, and the task runs on the
    // caller, or after, and the loop's final drain runs it.
    if (thread_.joinable() && !stopping_) {
      tasks_.push_back(std::move(task));
      task = nullptr;
    }
  }
  if (!task) {
    cv_.notify_all();
    return;
  }
  Guarded(task);
}

void MainLoop::RunAndWait(const std::function<void()>& task) {
  if (!Running() || InLoop()) {
    Guarded(task);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  Post([&task, done] {
    // Releases the waiter even when the task throws, before Guarded passes the exception on.
    struct SetOnExit {
      std::shared_ptr<std::promise<void>> promise;
      ~SetOnExit() { promise->set_value(); }
    } set_on_exit{done};
    task();
  });
  finished.wait();
}

void MainLoop::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  // The new thread first needs the mutex held here, so no task runs before thread_id_ is set.
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  thread_id_ = thread_.get_id();
}

void MainLoop::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself; a later Stop from another thread does the join.
  if (InLoop()) return;
  thread_.join();
  std::lock_guard lock(mutex_);
  thread_ = std::jthread();
  thread_id_ = {};
}

void MainLoop::Guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    ErrorHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = error_handler_;
    }
    if (handler) handler(&e);
  } catch (...) {
    ErrorHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = error_handler_;
    }
    if (handler) handler(nullptr);
  }
}

void MainLoop::RunQueued(std::unique_lock<std::mutex>& lock) {
  auto task = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  Guarded(task);
  lock.lock();
}

void MainLoop::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stopping_ && !stop.stop_requested()) {
    if (!tasks_.empty()) {
      RunQueued(lock);
      continue;
    }
    const SteadyTime now = clock_.SteadyNow();
    Timer* due = nullptr;
    SteadyTime next = now + std::chrono::hours(1);
    for (Timer& t : timers_) {
      if (!t.enabled_) continue;
      if (t.due_ <= now) {
        due = &t;
        break;
      }
      if (t.due_ < next) next = t.due_;
    }
    if (due != nullptr) {
      // Set before the handler runs, so a change the handler makes to its own timer stands. Missed
      // ticks are not made up: with interval 1000, due at 1000 ms but seen at 3500, it fires once
      // and is next due at 4500.
      due->due_ = now + due->interval_;
      auto handler = due->handler_;
      lock.unlock();
      Guarded(handler);
      lock.lock();
      continue;
    }
    changed_ = false;
    clock_.WaitFor(cv_, lock, std::chrono::duration_cast<Milliseconds>(next - now),
                   [this] { return stopping_ || changed_ || !tasks_.empty(); });
  }
  // Tasks still queued (a worker's end reported during shutdown) run before the loop ends.
  while (!tasks_.empty()) RunQueued(lock);
}

}  // namespace quorvel::platform
