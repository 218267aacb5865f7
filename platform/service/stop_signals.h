#pragma once
// SIGTERM and SIGINT start the ordered shutdown: while a watcher lives, either signal calls its
// callback on the watcher's own thread (never inside the signal handler). One watcher at a time.
#include <functional>
#include <thread>

namespace quorvel::platform {

class StopSignalWatcher {
 public:
  // Throws std::system_error when the handlers cannot be installed or a watcher already exists.
  explicit StopSignalWatcher(std::function<void(int signal)> on_stop);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  void Watch();

  std::function<void(int)> on_stop_;
  int wake_fd_ = -1;  // eventfd that ends the watching thread
  std::jthread thread_;
};

}  // namespace quorvel::platform
