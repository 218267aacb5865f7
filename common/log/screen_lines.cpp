/*
 * Guards the lines and the callback with one mutex; adding copies the callback under it and calls
 * the copy after unlocking, so a callback may itself read or clear the list.
 */
#include "common/log/screen_lines.h"

namespace quorvel::common {

void ScreenLines::Add(const std::string& line, std::size_t bound) {
  LineCallback callback;
  {
    std::lock_guard lock(mutex_);
    // Tested before the push, so bound + 1 lines can stay: with 2, the fourth line finds three and
    // ends up alone.
    if (lines_.size() > bound) lines_.clear();
    lines_.push_back(line);
    callback = callback_;
  }
  if (callback) callback(line);
}

void ScreenLines::Add(const std::string& line) {
  LineCallback callback;
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    callback = callback_;
  }
  if (callback) callback(line);
}

void ScreenLines::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::size_t ScreenLines::Count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::vector<std::string> ScreenLines::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ScreenLines::SetCallback(LineCallback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

}  // namespace quorvel::common
