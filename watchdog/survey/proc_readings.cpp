/*
 * Parses /proc texts without touching the file system, so literal strings are enough to test it.
 * The "Key: value" texts go through one line search and one number reader, while the stat line is
 * walked field by field because its values have no names. Malformed numbers and sums that do not
 * fit give an empty optional.
 */
#include "watchdog/survey/proc_readings.h"

#include <charconv>
#include <limits>

namespace quorvel::watchdog {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

// The unsigned number at the start of `text` (after blanks); nothing when there is none or it
// does not fit.
std::optional<uint64_t> LeadingNumber(std::string_view text) {
  text = TrimLeft(text);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text after the digits, such as " kB", is accepted; a minus sign is not, as the type is
  // unsigned.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The value of the line "<name>:" of a "Key: value" text.
std::optional<uint64_t> Field(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves `text` empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The line must be longer than the name, or reading the character after it would run past the
    // end. The colon check keeps a longer key with the same beginning from matching.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':')
      return LeadingNumber(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessStatus> ReadProcessStatus(std::string_view text) {
  const auto threads = Field(text, "Threads");
  if (!threads || *threads > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  ProcessStatus status;
  status.threads = static_cast<int>(*threads);
  status.resident_kb = Field(text, "VmRSS").value_or(0);
  status.data_kb = Field(text, "VmData").value_or(0);
  return status;
}

std::optional<uint64_t> ReadCpuTicks(std::string_view text) {
  // The last parenthesis ends the name. In "77 (a) b (c d) R 1 ..." the first one would make "b"
  // the state and shift each later field.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // The fields after the name, from field 3 (the state) on: utime is field 14, stime field 15.
  constexpr int kFirstField = 3, kUserTime = 14, kSystemTime = 15;
  uint64_t user = 0;
  for (int field = kFirstField; field <= kSystemTime; ++field) {
    rest = TrimLeft(rest);
    if (rest.empty()) return std::nullopt;
    std::size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end]) && rest[end] != '\n') ++end;
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field != kUserTime && field != kSystemTime) continue;
    uint64_t value = 0;
    const auto [at, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The whole token has to be a number, unlike in LeadingNumber.
    if (ec != std::errc() || at != token.data() + token.size()) return std::nullopt;
    if (field == kUserTime) {
      user = value;
    } else {
      // Compared by subtraction, because the sum itself would already have wrapped.
      if (value > std::numeric_limits<uint64_t>::max() - user) return std::nullopt;
      return user + value;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> ReadAvailableMemory(std::string_view text) {
  return Field(text, "MemAvailable");
}

std::string ProgramFileOfExe(std::string_view target) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    target.remove_suffix(kDeleted.size());
  const std::size_t slash = target.rfind('/');
  // A target ending in "/" leaves an empty name, which the process list drops.
  if (slash != std::string_view::npos) target.remove_prefix(slash + 1);
  return std::string(target);
}

}  // namespace quorvel::watchdog
