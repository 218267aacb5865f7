#pragma once
// STOMP 1.0 frames: encoding and an incremental parser that keeps partial input across reads.
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform {

using StompHeaders = std::vector<std::pair<std::string, std::string>>;

struct StompFrame {
  std::string command;
  StompHeaders headers;  // in wire order
  std::string body;

  // Value of the first header with this exact name; empty when missing.
  std::string Header(std::string_view name) const;
  // The same without a copy; valid while the frame's headers are unchanged.
  std::string_view HeaderView(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct StompLimits {
  size_t max_head_bytes = 64 * 1024;          // command line plus headers
  size_t max_body_bytes = 64 * 1024 * 1024;
};

// COMMAND\n name:value\n ... \n body \0. Header values are written as given (STOMP 1.0 has no
// escaping); a newline in a name or value would break the frame, so it is replaced by a blank.
std::string EncodeStompFrame(std::string_view command, const StompHeaders& headers,
                             std::string_view body);

using StompHeaderView = std::pair<std::string_view, std::string_view>;
// The same encoding appended to `out`, so that many frames can share one buffer and one write.
void AppendStompFrame(std::string& out, std::string_view command,
                      std::span<const StompHeaderView> headers, std::string_view body);

class StompFrameParser {
 public:
  enum class Result { kFrame, kNeedMore, kError };

  explicit StompFrameParser(StompLimits limits = {}) : limits_(limits) {}

  void Feed(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(Space(bytes.size()), bytes.data(), bytes.size());
    Commit(bytes.size());
  }
  // For reading straight into the parser: room for up to `size` bytes after what it holds, of
  // which the first `used` are then taken with Commit (the rest is dropped).
  char* Space(size_t size);
  void Commit(size_t used);
  // Takes the next complete frame out of the buffered input into `frame`, whose strings keep
  // their memory (so a frame used again costs few allocations). Newlines between frames are
  // skipped. On kNeedMore and kError `frame` holds nothing of use. kError leaves the reason in
  // error(); the parser is then unusable until Reset().
  Result Next(StompFrame& frame);
  const std::string& error() const { return error_; }
  size_t buffered() const { return committed_ - start_; }
  void Reset();

 private:
  Result Fail(std::string reason);

  StompLimits limits_;
  std::string buffer_;
  size_t start_ = 0;
  size_t committed_ = 0;  // bytes of buffer_ that hold input (Space may have made it longer)
  // How far the frame starting at start_ has been searched without finding its end: a frame that
  // arrives in many reads is not searched again from its start each time.
  size_t searched_ = 0;
  std::string error_;
};

}  // namespace quorvel::platform
