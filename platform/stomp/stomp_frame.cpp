/*
 * Encodes STOMP frames and parses them back from a byte stream that may arrive in pieces of any
 * size. The parser keeps its unread bytes in buffer_ between start_ and committed_: Space makes
 * room behind them, Commit counts what was written there, and Next takes one frame from the front.
 * When a frame is incomplete, Next leaves its bytes in place and parses the head again on the next
 * call. After an error it keeps answering kError until Reset.
 */
#include "platform/stomp/stomp_frame.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quorvel::platform {
namespace {

// A line break inside a key or value would end the header line early and start a new one, so
// "a\nb" is written as "a b". Only the appended part is changed, not what out held before.
void AppendClean(std::string& out, std::string_view text) {
  // One pass over the text (a search for either of two characters would scan it per character).
  const size_t start = out.size();
  out.append(text);
  for (size_t i = start; i < out.size(); ++i)
    if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
}

}  // namespace

// The first header of that name wins. An absent header and an empty value both give an empty
// string; HasHeader tells them apart.
std::string StompFrame::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

// The view points into this frame's strings, so it must not be used after the frame is changed,
// for instance by parsing the next one into it.
std::string_view StompFrame::HeaderView(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

bool StompFrame::HasHeader(std::string_view name) const {
  for (const auto& header : headers)
    if (header.first == name) return true;
  return false;
}

namespace {

// Command line, "key:value" header lines, blank line, body and the NUL terminator.
template <typename Headers>
void AppendFrame(std::string& out, std::string_view command, const Headers& headers,
                 std::string_view body) {
  // Command and body are written unchanged, and no content-length is added. A NUL inside the body
  // would therefore end the frame early for the reader.
  out.append(command);
  out.push_back('\n');
  for (const auto& [key, value] : headers) {
    AppendClean(out, key);
    out.push_back(':');
    AppendClean(out, value);
    out.push_back('\n');
  }
  out.push_back('\n');
  out.append(body);
  out.push_back('\0');
}

}  // namespace

std::string EncodeStompFrame(std::string_view command, const StompHeaders& headers,
                             std::string_view body) {
  std::string out;
  // The 3 stands for the newline after the command, the blank line and the NUL; each header adds a
  // colon and a newline. SEND with "receipt:qv-1" and body "x" gives 4 + 1 + 3 + 7 + 4 + 2 = 21
  // bytes.
  size_t size = command.size() + body.size() + 3;
  for (const auto& [key, value] : headers) size += key.size() + value.size() + 2;
  out.reserve(size);
  AppendFrame(out, command, headers, body);
  return out;
}

// Adds to what out already holds, so several frames can be gathered in one buffer and written
// together.
void AppendStompFrame(std::string& out, std::string_view command,
                      std::span<const StompHeaderView> headers, std::string_view body) {
  AppendFrame(out, command, headers, body);
}

void StompFrameParser::Reset() {
  buffer_.clear();
  start_ = 0;
  committed_ = 0;
  searched_ = 0;
  error_.clear();
}

// The returned pointer is good only until the next call, which may move or reallocate the buffer.
char* StompFrameParser::Space(size_t size) {
  if (start_ == committed_) {
    start_ = 0;
    committed_ = 0;
  } else if (start_ > 64 * 1024 && start_ * 2 > committed_) {
    // What is taken goes once it is most of the buffer; the rest moves to the front.
    std::memmove(buffer_.data(), buffer_.data() + start_, committed_ - start_);
    // With start_ at 100000 and committed_ at 150000, 50000 bytes move to the front. searched_
    // needs no change because it counts from start_.
    committed_ -= start_;
    start_ = 0;
  }
  // The buffer only grows here, so its size says how much room there is; committed_ says how much
  // of it is data.
  if (buffer_.size() < committed_ + size) buffer_.resize(committed_ + size);
  return buffer_.data() + committed_;
}

void StompFrameParser::Commit(size_t used) {
  committed_ = std::min(committed_ + used, buffer_.size());
}

StompFrameParser::Result StompFrameParser::Fail(std::string reason) {
  error_ = std::move(reason);
  return Result::kError;
}

StompFrameParser::Result StompFrameParser::Next(StompFrame& frame) {
  if (!error_.empty()) return Result::kError;
  // Line breaks between frames are allowed and skipped.
  while (start_ < committed_ && (buffer_[start_] == '\n' || buffer_[start_] == '\r')) {
    ++start_;
    searched_ = 0;
  }
  if (start_ == committed_) {
    start_ = 0;
    committed_ = 0;
    searched_ = 0;
    return Result::kNeedMore;
  }
  const std::string_view pending(buffer_.data() + start_, committed_ - start_);
  const size_t head_end = pending.find("\n\n");
  if (head_end == std::string_view::npos) {
    // The last byte may be the first newline of the blank line that ends a head of exactly the
    // limit, as the same bytes read at once would show.
    if (pending.size() > limits_.max_head_bytes + 1) return Fail("STOMP frame head too large");
    return Result::kNeedMore;
  }
  if (head_end > limits_.max_head_bytes) return Fail("STOMP frame head too large");

  std::string_view head = pending.substr(0, head_end);
  bool first = true;
  size_t headers = 0;
  size_t content_length = std::string::npos;
  while (!head.empty() || first) {
    const size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    // The last header line has no newline of its own, as the search for the blank line cut it off;
    // an empty rest then ends the loop.
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line.empty()) return Fail("STOMP frame without a command");
      frame.command.assign(line);
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("STOMP header without a colon");
    // Only the first colon splits the line: "a:b:c" gives key "a" and value "b:c". Spaces are
    // kept.
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    // The first content-length decides the body size; a later one is stored as an ordinary header.
    if (key == "content-length" && content_length == std::string::npos) {
      size_t n = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be digits that fit in size_t, so an empty value, "12x" and an
      // overflowing number are all refused.
      if (ec != std::errc{} || ptr != value.data() + value.size())
        return Fail("STOMP content-length is not a number");
      content_length = n;
    }
    // The frame's header strings are written over, keeping their memory.
    if (headers < frame.headers.size()) {
      frame.headers[headers].first.assign(key);
      frame.headers[headers].second.assign(value);
    } else {
      frame.headers.emplace_back(key, value);
    }
    ++headers;
  }
  // Drops headers left over from a longer frame parsed into the same object. The frame is already
  // overwritten by now, even if the body turns out to be incomplete.
  frame.headers.resize(headers);

  const size_t body_start = head_end + 2;
  size_t body_end;
  if (content_length != std::string::npos) {
    // Checked before waiting, so an oversized length fails at once instead of after the bytes have
    // been gathered.
    if (content_length > limits_.max_body_bytes) return Fail("STOMP frame body too large");
    // For "SEND\ncontent-length:3\n\nabc" the head ends at 21 and the body starts at 23, so 27
    // bytes are needed, NUL included.
    if (pending.size() < body_start + content_length + 1) return Result::kNeedMore;
    body_end = body_start + content_length;
    if (pending[body_end] != '\0') return Fail("STOMP frame body not ended by NUL");
  } else {
    body_end = pending.find('\0', std::max(body_start, searched_));
    if (body_end == std::string_view::npos) {
      if (pending.size() - body_start > limits_.max_body_bytes)
        return Fail("STOMP frame body too large");
      // The next call resumes the search for the NUL here, so a long body arriving in small pieces
      // isn't scanned from its start each time.
      searched_ = pending.size();
      return Result::kNeedMore;
    }
    // Repeats the limit for a body whose NUL came with the last bytes, so the outcome doesn't
    // depend on how the input was split.
    if (body_end - body_start > limits_.max_body_bytes) return Fail("STOMP frame body too large");
  }
  frame.body.assign(pending.substr(body_start, body_end - body_start));
  start_ += body_end + 1;
  searched_ = 0;
  if (start_ == committed_) {
    start_ = 0;
    committed_ = 0;
  }
  return Result::kFrame;
}

}  // namespace quorvel::platform
