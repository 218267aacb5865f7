#pragma once
// The lines a program shows on its screen (the console page and the terminal echo read them).
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::common {

class ScreenLines {
 public:
  using LineCallback = std::function<void(const std::string& line)>;

  // Adds a line; when the list already holds more than `bound` lines it is emptied first.
  void Add(const std::string& line, std::size_t bound);
  void Add(const std::string& line);
  void Clear();
  std::size_t Count() const;
  std::vector<std::string> Lines() const;

  // Called with every added line, outside the list's lock.
  void SetCallback(LineCallback callback);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LineCallback callback_;
};

}  // namespace quorvel::common
