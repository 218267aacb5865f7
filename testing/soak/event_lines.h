#pragma once
// The soak tools' standard output: one line per event, "<text> <unix ms>", whole lines only
// whichever thread writes them, flushed at once for the script that reads them as they come.
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

namespace quorvel::testing {

class EventLines {
 public:
  void Line(const std::string& text) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::lock_guard lock(mutex_);
    std::cout << text << ' ' << ms << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
};

}  // namespace quorvel::testing
