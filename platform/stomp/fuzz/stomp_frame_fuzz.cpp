// STOMP frame parser: the same bytes give the same frames and the same error whether they arrive
// at once or in pieces of any size; a parsed frame encodes and parses back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stomp/stomp_frame.h"

namespace {

using quorvel::platform::StompFrame;
using quorvel::platform::StompFrameParser;
using quorvel::platform::StompLimits;

struct Outcome {
  std::vector<StompFrame> frames;
  std::string error;
};

bool Same(const StompFrame& a, const StompFrame& b) {
  return a.command == b.command && a.headers == b.headers && a.body == b.body;
}

// Feeds `bytes` in pieces of `piece` bytes (all at once for 0), taking frames after each piece.
Outcome Parse(std::string_view bytes, const StompLimits& limits, size_t piece) {
  StompFrameParser parser(limits);
  Outcome out;
  size_t at = 0;
  do {
    const size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    parser.Feed(bytes.substr(at, n));
    at += n;
    StompFrame frame;
    while (true) {
      const auto result = parser.Next(frame);
      if (result == StompFrameParser::Result::kFrame) {
        out.frames.push_back(frame);
        continue;
      }
      if (result == StompFrameParser::Result::kError) {
        out.error = parser.error();
        return out;
      }
      break;
    }
  } while (at < bytes.size());
  return out;
}

bool RoundTrips(const StompFrame& frame) {
  if (frame.body.find('\0') != std::string::npos) return true;  // needs content-length
  if (frame.command.find_first_of("\r\n") != std::string::npos) return true;
  for (const auto& [key, value] : frame.headers)
    if (key == "content-length" || key.find('\r') != std::string::npos ||
        value.find('\r') != std::string::npos)
      return true;
  StompFrameParser parser;
  parser.Feed(quorvel::platform::EncodeStompFrame(frame.command, frame.headers, frame.body));
  StompFrame again;
  return parser.Next(again) == StompFrameParser::Result::kFrame && Same(again, frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks small bounds so that inputs reach them; the second the piece size.
  StompLimits limits;
  limits.max_head_bytes = 8 + data[0] % 64;
  limits.max_body_bytes = 4 + data[0] / 4;
  const size_t piece = 1 + data[1] % 7;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Outcome whole = Parse(bytes, limits, 0);
  const Outcome pieces = Parse(bytes, limits, piece);
  const Outcome single = Parse(bytes, limits, 1);
  for (const Outcome* other : {&pieces, &single}) {
    if (other->error != whole.error || other->frames.size() != whole.frames.size()) std::abort();
    for (size_t i = 0; i < whole.frames.size(); ++i)
      if (!Same(other->frames[i], whole.frames[i])) std::abort();
  }
  for (const auto& frame : whole.frames)
    if (!RoundTrips(frame)) std::abort();
  return 0;
}
