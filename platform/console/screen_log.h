#pragma once
// The screen lines a console shows: a bounded list where every line keeps the number it got when
// it was added, so a page can poll for the lines after the last one it has.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::platform {

class ScreenLog {
 public:
  struct Slice {
    std::uint64_t first = 0;  // number of the oldest line still kept
    std::uint64_t next = 0;   // number the next added line will get
    std::vector<std::string> lines;
  };

  explicit ScreenLog(std::size_t capacity = 1000);

  // Thread-safe; the oldest line goes when the list is full.
  void Add(std::string line);
  // The lines numbered `since` and later (starting at the oldest kept when older ones are gone),
  // at most `max_lines` of them. A `since` beyond the last line gives no lines.
  Slice Since(std::uint64_t since, std::size_t max_lines = 1000) const;
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::uint64_t next_ = 0;
};

}  // namespace quorvel::platform
