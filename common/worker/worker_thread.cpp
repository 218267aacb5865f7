#include "common/worker/worker_thread.h"

#include <chrono>

namespace quorvel::common {

WorkerThread::~WorkerThread() {
  RequestStop();
  Join();
  std::lock_guard lock(thread_mutex_);
  // Only when the last owner let go on the thread itself: it ends without anyone waiting.
  if (thread_.joinable()) thread_.detach();
}

void WorkerThread::Start(std::function<void()> body, FailureHandler on_failure,
                         std::function<void()> on_end) {
  std::lock_guard lock(thread_mutex_);
  if (started_) return;
  started_ = true;
  // The end flag is shared: when the owner lets the worker go on this thread (inside on_end),
  // the object is gone before the flag is set.
  thread_ = std::thread([ended = ended_, body = std::move(body), on_failure = std::move(on_failure),
                         on_end = std::move(on_end)] {
    try {
      body();
    } catch (const std::exception& e) {
      if (on_failure) on_failure(&e);
    } catch (...) {
      if (on_failure) on_failure(nullptr);
    }
    if (on_end) on_end();
    *ended = true;
  });
  thread_id_ = thread_.get_id();
}

bool WorkerThread::Started() const {
  std::lock_guard lock(thread_mutex_);
  return started_;
}

void WorkerThread::Signal() {
  {
    std::lock_guard lock(signal_mutex_);
    signalled_ = true;
  }
  signal_cv_.notify_all();
}

void WorkerThread::ResetSignal() {
  std::lock_guard lock(signal_mutex_);
  signalled_ = false;
}

bool WorkerThread::Wait() {
  std::unique_lock lock(signal_mutex_);
  const int interval = interval_.load();
  if (interval < 0) {
    while (!signalled_)
      clock_.WaitFor(signal_cv_, lock, std::chrono::hours(1), [this] { return signalled_; });
  } else {
    clock_.WaitFor(signal_cv_, lock, platform::Milliseconds(interval), [this] { return signalled_; });
  }
  const bool signalled = signalled_;
  signalled_ = false;
  return signalled;
}

void WorkerThread::RequestStop() {
  stop_requested_ = true;
  Signal();
}

void WorkerThread::Join() {
  std::thread ended;
  {
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable() && thread_id_ != std::this_thread::get_id()) ended = std::move(thread_);
  }
  if (ended.joinable()) ended.join();
}

bool WorkerThread::OnThread() const {
  std::lock_guard lock(thread_mutex_);
  return started_ && thread_id_ == std::this_thread::get_id();
}

}  // namespace quorvel::common
