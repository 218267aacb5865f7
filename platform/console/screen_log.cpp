/*
 * Line numbers are not stored: they follow from one running counter and the deque's size, so a
 * reader can resume by number after old lines have dropped off.
 */
#include "platform/console/screen_log.h"

#include <algorithm>

namespace quorvel::platform {

ScreenLog::ScreenLog(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void ScreenLog::Add(std::string line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() == capacity_) lines_.pop_front();
  lines_.push_back(std::move(line));
  ++next_;
}

ScreenLog::Slice ScreenLog::Since(std::uint64_t since, std::size_t max_lines) const {
  std::lock_guard lock(mutex_);
  Slice slice;
  slice.next = next_;
  slice.first = next_ - lines_.size();
  const std::uint64_t from = std::max(since, slice.first);
  if (from >= next_) return slice;
  const auto count = std::min<std::uint64_t>(next_ - from, max_lines);
  // With capacity 3 and five lines added, first is 2; since 4 gives offset 2, the newest line.
  const auto begin = lines_.begin() + static_cast<std::ptrdiff_t>(from - slice.first);
  slice.lines.assign(begin, begin + static_cast<std::ptrdiff_t>(count));
  return slice;
}

}  // namespace quorvel::platform
